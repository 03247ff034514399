#pragma once
// The connection status shown to users (published to the status application as "cs").

#include <cstdint>

#include "ipc_us/sci/ConnectionStatus.h"

namespace veyra {

// "Not connected" ... "Authenticating"; any other value names itself unrecognized.
const char* ConnectionStatusName(int32_t status) noexcept;

}  // namespace veyra
