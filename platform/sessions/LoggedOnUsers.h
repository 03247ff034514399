#pragma once
// The users logged in to the machine: the account names of the open login sessions.

#include <memory>
#include <set>
#include <string>

namespace veyra::platform {

class LoggedOnUsers {
public:
    virtual ~LoggedOnUsers() = default;
    // The names, each once, sorted; empty when none can be read.
    virtual std::set<std::string> Read() const = 0;
};

// The system's: the login manager's sessions, the login records (utmp) when it does not answer.
std::shared_ptr<LoggedOnUsers> CreateLoggedOnUsers();

}  // namespace veyra::platform
