/*
 * Hands out a list of interface addresses, or an error, that a test has set beforehand; one mutex
 * guards both and the call log, so test and reader may run on different threads.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ifaddrs/InterfaceAddressReader.h"

namespace veyra::platform {

// Interface addresses set by the test; each read is recorded as "getifaddrs".
class FakeInterfaceAddressReader final : public InterfaceAddressReader {
public:
    boost::system::error_code Read(std::vector<InterfaceAddress>& addresses) override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("getifaddrs");
        // An error wins over stored addresses, and the caller's vector is then left untouched; the
        // read is logged already.
        if (m_error) return m_error;
        addresses = m_addresses;
        return {};
    }
    void SetAddresses(std::vector<InterfaceAddress> addresses) {
        std::lock_guard lock(m_mutex);
        m_addresses = std::move(addresses);
    }
    void SetError(boost::system::error_code error) {
        std::lock_guard lock(m_mutex);
        // Stays until replaced, so every later read fails; a success code brings the stored
        // addresses back.
        m_error = error;
    }
    std::vector<std::string> Calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

    // An IPv4 address of an interface that is up.
    static InterfaceAddress V4(std::string name, std::string address, std::string netmask) {
        // Fields not set here keep the defaults of InterfaceAddress.
        InterfaceAddress item;
        item.interfaceName = std::move(name);
        item.up = true;
        item.family = 2;  // AF_INET
        item.address = std::move(address);
        item.netmask = std::move(netmask);
        return item;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<InterfaceAddress> m_addresses;
    boost::system::error_code m_error;
    std::vector<std::string> m_calls;
};

}  // namespace veyra::platform
