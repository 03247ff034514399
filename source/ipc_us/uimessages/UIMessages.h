#pragma once
// The UI comm's messages to the status applications, as the components that send them see it: the
// UI comm implements it, and the components take it without the UI comm's library (tests pass
// recording ones).

#include <string>

namespace veyra {

class UIMessages {
public:
    virtual ~UIMessages() = default;
    virtual void SendSettingsUsedByUIJSON(const std::string& json, const std::string& user) = 0;
    virtual void SendAuthRequired(bool skipCertValidation, const std::string& user) = 0;
    virtual void SendStatusJSON(const std::string& json, const std::string& user) = 0;
    virtual void NotifyUser(const std::string& title, const std::string& message, const std::string& detail,
                            const std::string& user) = 0;
};

}  // namespace veyra
