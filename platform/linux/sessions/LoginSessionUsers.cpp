// Logged-on users from systemd-logind's sessions, with the utmp login records as the fallback when
// logind does not answer (no systemd, or a container without it).

#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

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

bool IsLogindRunning(const std::string& seatsDirectory) {
    return !seatsDirectory.empty() && ::access(seatsDirectory.c_str(), F_OK) == 0;
}

void ReadFromUtmp(const std::string& file, std::set<std::string>& users) {
    // The utmpx iteration keeps process-wide state.
    static std::mutex lock;
    std::lock_guard guard(lock);
    if (::utmpxname(file.c_str()) != 0) return;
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
    explicit LoginSessionUsers(LoginSources sources) : m_sources(std::move(sources)) {}

    std::set<std::string> Read() const override {
        std::set<std::string> users;
        // Without logind its library finds no session directory and answers "none", not an error.
        if (IsLogindRunning(m_sources.logindSeatsDirectory) && ReadFromLogind(users)) return users;
        users.clear();
        ReadFromUtmp(m_sources.utmpFile, users);
        return users;
    }

private:
    LoginSources m_sources;
};

}  // namespace

std::shared_ptr<LoggedOnUsers> CreateLoggedOnUsers() { return CreateLoggedOnUsers(LoginSources{}); }

std::shared_ptr<LoggedOnUsers> CreateLoggedOnUsers(LoginSources sources) {
    return std::make_shared<LoginSessionUsers>(std::move(sources));
}

}  // namespace veyra::platform
