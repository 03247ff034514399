#include "speedtest_us_dsk/SpeedTestTypes.h"

namespace veyra::speedtest {

std::string ProxyToString(const Proxy& proxy) {
    return proxy.InUse() ? proxy.host + ":" + std::to_string(proxy.port) : std::string();
}

std::string FileText(const Url& file) { return "http://" + file.host + file.path; }

std::string FileUrl(const Url& file) {
    // The URL as it was used: a port other than HTTP's own is part of it.
    const std::string port = file.port == 80 || file.port == 0 ? "" : ":" + std::to_string(file.port);
    return "http://" + file.host + port + file.path;
}

double SpeedOf(int64_t sizeBytes, int64_t timeMs) {
    if (timeMs == 0) return 0.0;
    return static_cast<double>(sizeBytes) / (static_cast<double>(timeMs) / 1000.0);
}

double SpeedOf(const SpeedRunResult& run) {
    if (run.time_us <= 0) return SpeedOf(run.size_bytes, run.time_ms);
    return static_cast<double>(run.size_bytes) / (static_cast<double>(run.time_us) / 1000000.0);
}

}  // namespace veyra::speedtest
