/*
 * Answers whether an account can log in interactively by ruling out root, looking the name up in
 * the user database and testing its login shell; a failed lookup counts as not interactive.
 */
#include <algorithm>

#include "logging/TraceLog.h"
#include "text/AsciiText.h"
#include "users/UserDatabase.h"
#include "util/processinfo_us/ProcessInfo.h"

namespace veyra::util {

namespace {

// Login shells that refuse an interactive login: /bin/false and /usr/bin/false, /sbin/nologin and
// /usr/sbin/nologin.
bool IsRefusingShell(const std::string& shell) {
    const std::string lower = ascii::ToLower(shell);
    // One substring covers both locations of each program: /usr/sbin/nologin contains
    // /sbin/nologin.
    return lower.find("/bin/false") != std::string::npos || lower.find("/sbin/nologin") != std::string::npos;
}

}  // namespace

bool IsUserInteractive(const std::string& userName) {
    if (ascii::ToLower(userName) == "root") return false;
    std::optional<platform::PasswdEntry> account;
    if (const auto ec = platform::GetUserDatabase()->LookupName(userName, account)) {
        VEYRA_TRACE(logging::eLogError, "Failed to acquire user info: (%d) - %s", ec.value(), ec.message().c_str());
        return false;
    }
    // A lookup can succeed without finding an account, so absence is tested apart from the error.
    if (!account) return false;
    if (IsRefusingShell(account->shell)) {
        VEYRA_TRACE(logging::eLogInfo, "User: %s is NOT interactive", userName.c_str());
        return false;
    }
    VEYRA_TRACE(logging::eLogInfo, "User: %s is interactive", userName.c_str());
    return true;
}

}  // namespace veyra::util
