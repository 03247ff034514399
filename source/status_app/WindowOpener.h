#pragma once
// The windows the status menu and the model's notifications open; the program wires the real ones.

#include <string>
#include <vector>

namespace veyra::statusapp {

class WindowOpener {
public:
    virtual ~WindowOpener() = default;
    virtual void OpenStatusWindow() = 0;
    virtual void OpenAuthWindow() = 0;
    virtual void CloseAuthWindow() = 0;
    // The reasons window: the user picks a reason, the window sends the disable command.
    virtual void ShowDisableReasons(const std::vector<std::string>& reasons) = 0;
};

}  // namespace veyra::statusapp
