#pragma once
// What the UI comm calls on the orchestrator for the status application's commands. Arguments are the
// request's texts in the order given.

#include <string>

namespace veyra {

class UICommDelegate {
public:
    virtual ~UICommDelegate() = default;
    virtual void HandleNotifierLogin(const std::string& user, const std::string& domain) = 0;
    virtual void HandleRequestForSettings(const std::string& user) = 0;
    virtual void HandleReconnect(const std::string& user) = 0;
    virtual void HandleUpdaterDownloaded_dsk(const std::string& first, const std::string& path,
                                             const std::string& user) = 0;
    virtual void HandleLogMessage(const std::string& flag, const std::string& message) = 0;
    virtual void HandleDisableService(const std::string& value, const std::string& reason, const std::string& user) = 0;
    virtual void HandleDisableAccelMode(const std::string& value, const std::string& user) = 0;
    virtual void HandleDisableZTNA(const std::string& value, const std::string& user) = 0;
    virtual std::string GetDefaultUserName() = 0;
};

}  // namespace veyra
