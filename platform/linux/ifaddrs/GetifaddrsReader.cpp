/*
 * Turns the linked list from getifaddrs into one InterfaceAddress for each IPv4 or IPv6 address,
 * so an interface with three such addresses appears three times. Read converts addresses and
 * netmasks through ToText. The accessors at the end share one reader, built at first use; it holds
 * no state between calls.
 */
#include "linux/ifaddrs/GetifaddrsReader.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <mutex>

#include "service/ReplaceableService.h"

namespace veyra::platform {

namespace {

// Gives an empty string for a null pointer, another address family or a failed conversion. An IPv6
// scope is not part of the text.
std::string ToText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (!address) return {};
    if (address->sa_family == AF_INET) {
        if (!::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text))
            return {};
    } else if (address->sa_family == AF_INET6) {
        if (!::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text))
            return {};
    } else {
        return {};
    }
    return text;
}

}  // namespace

boost::system::error_code GetifaddrsReader::Read(std::vector<InterfaceAddress>& addresses) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return boost::system::error_code(errno, boost::system::system_category());
    // Cleared only after getifaddrs succeeded, so on an error the caller's list keeps its former
    // content.
    addresses.clear();
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs may list an interface without an address; its pointer is null and must not be
        // followed.
        if (!entry->ifa_addr) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        InterfaceAddress item;
        item.interfaceName = entry->ifa_name ? entry->ifa_name : "";
        item.up = (entry->ifa_flags & IFF_UP) != 0;
        item.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        item.family = family;
        item.address = ToText(entry->ifa_addr);
        // The netmask stays unset when it is absent or of another family than the address.
        if (entry->ifa_netmask && entry->ifa_netmask->sa_family == family) item.netmask = ToText(entry->ifa_netmask);
        addresses.push_back(std::move(item));
    }
    ::freeifaddrs(list);
    return {};
}

namespace {
constinit ReplaceableService<InterfaceAddressReader> g_reader;
}  // namespace

std::shared_ptr<InterfaceAddressReader> GetInterfaceAddressReader() {
    static const std::shared_ptr<InterfaceAddressReader> system = std::make_shared<GetifaddrsReader>();
    return g_reader.Get(system);
}

void SetInterfaceAddressReader(std::shared_ptr<InterfaceAddressReader> reader) { g_reader.Set(std::move(reader)); }

}  // namespace veyra::platform
