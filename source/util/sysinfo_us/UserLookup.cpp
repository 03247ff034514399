#include <cctype>
#include <optional>
#include <string>

#include "logging/TraceLog.h"
#include "machine/MachineInfo.h"
#include "util/sysinfo_us/SystemInfo.h"

namespace veyra::util {

namespace {
bool ContainsNoCase(const std::string& text, std::string_view needle) {
    if (needle.size() > text.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
        bool same = true;
        for (std::size_t j = 0; j < needle.size() && same; ++j) {
            same = std::tolower(static_cast<unsigned char>(text[i + j])) ==
                   std::tolower(static_cast<unsigned char>(needle[j]));
        }
        if (same) return true;
    }
    return false;
}
}  // namespace

bool GetUIDForUserName_osx(const std::string& userName, uint32_t& uid) {
    std::optional<platform::UserAccount> account;
    const int rc = platform::GetMachineInfo()->LookupUser(userName, account);
    if (rc != 0) {
        const std::string code = std::string(boost::system::system_category().name()) + ":" + std::to_string(rc);
        VEYRA_TRACE(logging::eLogError, "Failed to acquire user info: %s", code.c_str());
        return false;
    }
    if (!account) return false;
    if (ContainsNoCase(account->shell, "/bin/false")) return false;
    uid = account->uid;
    return true;
}

}  // namespace veyra::util
