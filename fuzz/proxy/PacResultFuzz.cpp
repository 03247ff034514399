// ParsePacResult on arbitrary FindProxyForURL answers: never crashes, and every proxy entry it
// gives has a host without brackets and a port that fits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proxy/SystemProxySettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string answer(reinterpret_cast<const char*>(data), size);
    for (const auto& entry : veyra::platform::ParsePacResult(answer)) {
        if (entry.type == veyra::platform::ProxyType::kNone) continue;
        if (entry.host.empty() || entry.host.find_first_of("[]") != std::string::npos) std::abort();
        if (entry.port < 0 || entry.port > 65535) std::abort();
    }
    return 0;
}
