// ParseURL on arbitrary text: never crashes, and a successful parse keeps its promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/http_us/HttpTypes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    veyra::util::HttpProtocol protocol{};
    std::string host, path;
    uint16_t port = 0;
    if (!veyra::util::ParseURL(url, protocol, host, port, path) && protocol != veyra::util::HttpProtocol::file) {
        // The path of a parsed network URL is empty or starts with '/'; the host holds no separator.
        if (!path.empty() && path[0] != '/') std::abort();
        if (host.find_first_of(":/?@[]") != std::string::npos) std::abort();
    }
    return 0;
}
