/*
 * Collects a bounded, masked text of one exchange and turns it into an entry for the HAR writer.
 * Head lines and other bytes are appended to a request or a response string until the limit is
 * reached, while the owner runs the public stopwatches around the phases of the connection.
 * MakeEntry comes last: it stops the watches, converts their times and enqueues the entry.
 * MarkStart has to run before it, or the entry's start time is zero.
 */
#include "veyra_us/proxy-comm_dsk/HarCapture.h"

#include <chrono>
#include <cstring>

#include "logging/TraceLog.h"
#include "text/AsciiText.h"
#include "util/har-utils_us/HarWriter.h"
#include "veyra_us/proxy-comm_dsk/AcceptorState.h"

namespace veyra::proxycomm {
namespace {

// Elapsed time is divided by a million and the rest cut off: 2,500,000 gives 2, and anything under
// 1,000,000 gives 0.
int32_t Milliseconds(const util::Stopwatch& watch) { return static_cast<int32_t>(watch.Elapsed() / 1000000); }

}  // namespace

HarCapture::HarCapture(bool enabled, std::size_t limitPerDirection) : m_enabled(enabled), m_limit(limitPerDirection) {}

void HarCapture::MarkStart() {
    if (!m_enabled) return;
    m_startMs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

void HarCapture::HeadLine(std::string& to, std::string_view line) {
    if (!m_enabled || to.size() >= m_limit) return;
    std::string masked = MaskCredentialHeaders(line);
    masked += "\r\n";
    // Masking comes before the cut, so the masking sees the whole line even when only part is
    // stored. With 95 bytes held and a limit of 100, "Host: a" and its line end make 9 bytes, of
    // which 5 are added.
    to.append(masked, 0, std::min(masked.size(), m_limit - to.size()));
}

void HarCapture::Bytes(std::string& to, const char* data, std::size_t length) {
    if (!m_enabled || to.size() >= m_limit) return;
    const void* nul = std::memchr(data, '\0', length);
    // Binary content is cut at its first NUL: with one at index 4, a range of 10 bytes adds 4. The
    // next range is recorded again.
    if (nul) length = static_cast<std::size_t>(static_cast<const char*>(nul) - data);
    to.append(data, std::min(length, m_limit - to.size()));
}

void HarCapture::MakeEntry(const std::string& tag, const std::shared_ptr<util::har::Writer>& writer) {
    if (!m_enabled || !writer) return;
    if (m_request.empty() || m_response.empty()) {
        VEYRA_TRACE(logging::eLogInfo, "%s %s is empty, unable to create HAR entry", tag.c_str(),
                    m_request.empty() ? "request" : "response");
        return;
    }
    // Path-only GETs (a direct bridge's rewritten requests) are not recorded.
    if (ascii::StartsWithNoCase(m_request, "GET") && !ascii::StartsWithNoCase(m_request, "GET http://")) return;
    for (auto* watch : {&connectWatch, &sslWatch, &sendWatch, &waitWatch, &receiveWatch}) watch->Stop();
    util::har::Timings timings;
    timings.connect = Milliseconds(connectWatch);
    timings.send = static_cast<uint32_t>(Milliseconds(sendWatch));
    timings.wait = static_cast<uint32_t>(Milliseconds(waitWatch));
    timings.receive = static_cast<uint32_t>(Milliseconds(receiveWatch));
    // A time of zero leaves the field at its default, so a connection without TLS is not given a
    // measured time.
    if (Milliseconds(sslWatch) > 0) timings.ssl = Milliseconds(sslWatch);
    const std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds> started{
        std::chrono::milliseconds(m_startMs)};
    // Nothing here clears the two sides, so a second call that passes the checks enqueues a second
    // entry.
    writer->Enqueue(std::make_shared<util::har::HARWriterItem>(started, m_request, m_response, timings));
}

}  // namespace veyra::proxycomm
