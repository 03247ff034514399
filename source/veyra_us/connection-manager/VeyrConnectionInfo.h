#pragma once
// The data of one connection attempt; every tunnel keeps its own copy. Header only: the tunnel
// library uses it without the connection manager's.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/DatapodConnectionListItem.h"
#include "util/ip_us/IpAddr.h"

namespace veyra {

struct DatapodEndpoint {
    util::IP::IpAddr_t address;
    uint16_t port = 0;
};

// A proxy through which a TCP attempt goes.
struct TunnelProxy {
    std::string host;
    uint16_t port = 0;
};

struct VeyrConnectionInfo {
    uint8_t useTcp = 1;  // 0 UDP, 1 TCP
    uint16_t port = 0;
    std::vector<DatapodEndpoint> tcpEndpoints;
    std::vector<DatapodEndpoint> udpEndpoints;
    std::vector<config::DatapodConnectionListItem> connectList;
    std::shared_ptr<TunnelProxy> proxy;

    // Name of the first datapod whose address text equals `address`; `name` is left alone when none does.
    void GetDatapodNameForAddress(const std::string& address, std::string& name) const {
        for (const auto& item : connectList) {
            if (util::IP::IpAddrToString(item.address) == address) {
                name = item.name;
                return;
            }
        }
    }
};

}  // namespace veyra
