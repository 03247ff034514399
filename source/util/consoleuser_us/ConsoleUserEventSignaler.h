#pragma once
// Tells its subscribers that the console user may have changed (the event carries no data).

#include <memory>

#include "util/threading_us/Signaler.h"

namespace veyra::platform {
class ConsoleSession;
}

namespace veyra::util::impl {

struct ConsoleUserEvent {};

class ConsoleUserEventHandler {
public:
    using EventType = ConsoleUserEvent;
    virtual ~ConsoleUserEventHandler() = default;
    virtual void Handle(const ConsoleUserEvent& event) = 0;
};

class ConsoleUserEventSignaler : public Signaler<ConsoleUserEventHandler> {
public:
    virtual ~ConsoleUserEventSignaler() = default;
    // Registers for console-user change notifications; failures are logged and leave the signaler
    // without notifications.
    virtual void Start() = 0;
    // Ends the registration; no event is emitted once Stop has returned.
    virtual void Stop() = 0;
};

// A signaler over the given console session (the process-wide one when null).
std::shared_ptr<ConsoleUserEventSignaler> CreateConsoleUserEventSignaler(
    std::shared_ptr<platform::ConsoleSession> session = nullptr);

}  // namespace veyra::util::impl
