// The proxy environment (http_proxy, https_proxy, no_proxy) with arbitrary values: never crashes,
// and a proxy it accepts has a host and a port that fits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "proxy/SystemProxySettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);
    if (const auto server = veyra::platform::ParseProxyEnvironmentValue(value)) {
        if (server->host.empty() || server->port < 0 || server->port > 65535) std::abort();
    }
    const auto proxies =
        veyra::platform::ReadProxyEnvironment([&value](const char*) -> std::optional<std::string> { return value; });
    for (const auto* server : {&proxies.http, &proxies.https})
        if (*server && ((*server)->host.empty() || (*server)->port > 65535)) std::abort();
    return 0;
}
