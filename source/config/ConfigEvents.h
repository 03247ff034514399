#pragma once
// The configuration's change events. A component that wants to hear of one implements the
// handler interface, keeps the handler in a shared pointer and subscribes it to the coordinator;
// the subscription lapses when the handler is destroyed. Events are emitted on the coordinator's
// one pool thread, one at a time, in the order they were posted.

#include <memory>
#include <vector>

#include "config/DatapodConnectionListItem.h"

namespace veyra::util {
class AutoBuffer;
}

namespace veyra::config {

// Forward-port rule records (6- or 8-byte records in host byte order).
using ForwardPortRules = std::vector<std::shared_ptr<util::AutoBuffer>>;

class ConnectListHandler {
public:
    // A copy of the new connect list.
    using EventType = std::vector<DatapodConnectionListItem>;
    virtual void Handle(const EventType& event) = 0;

protected:
    ~ConnectListHandler() = default;
};

class ForwardPortHandler {
public:
    // A copy of the forward-port rules.
    using EventType = ForwardPortRules;
    virtual void Handle(const EventType& event) = 0;

protected:
    ~ForwardPortHandler() = default;
};

// The configuration store's sticky settings, enrollment token or tamper protection changed; the
// handler reads them itself.
class CSSettingsHandler {
public:
    struct EventType {};
    virtual void Handle(const EventType& event) = 0;

protected:
    ~CSSettingsHandler() = default;
};

// Settings that the status application shows changed; the handler reads them itself.
class SettingsUsedByUIHandler {
public:
    struct EventType {};
    virtual void Handle(const EventType& event) = 0;

protected:
    ~SettingsUsedByUIHandler() = default;
};

// The bypass-list ETag ("BETG") was written; the handler reads it itself.
class EtagSettingHandler {
public:
    struct EventType {};
    virtual void Handle(const EventType& event) = 0;

protected:
    ~EtagSettingHandler() = default;
};

}  // namespace veyra::config
