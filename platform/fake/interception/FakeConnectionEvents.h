#pragma once
// Connection events a test hands over (Push); readable through an eventfd while any wait.

#include <deque>
#include <mutex>

#include "interception/ConnectionEvents.h"

namespace veyra::platform {

class FakeConnectionEvents final : public ConnectionEvents {
public:
    FakeConnectionEvents();
    ~FakeConnectionEvents() override;
    [[nodiscard]] boost::system::error_code Open(uint32_t mark) override;
    void Close() override;
    [[nodiscard]] int Descriptor() const override;
    [[nodiscard]] std::vector<NewConnection> Read(std::size_t max, std::size_t& lost) override;
    // A new connection as the kernel would report it (dropped while closed).
    void Push(const NewConnection& connection);
    bool IsOpen();
    uint32_t Mark();

private:
    mutable std::mutex m_mutex;
    int m_event = -1;
    bool m_open = false;
    uint32_t m_mark = 0;
    std::deque<NewConnection> m_waiting;
};

}  // namespace veyra::platform
