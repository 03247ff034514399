#pragma once
// The addresses configured on the machine's network interfaces (getifaddrs on Linux).

#include <boost/system/error_code.hpp>
#include <memory>
#include <string>
#include <vector>

namespace veyra::platform {

struct InterfaceAddress {
    std::string interfaceName;
    bool up = false;        // the interface is administratively up
    bool loopback = false;  // a loopback interface
    int family = 0;         // AF_INET or AF_INET6
    std::string address;    // the interface's own address as text
    std::string netmask;    // the mask as text ("255.255.255.0"); empty when the system gives none
};

class InterfaceAddressReader {
public:
    virtual ~InterfaceAddressReader() = default;
    // Replaces the list with the current IPv4 and IPv6 addresses, in the system's order.
    [[nodiscard]] virtual boost::system::error_code Read(std::vector<InterfaceAddress>& addresses) = 0;
};

// The process-wide reader: the system's unless a test installed another.
std::shared_ptr<InterfaceAddressReader> GetInterfaceAddressReader();
void SetInterfaceAddressReader(std::shared_ptr<InterfaceAddressReader> reader);  // null restores the system's

}  // namespace veyra::platform
