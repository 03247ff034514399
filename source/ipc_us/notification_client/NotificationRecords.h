#pragma once
// The reading side of the notification records: each reader takes the record's payload parts from
// the message's read position on, stops at the first part that is missing or of the wrong size,
// logs it, and returns the record as far as it was read (never throws for such a part).

#include <cstdint>
#include <string>

#include "ipc_us/sci/PayloadRecords.h"
#include "ipc_us/zmqcpp/ZmqCpp.h"

namespace veyra {

sci::StatusInfoJSON ReadStatusInfoJSON(zmqcpp::Message& message);
sci::SettingsUsedByUIJSON ReadSettingsUsedByUIJSON(zmqcpp::Message& message);
sci::LatestVersionInfo ReadLatestVersionInfo(zmqcpp::Message& message);
sci::UserNotificationInfo ReadUserNotificationInfo(zmqcpp::Message& message);
sci::UpdaterErrorInfo ReadUpdaterErrorInfo(zmqcpp::Message& message);
sci::LaunchInstallerForUpdateInfo ReadLaunchInstallerForUpdateInfo(zmqcpp::Message& message);
sci::EnableTraceInfo ReadEnableTraceInfo(zmqcpp::Message& message);
sci::AuthInfo ReadAuthInfo(zmqcpp::Message& message);
sci::SamlSessionPathInfo ReadSamlSessionPathInfo(zmqcpp::Message& message);
sci::DumpCookiesPathInfo ReadDumpCookiesPathInfo(zmqcpp::Message& message);

// A notice of the application's own: (title, message, URL, kind).
sci::UserNotificationInfo MakeUserNotificationInfo(const std::string& title, const std::string& message,
                                                   const std::string& url, int32_t kind);

}  // namespace veyra
