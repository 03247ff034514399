#pragma once
// The text of the direction query and the reading of its answer.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/ip_us/IpAddr.h"

namespace veyra::cdq {

class DirectionCache;

constexpr std::size_t kCdqTransmitBufferSize = 2000;
constexpr std::size_t kCdqReceiveBufferSize = 100;

enum class CdqVerdict { eCloud, eDirect };

// What the query and the handling of its answer need of the data stream.
struct CdqQueryState {
    uint32_t streamId = 0;
    util::IP::IpAddr_t serverAddress;
    uint16_t serverPort = 0;
    std::string host;
    std::string path = "/";
    bool tls = false;
    bool cached = false;
    bool cachedDirect = false;
    uint64_t counter1 = 0;
    uint64_t counter2 = 0;
};

// "GET <path> HTTP/1.1", "Host: <host>", "X-Veyra-Direct: http|https[>c1<c2]", each ended by CR LF,
// then the empty line. The counters are added for a report (state marked cached).
std::string BuildCdqRequest(const CdqQueryState& state);

// The seconds of "Cache-Control: max-age=" in the answer's headers, read as atoi reads; 0 when
// the header is missing or lies after the headers.
int GetMaxAge(std::string_view response);

// Applies one answer: " 204 " direct, " 205 " cloud (a cloud answer to the report of a cache-direct
// stream removes that entry and makes the stream count as live), anything else cloud; stores the
// entry of a live answer for its max-age. Traces as the query does.
CdqVerdict HandleCdqResponse(CdqQueryState& state, std::string_view response, DirectionCache& cache);

}  // namespace veyra::cdq
