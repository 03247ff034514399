/*
 * Writes the direction query as a small HTTP GET and turns its answer into a verdict, keeping the
 * cache in step. The query state drives both ends: its cached flag adds the counters to the
 * request and later decides whether the answer may be stored. HandleCdqResponse changes that flag
 * when a cloud answer overturns a cached direct one, so the state must be the one the request was
 * built from.
 */
#include "veyra_us/cdq/CdqProtocol.h"

#include <cstdlib>

#include "logging/TraceLog.h"
#include "veyra_us/cdq/DirectionCache.h"

namespace veyra::cdq {

std::string BuildCdqRequest(const CdqQueryState& state) {
    std::string token = state.tls ? "https" : "http";
    // A cached https stream with counters 10 and 20 sends "https>10<20"; a live query sends just
    // "https".
    if (state.cached) token += ">" + std::to_string(state.counter1) + "<" + std::to_string(state.counter2);
    return "GET " + state.path + " HTTP/1.1\r\nHost: " + state.host + "\r\nX-Veyra-Direct: " + token + "\r\n\r\n";
}

int GetMaxAge(std::string_view response) {
    auto headersEnd = response.find("\r\n\r\n");
    // An answer without the blank line, such as one cut short by the receive buffer, is treated as
    // all headers.
    if (headersEnd == std::string_view::npos) headersEnd = response.size();
    // The match is exact in case and spacing; any other form yields 0, which keeps the answer out
    // of the cache.
    const auto at = response.find("Cache-Control: max-age=");
    if (at == std::string_view::npos || at >= headersEnd) return 0;
    const auto equals = response.find('=', at);
    if (equals == std::string_view::npos || equals >= headersEnd) return 0;
    // atoi over a bounded copy: the answer is not NUL-terminated.
    const std::string value(response.substr(equals + 1, 32));
    // atoi stops at the first non-digit, so "60\r\nServer" gives 60.
    return std::atoi(value.c_str());
}

CdqVerdict HandleCdqResponse(CdqQueryState& state, std::string_view response, DirectionCache& cache) {
    const auto lineEnd = response.find("\r\n");
    const std::string_view statusLine = response.substr(0, lineEnd);
    const int maxAge = GetMaxAge(response);
    if (statusLine.find(" 204 ") != std::string_view::npos) {
        VEYRA_TRACE(logging::eLogInfo, "\"Go Direct\" response for stream %u", state.streamId);
        // The test for a positive age also keeps a negative number from turning into a huge TTL in
        // the unsigned cast. An answer to a report does not renew the entry.
        if (!state.cached && maxAge > 0 &&
            cache.Insert(state.host, state.serverAddress, static_cast<uint32_t>(maxAge), true)) {
            VEYRA_TRACE(logging::eLogInfo,
                        "Inserting ViDodado Cache Entry for %s, TTL %u seconds, %u entries in chache",
                        state.host.c_str(), static_cast<unsigned>(maxAge), static_cast<unsigned>(cache.Size()));
        }
        return CdqVerdict::eDirect;
    }
    if (statusLine.find(" 205 ") != std::string_view::npos) {
        VEYRA_TRACE(logging::eLogInfo, "\"Go Cloud\" response for stream %u", state.streamId);
        if (state.cached) {
            // The report of a stream that was already cached as cloud only confirms the entry,
            // which keeps its old expiry.
            if (!state.cachedDirect) return CdqVerdict::eCloud;
            // Insert refuses to replace an unexpired entry, so the direct one has to go before the
            // cloud one can be stored below.
            cache.Remove(state.host, state.serverAddress);
            state.cached = false;
        }
        if (maxAge > 0 && cache.Insert(state.host, state.serverAddress, static_cast<uint32_t>(maxAge), false)) {
            VEYRA_TRACE(logging::eLogInfo, "Inserting GoCloud Cache Entry for %s, TTL %u seconds, %u entries in chache",
                        state.host.c_str(), static_cast<unsigned>(maxAge), static_cast<unsigned>(cache.Size()));
        }
        return CdqVerdict::eCloud;
    }
    VEYRA_TRACE(logging::eLogInfo, "Cloud policy not recognizing X-Veyra-Direct header");
    return CdqVerdict::eCloud;
}

}  // namespace veyra::cdq
