#pragma once
// The agent updater: takes a downloaded update image into the data directory, tests its digest and
// starts its installation.

#include <sys/types.h>

#include <boost/system/error_code.hpp>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "veyra_us/updater/AgentUpdaterEnvironment.h"

namespace veyra {

class AgentUpdaterComponent_dsk : public std::enable_shared_from_this<AgentUpdaterComponent_dsk> {
public:
    // The updater for the user who asked for the update (empty for a forced update); messages to
    // the user are sent only when the name is not empty.
    static std::shared_ptr<AgentUpdaterComponent_dsk> Create(const std::string& userName);
    static std::shared_ptr<AgentUpdaterComponent_dsk> Create(const std::string& userName,
                                                             AgentUpdaterEnvironment environment);

    virtual ~AgentUpdaterComponent_dsk();
    AgentUpdaterComponent_dsk(const AgentUpdaterComponent_dsk&) = delete;
    AgentUpdaterComponent_dsk& operator=(const AgentUpdaterComponent_dsk&) = delete;

    // Copies the image into the protected directory, tests it and starts the update. `requester` is
    // the user who asked for it: an image elsewhere than the protected path must be that user's own
    // regular file, in a directory of that user's, reached without a symbolic link and at most
    // kMaxUpdaterImageSize bytes; the download is removed after the copy only when it is that user's
    // and the user is not the service itself. Requests are served one at a time. Errors of the
    // agent's category: 19 empty path, 14 no such file, 28 not movable or protectable, 10 a failed
    // test (digest, signature, installer package), 20 when the update script could not be started;
    // or the digest function's error.
    [[nodiscard]] virtual boost::system::error_code Start(const std::string& imagePath, uid_t requester);
    // The service's own request (a forced update).
    [[nodiscard]] boost::system::error_code Start(const std::string& imagePath);

    // The image path in a data directory: "<directory>/veyra-updater.dmg".
    static std::string GetUpdaterImagePath(const std::string& dataDirectory);
    std::string GetUpdaterImagePath() const;
    // The earlier result file's new name for its modification time (local time).
    static std::string ArchivedResultFilePath(const std::string& resultFile, std::time_t modified);

protected:
    AgentUpdaterComponent_dsk() = default;  // for fakes that replace Start
    AgentUpdaterComponent_dsk(std::string userName, AgentUpdaterEnvironment environment);

    // Installs from the image named by m_updaterPath; the installation's start or why it failed.
    [[nodiscard]] virtual boost::system::error_code LaunchUpdater() = 0;
    // Protects the image against change while it is tested and installed; the protected file is
    // then read through ImageDescriptor().
    virtual bool LockUpdaterFile(const std::string& imagePath) = 0;
    virtual void UnlockUpdaterFile() = 0;
    // The open image while it is locked, -1 otherwise.
    virtual int ImageDescriptor() const = 0;

    // Publishes updater error 1 (a failed test) or 2 (unpacking failed) to the user, if there is one.
    void SendUpdaterErrorToUser(int code);

    std::string m_updaterPath;
    std::string m_userName;
    AgentUpdaterEnvironment m_environment;

private:
    bool RelocateUpdaterToProtectedDirectory(std::string& imagePath, uid_t requester);

    std::mutex m_startMutex;  // one request at a time: they share the locked image
};

}  // namespace veyra
