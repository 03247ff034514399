// The reporting-privacy level (config/UninstallTokenAndPrivacy.h), apart from the uninstall token, so
// that a program that checks only the token (the uninstall tool) does not take the configuration
// coordinator the level is read from.

#include "config/ConfigCoordinator.h"
#include "config/UninstallTokenAndPrivacy.h"
#include "text/AsciiText.h"

namespace veyra::config {

namespace {

constexpr const char* kSuppressed = "Suppressed";

}  // namespace

ReportingPrivacySetting GetReportingPrivacySetting() {
    const std::string text = GetConfigValue("privacySetting", "");
    const struct {
        const char* name;
        ReportingPrivacySetting value;
    } levels[] = {{"ALL", ALL},
                  {"USERS_AND_GROUPS", USERS_AND_GROUPS},
                  {"USERS_GROUPS_CLIENT_IPS", USERS_GROUPS_CLIENT_IPS},
                  {"NONE", NONE}};
    for (const auto& level : levels) {
        if (ascii::EqualsNoCase(text, level.name)) {
            return level.value;
        }
    }
    // Missing, empty or unknown: the most private level.
    return ALL;
}

bool IsReportingAllowed(ReportingPrivacySetting setting) { return setting != ALL; }

std::string ApplyPrivacySetting(int kind, const std::string& text, ReportingPrivacySetting setting) {
    switch (setting) {
        case ALL:
            return kSuppressed;
        case USERS_AND_GROUPS:
            return kind >= 0 && kind <= 2 ? kSuppressed : text;
        case USERS_GROUPS_CLIENT_IPS:
            return kind >= 0 && kind <= 4 ? kSuppressed : text;
        default:
            return text;
    }
}

}  // namespace veyra::config
