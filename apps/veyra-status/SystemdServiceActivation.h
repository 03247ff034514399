#pragma once
// Starts the agent's system service through systemd's manager interface on the system bus and waits
// for the start job's result; the install's polkit rule lets the active local user do this.

#include <memory>
#include <string>

#include "sysext/SystemServiceActivation.h"

namespace veyra::statusapp {

std::shared_ptr<platform::SystemServiceActivation> CreateSystemdServiceActivation(const std::string& unit);

}  // namespace veyra::statusapp
