#pragma once
// Common base of the two ends of the core/provider command channel.

#include <atomic>
#include <boost/system/error_code.hpp>
#include <utility>
#include <vector>

#include "kcomm/Command.h"

namespace veyra::util {
class AutoBuffer;
}

namespace veyra::kcomm {

class KCommBase {
public:
    virtual ~KCommBase() = default;
    // Hands one command with its payload (or null) to the other end.
    [[nodiscard]] virtual boost::system::error_code SendCommand(Command command, const util::AutoBuffer* payload);
    // Hands the commands on in their order as one group: an end that can keeps other commands out
    // of it and lets the other side know where it begins and ends. Here: one by one, the first
    // error returned (the rest are still sent).
    using CommandGroup = std::vector<std::pair<Command, const util::AutoBuffer*>>;
    [[nodiscard]] virtual boost::system::error_code SendCommandGroup(const CommandGroup& commands);
    [[nodiscard]] virtual boost::system::error_code Listen() = 0;
    virtual void StopListening() = 0;
    [[nodiscard]] virtual boost::system::error_code Open() = 0;
    virtual void Close() = 0;
    virtual void HandleAvailableCommands() = 0;

    // Open, then Listen until stopped, then Close; Open's error returns at once.
    [[nodiscard]] boost::system::error_code Run();
    void Stop();
    bool IsRunning() const noexcept { return m_running.load(); }

private:
    std::atomic<bool> m_running{false};
};

}  // namespace veyra::kcomm
