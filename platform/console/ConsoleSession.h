#pragma once
// Who sits at the machine's console, notification when that changes, and the list of users
// logged in on terminals.

#include <boost/system/error_code.hpp>
#include <memory>
#include <string>

namespace veyra::platform {

struct ConsoleUser {
    enum State { eNoUser, eLoginWindow, eUser };
    State state = eNoUser;  // eLoginWindow: a greeter (login screen) holds the console
    std::string name;       // the account name for eUser (bytes as the system gives them)
};

// A registration for console-user change notifications; destroying it ends the registration.
// It starts no thread: the owner waits for its descriptor to become readable.
class ConsoleUserWatch {
public:
    virtual ~ConsoleUserWatch() = default;
    // Becomes readable when the console user may have changed.
    virtual int Descriptor() const = 0;
    // Consumes the pending notifications once the descriptor became readable; true when they may
    // concern the console user (false for unrelated changes seen on the same descriptor).
    virtual bool Acknowledge() = 0;
};

class ConsoleSession {
public:
    virtual ~ConsoleSession() = default;
    // The console's current user. A failed read gives an error code and leaves `user` as no user.
    [[nodiscard]] virtual boost::system::error_code ReadConsoleUser(ConsoleUser& user) const = 0;
    // Registers for change notifications.
    [[nodiscard]] virtual boost::system::error_code WatchConsoleUser(std::unique_ptr<ConsoleUserWatch>& watch) = 0;
    // The standard output of the command "who -su" (one line per terminal session, the user name
    // first); empty when the command cannot be run.
    virtual std::string ReadLoggedInUsers() const = 0;
};

// Process-wide console session: the system's unless a test installed another.
std::shared_ptr<ConsoleSession> GetConsoleSession();
void SetConsoleSession(std::shared_ptr<ConsoleSession> session);  // null restores the system's

}  // namespace veyra::platform
