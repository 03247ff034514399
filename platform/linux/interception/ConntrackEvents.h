#pragma once
// Connection events from NETLINK_NETFILTER (the conntrack group of new connections), read with
// libmnl and parsed with libnetfilter_conntrack.

#include "interception/ConnectionEvents.h"

struct mnl_socket;

namespace veyra::platform {

class ConntrackEvents final : public ConnectionEvents {
public:
    ConntrackEvents() = default;
    ~ConntrackEvents() override;
    ConntrackEvents(const ConntrackEvents&) = delete;
    ConntrackEvents& operator=(const ConntrackEvents&) = delete;
    [[nodiscard]] boost::system::error_code Open(uint32_t mark) override;
    void Close() override;
    [[nodiscard]] int Descriptor() const override;
    [[nodiscard]] std::vector<NewConnection> Read(std::size_t max, std::size_t& lost) override;

private:
    mnl_socket* m_socket = nullptr;
    uint32_t m_mark = 0;
};

}  // namespace veyra::platform
