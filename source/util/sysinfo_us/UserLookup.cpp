/*
 * Looks up a user's id by name, separating a failed lookup, which is logged, from an absent user,
 * which is not.
 */
#include <cctype>
#include <optional>
#include <string>

#include "logging/TraceLog.h"
#include "machine/MachineInfo.h"
#include "text/AsciiText.h"
#include "util/sysinfo_us/SystemInfo.h"

namespace veyra::util {

bool GetUIDForUserName_osx(const std::string& userName, uint32_t& uid) {
    std::optional<platform::UserAccount> account;
    const int rc = platform::GetMachineInfo()->LookupUser(userName, account);
    if (rc != 0) {
        const std::string code = std::string(boost::system::system_category().name()) + ":" + std::to_string(rc);
        VEYRA_TRACE(logging::eLogError, "Failed to acquire user info: %s", code.c_str());
        return false;
    }
    if (!account) return false;
    // A substring test, so "/usr/bin/false" is refused as well as "/bin/false". uid is still
    // untouched at this point.
    if (ascii::ContainsNoCase(account->shell, "/bin/false")) return false;
    uid = account->uid;
    return true;
}

}  // namespace veyra::util
