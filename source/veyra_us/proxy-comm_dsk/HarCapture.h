#pragma once
// What one bridge records for the HAR file: the bytes it sent upstream and what came back, with
// the values of credential headers (session header, Authorization, Proxy-Authorization, Cookie,
// Set-Cookie) masked as the logs mask them, at most a bounded number of bytes per direction, and
// the connection's timings.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/clock_us/Ticker.h"

namespace veyra::util::har {
class Writer;
}

namespace veyra::proxycomm {

class HarCapture {
public:
    // Disabled captures copy nothing; the stopwatches run in every case.
    HarCapture(bool enabled, std::size_t limitPerDirection);

    // The start of the exchange (system clock).
    void MarkStart();
    // One head line without its line end, masked when it carries credentials.
    void RequestHeadLine(std::string_view line) { HeadLine(m_request, line); }
    void ResponseHeadLine(std::string_view line) { HeadLine(m_response, line); }
    // Other bytes, each range up to its first NUL byte.
    void RequestBytes(const char* data, std::size_t length) { Bytes(m_request, data, length); }
    void ResponseBytes(const char* data, std::size_t length) { Bytes(m_response, data, length); }

    const std::string& Response() const { return m_response; }

    // Hands one entry to the writer when there is one; logs with the tag when a side is empty.
    void MakeEntry(const std::string& tag, const std::shared_ptr<util::har::Writer>& writer);

    util::Stopwatch connectWatch, sslWatch, sendWatch, waitWatch, receiveWatch;

private:
    void HeadLine(std::string& to, std::string_view line);
    void Bytes(std::string& to, const char* data, std::size_t length);

    bool m_enabled;
    std::size_t m_limit;
    uint64_t m_startMs = 0;
    std::string m_request;
    std::string m_response;
};

}  // namespace veyra::proxycomm
