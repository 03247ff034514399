#pragma once
// The uninstall token's hash and salt (kept obfuscated in the preferences, checked only by the
// uninstall tool) and the reporting-privacy level that decides which personal texts the agent
// may put into what it reports.

#include <string>

namespace veyra::config {

// Stores the hash and salt that the lookup service sent, obfuscated with the machine UUID.
bool SetUninstallToken(const std::string& hash, const std::string& salt);
bool DeleteUninstallToken();
bool UninstallTokenExists();

enum ReportingPrivacySetting : int {
    ALL = 0,                      // everything stays private; nothing is reported
    USERS_AND_GROUPS = 1,         // user and group data
    USERS_GROUPS_CLIENT_IPS = 2,  // user and group data, the client's address and city
    NONE = 3,                     // nothing
};

enum PrivacyDataKind : int {
    ePrivacyUserName = 0,
    ePrivacyDeviceName = 2,
    ePrivacyClientAddress = 3,
    ePrivacyCity = 4,
};

// The cloud setting "privacySetting" (whole text, case ignored); ALL for anything else.
ReportingPrivacySetting GetReportingPrivacySetting();
bool IsReportingAllowed(ReportingPrivacySetting setting);
// The text, or "Suppressed" when the level keeps that kind private.
std::string ApplyPrivacySetting(int kind, const std::string& text, ReportingPrivacySetting setting);

}  // namespace veyra::config
