#pragma once
// The uninstall tool's dealings with other processes: child programs with a time limit, the named
// pipe of the status application's answer, and the processes to stop.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace veyra::purge {

struct ProgramResult {
    bool started = false;
    bool timedOut = false;  // killed at the time limit
    int exitStatus = -1;    // the exit status; -1 when it did not exit normally
};

// Starts the program by argument vector (no shell; standard input from /dev/null, output to this
// process's standard error) and waits for it at most `limit`; a program still running then is killed.
ProgramResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

enum class FifoReadOutcome { eRead, eTimedOut, eOpenFailed };

// Opens the named pipe for reading and reads until its writer closes it, all within `limit`; at
// most 4096 bytes are kept. The answer holds what arrived before the limit.
FifoReadOutcome ReadFifoReply(const std::string& path, std::chrono::milliseconds limit, std::string& answer);

// True when the answer begins with "Success", letter case ignored.
bool AnswerIsSuccess(const std::string& answer);

// The processes of effective user `uid` whose executable is `executablePath`.
std::vector<pid_t> FindProcessesOf(const std::string& executablePath, uid_t uid);

}  // namespace veyra::purge
