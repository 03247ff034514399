#pragma once
// What the UI comm calls on the orchestrator for the status application's commands. Arguments are the
// request's texts in the order given, followed by who sent the request.

#include <sys/types.h>

#include <string>
#include <utility>

namespace veyra {

// The sender of a request: a status application, known by the user of its process (taken from the
// local socket's credentials by the UI comm), or the agent itself (signal actions), which may act for
// any user.
struct UIRequestPeer {
    static constexpr uid_t kUnknownUid = static_cast<uid_t>(-1);

    bool agent = false;
    std::string user;
    // The user id of the sender's process when the UI comm knows it; otherwise the user's is looked up
    // by name where it matters (files named in a request).
    uid_t uid = kUnknownUid;

    static UIRequestPeer Agent() { return UIRequestPeer{true, std::string(), kUnknownUid}; }
    static UIRequestPeer User(std::string name, uid_t uid = kUnknownUid) {
        return UIRequestPeer{false, std::move(name), uid};
    }
};

class UICommDelegate {
public:
    virtual ~UICommDelegate() = default;
    virtual void HandleNotifierLogin(const std::string& user, const std::string& domain, const UIRequestPeer& peer) = 0;
    virtual void HandleRequestForSettings(const std::string& user, const UIRequestPeer& peer) = 0;
    virtual void HandleReconnect(const std::string& user, const UIRequestPeer& peer) = 0;
    virtual void HandleUpdaterDownloaded_dsk(const std::string& first, const std::string& path, const std::string& user,
                                             const UIRequestPeer& peer) = 0;
    virtual void HandleLogMessage(const std::string& flag, const std::string& message) = 0;
    virtual void HandleDisableService(const std::string& value, const std::string& reason, const std::string& user,
                                      const UIRequestPeer& peer) = 0;
    virtual void HandleDisableAccelMode(const std::string& value, const std::string& user,
                                        const UIRequestPeer& peer) = 0;
    virtual void HandleDisableZTNA(const std::string& value, const std::string& user, const UIRequestPeer& peer) = 0;
    virtual std::string GetDefaultUserName() = 0;
};

}  // namespace veyra
