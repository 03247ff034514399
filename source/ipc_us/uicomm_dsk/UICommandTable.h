#pragma once
// The status application's commands to the agent, one row each: the text arguments it reads, which
// of them names the user it acts for, whether it acts on the whole machine, what the policy must
// allow a user, and what it runs. UICommImpl_dsk interprets the rows; changing a command is changing
// its row.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ipc_us/uicomm_dsk/UICommDelegate.h"

namespace veyra {

// One accepted command, as its task runs it on the global thread pool.
struct UICommandCall {
    // The text arguments in wire order (unused ones empty).
    std::array<std::string, 3> args;
    UIRequestPeer peer;
    // The log command's lines to write (flag, text), as the log budget lets them through.
    std::vector<std::pair<std::string, std::string>> logLines;
};

struct UICommand {
    enum class Kind {
        eIgnored,    // answered 0 and nothing else, whoever sends it
        eDelegate,   // runs `run` on the global thread pool
        eLogLine,    // as eDelegate, the line held to the sender's log budget first
        eProviders,  // answered on the spot by the providers (registered only where there are some)
    };
    // The argument that names the user the command is for; a user's command must name its sender.
    enum class User { eNone, eFirst, eLast };
    enum class Scope { eSender, eMachine };
    // What the policy must allow a user (root is not asked); no key: nothing.
    struct Permission {
        const char* key = nullptr;
        bool defaultValue = false;
        // Asked only when the first argument is a true flag (switching off); otherwise always.
        bool onlyWhenSwitchingOff = false;
    };

    int32_t id;
    Kind kind;
    int arguments;
    // Traced at ERROR with the message layer's error when the arguments cannot be read.
    const char* invalidLine;
    User user;
    // What the command acts on: the whole machine only for root or a user with an open login
    // session, never for a system account.
    Scope scope;
    Permission permission;
    // Traced at NOTICE with the first two arguments when the command is taken; null: nothing.
    const char* notice;
    void (*run)(UICommDelegate& delegate, const UICommandCall& call);
};

// Every command, in the order they are registered with the service-control interface.
std::span<const UICommand> UICommands();
// The command's row; null for an id that is no UI command.
const UICommand* FindUICommand(int32_t id);

}  // namespace veyra
