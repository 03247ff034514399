#pragma once
// The windows the status menu and the model's notifications open; the program wires the real ones.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "status_app/AppLog.h"
#include "status_us/ModelEventBus.h"
#include "status_us/StatusModels.h"

namespace veyra::status {
class VeyraModel;
}

namespace veyra::statusapp {

// What the windows read and call, given once the model and the decoded documents exist.
struct WindowContext {
    std::shared_ptr<status::ModelEventBus> bus;
    std::shared_ptr<status::VeyraModel> model;
    std::function<status::VeyraStatus()> currentStatus;
    std::function<status::SettingsUsedByUI()> currentSettings;
    AppLog log;
};

class WindowOpener {
public:
    virtual ~WindowOpener() = default;
    // Called once at launch, before any of the others.
    virtual void Attach(const WindowContext&) {}
    virtual void OpenStatusWindow() = 0;
    // The agent asks for authentication: the sign-in is offered (window or system browser).
    virtual void OpenAuthWindow() = 0;
    virtual void CloseAuthWindow() = 0;
    // The reasons window: the user picks a reason, the window sends the disable command.
    virtual void ShowDisableReasons(const std::vector<std::string>& reasons) = 0;
    // After the status document was read again and the menu refreshed (connection status before and now).
    virtual void StatusRefreshed(int64_t /*previous*/, int64_t /*current*/) {}
    // After the settings document was read again; the automatic-login address before it.
    virtual void SettingsRefreshed(const std::string& /*previousLoginUrl*/) {}
    // What the windows show, as "name=value" lines (for diagnostics and tests).
    virtual std::string Describe() { return {}; }
};

}  // namespace veyra::statusapp
