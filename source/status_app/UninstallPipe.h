#pragma once
// The named pipe through which the status application answers the root uninstall tool: "uninstall."
// followed by the application's user id, in the agent's data directory.

#include <sys/types.h>

#include <chrono>
#include <string>

#include "status_app/AppLog.h"

namespace veyra::statusapp {

class UninstallPipe {
public:
    // directory: the data directory as resolved; directoryOwner: who must own it (root; a test
    // passes its own user id).
    UninstallPipe(std::string directory, uid_t uid, uid_t directoryOwner, std::chrono::milliseconds openLimit);

    const std::string& Path() const { return path_; }

    // A request is real when the pipe exists as a named pipe (not a link) in a directory that its
    // owner alone can write to: no other process of the user can have made it.
    bool IsRealRequest() const;

    enum class Outcome { eWritten, eNoPipe, eFailed };
    // One write of the line. Nothing at the path: eNoPipe, nothing written. The open waits for the
    // reader at most openLimit and never blocks without end on a pipe whose reader is gone.
    Outcome WriteAnswer(const std::string& line, std::string& error) const;

private:
    std::string directory_;
    std::string path_;
    uid_t directoryOwner_;
    std::chrono::milliseconds openLimit_;
};

// The hook for AppLifecycle: logs "Error sending uninstall status: ..." and reports failure.
bool SendUninstallStatus(const UninstallPipe& pipe, const std::string& line, const AppLog& log);

}  // namespace veyra::statusapp
