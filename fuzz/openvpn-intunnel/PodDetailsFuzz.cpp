// The pod details document from the pod host: never crashes; a rejected document leaves the
// record as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "veyra_us/openvpn-comm/in-tunnel/PodDetails.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    veyra::RTStatsComponent::PodStats stats;
    stats.status = "\x01untouched";
    if (veyra::openvpn::ReadPodDetails(body, stats) && stats.status != "\x01untouched") std::abort();
    return 0;
}
