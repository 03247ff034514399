#pragma once
// The uninstall programs write straight to the system log, in four kinds: default, info, error and
// fault (syslog's notice, info, err and crit).

namespace veyra::purge {

void LogDefault(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogFault(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace veyra::purge
