#pragma once
// Where the status application's decisions write their lines: the trace log in the program, a
// recorder in tests.

#include <functional>
#include <string>

namespace veyra::statusapp {

// (syslog level, operation name, message)
using AppLog = std::function<void(int, const char*, const std::string&)>;

// Writes through the process-wide trace log (only while tracing is on).
AppLog TraceAppLog();

}  // namespace veyra::statusapp
