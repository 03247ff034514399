#include "ipc_us/uicomm_dsk/UICommandTable.h"

#include <algorithm>

#include "ipc_us/sci/SciTypes.h"

namespace veyra {

namespace {

using Kind = UICommand::Kind;
using User = UICommand::User;
using Call = UICommandCall;
using Delegate = UICommDelegate;

using Scope = UICommand::Scope;

constexpr UICommand::Permission kNone{};
// Switching the agent or accelerated mode off: only where the administrator allows it.
constexpr UICommand::Permission kUserDisable{"allowUserDisable", false, true};
// Switching ZTNA off, unless the administrator forbids it.
constexpr UICommand::Permission kUserDisableZtna{"allowUserDisableZTNA", true, true};
// Reconnecting, unless the administrator forbids it.
constexpr UICommand::Permission kUserReconnect{"allowUsersToReconnect", true, false};

// Each row: id, kind, arguments read, the line when they cannot be read;
//           the argument naming the user, scope, permission, the line when taken;
//           what it runs.
// clang-format off
const UICommand kCommands[] = {
    {sci::eNotifierLogin, Kind::eDelegate, 2, "Invalid arguments to login, error: %s",
     User::eFirst, Scope::eSender, kNone, "NOTIFIER LOGIN: %s domain:%s",
     [](Delegate& d, const Call& c) { d.HandleNotifierLogin(c.args[0], c.args[1], c.peer); }},
    {sci::eLogMessage, Kind::eLogLine, 2, "Invalid arguments to log message error: %s",
     User::eNone, Scope::eSender, kNone, nullptr,
     [](Delegate& d, const Call& c) { for (const auto& [flag, line] : c.logLines) d.HandleLogMessage(flag, line); }},
    {sci::eRequestForSettings, Kind::eDelegate, 1, "Invalid arguments to request settings error: %s",
     User::eLast, Scope::eSender, kNone, nullptr,
     [](Delegate& d, const Call& c) { d.HandleRequestForSettings(c.args[0], c.peer); }},
    {sci::eReconnectTunnel, Kind::eDelegate, 1, "Invalid arguments to reconnect tunnel error: %s",
     User::eLast, Scope::eMachine, kUserReconnect, nullptr,
     [](Delegate& d, const Call& c) { d.HandleReconnect(c.args[0], c.peer); }},
    // The user comes first on the wire and last in the call.
    {sci::eUpdaterDownloaded, Kind::eDelegate, 3, "Invalid arguments to updater download error: %s",
     User::eFirst, Scope::eSender, kNone, nullptr,
     [](Delegate& d, const Call& c) { d.HandleUpdaterDownloaded_dsk(c.args[1], c.args[2], c.args[0], c.peer); }},
    {sci::eIgnored2006, Kind::eIgnored, 0, "", User::eNone, Scope::eSender, kNone, nullptr, nullptr},
    {sci::eDisableService, Kind::eDelegate, 3, "Invalid arguments to disable service error: %s",
     User::eLast, Scope::eMachine, kUserDisable, nullptr,
     [](Delegate& d, const Call& c) { d.HandleDisableService(c.args[0], c.args[1], c.args[2], c.peer); }},
    {sci::eDisableAccelMode, Kind::eDelegate, 2, "Invalid arguments to disable accel mode error: %s",
     User::eLast, Scope::eSender, kUserDisable, nullptr,
     [](Delegate& d, const Call& c) { d.HandleDisableAccelMode(c.args[0], c.args[1], c.peer); }},
    {sci::eDisableZTNA, Kind::eDelegate, 2, "Invalid arguments to disable ZTNA error: %s",
     User::eLast, Scope::eMachine, kUserDisableZtna, nullptr,
     [](Delegate& d, const Call& c) { d.HandleDisableZTNA(c.args[0], c.args[1], c.peer); }},
    {sci::eProviderControl, Kind::eProviders, 2, "Invalid arguments to provider control error: %s",
     User::eLast, Scope::eSender, kNone, nullptr, nullptr},
};
// clang-format on

}  // namespace

std::span<const UICommand> UICommands() { return kCommands; }

const UICommand* FindUICommand(int32_t id) {
    const auto found =
        std::find_if(std::begin(kCommands), std::end(kCommands), [id](const UICommand& c) { return c.id == id; });
    return found == std::end(kCommands) ? nullptr : &*found;
}

}  // namespace veyra
