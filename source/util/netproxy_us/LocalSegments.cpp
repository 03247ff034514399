// Local IPv4 segments and the network service of an address, from the interface addresses.

#include <boost/algorithm/string/predicate.hpp>
#include <map>
#include <mutex>
#include <vector>

#include "ifaddrs/InterfaceAddressReader.h"
#include "logging/TraceLog.h"
#include "util/ip_us/IpAddr.h"
#include "util/netproxy_us/NetworkConfiguration.h"
#include "util/netproxy_us/NetworkPreferencesLock.h"

namespace veyra::util {

using namespace veyra::logging;

namespace {

// One network service: an interface that is up and not a loopback, with its IPv4 addresses and masks
// in the system's order.
struct Service {
    std::string name;
    std::vector<std::string> addresses;
    std::vector<std::string> masks;
};

// Groups the flat list of interface addresses by interface name, keeping the order in which the
// names first appear. ok becomes false when the read fails or no interface qualifies, and the
// result is then empty.
std::vector<Service> ReadServices(bool& ok) {
    std::vector<platform::InterfaceAddress> entries;
    ok = true;
    if (auto error = platform::GetInterfaceAddressReader()->Read(entries)) {
        VEYRA_TRACE(eLogWarning, "SCNetworkServiceCopyAll returns empty");
        ok = false;
        return {};
    }
    std::vector<Service> services;
    std::map<std::string, size_t> index;
    for (const auto& entry : entries) {
        if (!entry.up || entry.loopback || entry.interfaceName.empty()) continue;
        // The current size is the position a new service is about to get; for a known name emplace
        // changes nothing and returns the stored position. Positions are kept because push_back
        // may move the elements and would invalidate pointers.
        auto [it, added] = index.emplace(entry.interfaceName, services.size());
        if (added) services.push_back(Service{entry.interfaceName, {}, {}});
        Service& service = services[it->second];
        // The family is checked only after the service was added, so an interface with no IPv4
        // address still counts as a service, with empty lists.
        if (entry.family != 2 /*AF_INET*/) continue;
        service.addresses.push_back(entry.address);
        if (!entry.netmask.empty()) service.masks.push_back(entry.netmask);
    }
    if (services.empty()) {
        VEYRA_TRACE(eLogWarning, "SCNetworkServiceCopyAll returns empty");
        ok = false;
    }
    return services;
}

void GetV4LocalNetworkSegmentsHelper(const Service& service, std::set<std::string>& segments) {
    if (service.addresses.empty()) {
        VEYRA_TRACE(eLogInfo, "Addresses not found");
        return;
    }
    if (service.masks.empty()) {
        VEYRA_TRACE(eLogInfo, "Subnet mask not found maybe a virtual interface");
        return;
    }
    // Addresses and masks are paired by position. ReadServices leaves out empty masks, so with two
    // addresses and one mask nothing tells which address the mask belongs to, and the whole
    // service is skipped.
    if (service.addresses.size() != service.masks.size()) {
        VEYRA_TRACE(eLogInfo, "Addr count and mask count are different");
        return;
    }
    for (size_t i = 0; i < service.addresses.size(); ++i) {
        // A mask that does not parse as IPv4 leaves 32, which makes the segment the single
        // address. The mask is parsed like any address, and the length returned with it is not
        // used.
        unsigned prefix = 32;
        IP::IpAddr_t mask;
        uint8_t maskLength = 0;
        if (IP::ParseIpAddressAndMask(service.masks[i], mask, maskLength) && mask.version == 4)
            prefix = IP::GetNetworkPrefixBitsFromMaskIp(mask);
        std::string segment = service.addresses[i] + "/" + std::to_string(prefix);
        VEYRA_TRACE(eLogDebug, "Adding localAddr %s", segment.c_str());
        segments.insert(std::move(segment));
    }
}

}  // namespace

void GetV4LocalNetworkSegments_dsk(std::set<std::string>& segments) {
    // Held across the read and the loop. The mutex is not recursive, so a caller must not already
    // hold it.
    std::lock_guard lock(NetworkPreferencesLock());
    bool ok = false;
    for (const auto& service : ReadServices(ok)) GetV4LocalNetworkSegmentsHelper(service, segments);
}

bool GetNetworkServiceForAddress_osx(const std::string& address, std::string& serviceName, std::string& serviceId) {
    std::lock_guard lock(NetworkPreferencesLock());
    bool ok = false;
    // The first match in system order wins. A failed read gives an empty list and so ends like an
    // unknown address: false, with both outputs unchanged.
    for (const auto& service : ReadServices(ok)) {
        for (const auto& own : service.addresses) {
            if (!boost::iequals(own, address) || service.name.empty()) continue;
            serviceName = service.name;
            serviceId = service.name;
            return true;
        }
    }
    return false;
}

}  // namespace veyra::util
