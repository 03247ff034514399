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

// Where the system's reader looks.
struct LoginSources {
    // systemd-logind's runtime directory of seats: the login manager runs while it exists.
    std::string logindSeatsDirectory = "/run/systemd/seats/";
    // The login records (utmp), read when the login manager does not run or does not answer.
    std::string utmpFile = "/var/run/utmp";
};

// The system's: the login manager's sessions, the login records (utmp) when it does not run (its
// library then answers with no sessions, as if nobody were logged on) or does not answer.
std::shared_ptr<LoggedOnUsers> CreateLoggedOnUsers();
std::shared_ptr<LoggedOnUsers> CreateLoggedOnUsers(LoginSources sources);

}  // namespace veyra::platform
