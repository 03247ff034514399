// Logged-on users from systemd-logind's sessions, with the utmp login records as the fallback when
// logind does not answer (no systemd, or a container without it).

#include <systemd/sd-login.h>
#include <pwd.h>
#include <utmpx.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <mutex>

#include "platform/sessions/LoggedOnUsers.h"

namespace veyra::platform {
namespace {

// logind's user sessions ("user" class: graphical or terminal logins, not greeters).
bool ReadFromLogind(std::set<std::string>& users) {
    char** sessions = nullptr;
    const int count = sd_get_sessions(&sessions);
    if (count < 0) return false;
    for (int i = 0; i < count; ++i) {
        char* type = nullptr;
        if (sd_session_get_class(sessions[i], &type) >= 0 && type && std::string(type) == "user") {
            uid_t uid = 0;
            if (sd_session_get_uid(sessions[i], &uid) >= 0) {
                passwd entry{};
                passwd* found = nullptr;
                char buffer[4096];
                if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name &&
                    *found->pw_name)
                    users.insert(found->pw_name);
            }
        }
        std::free(type);
        std::free(sessions[i]);
    }
    std::free(sessions);
    return true;
}

void ReadFromUtmp(std::set<std::string>& users) {
    // The utmpx iteration keeps process-wide state.
    static std::mutex lock;
    std::lock_guard guard(lock);
    setutxent();
    while (const utmpx* entry = getutxent()) {
        if (entry->ut_type != USER_PROCESS) continue;
        std::string name(entry->ut_user, strnlen(entry->ut_user, sizeof entry->ut_user));
        if (!name.empty()) users.insert(name);
    }
    endutxent();
}

class LoginSessionUsers final : public LoggedOnUsers {
public:
    std::set<std::string> Read() const override {
        std::set<std::string> users;
        if (!ReadFromLogind(users)) ReadFromUtmp(users);
        return users;
    }
};

}  // namespace

std::shared_ptr<LoggedOnUsers> CreateLoggedOnUsers() { return std::make_shared<LoginSessionUsers>(); }

}  // namespace veyra::platform
