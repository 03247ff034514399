/*
 * Finds out which host a new stream wants from the bytes of its first segment.
 * ExtractRequestedHost tries the TLS grammar first and falls back to a plain HTTP scan, then
 * passes the result through the validators. These matter because host and path come from the
 * client and are later written into a query's own request text, where a stray space or line break
 * would change its meaning.
 */
#include "veyra_us/cdq/HostExtraction.h"

#include <vector>

#include "logging/TraceLog.h"
#include "text/AsciiText.h"
#include "veyra_us/cdq/SNIGrammar.h"

namespace veyra::cdq {

namespace {
constexpr std::string_view kCrLf = "\r\n";
// The leading CR LF ties the match to the start of a line, so "X-Host:" does not match; the end of
// the request line serves for the first header. The match is case-sensitive.
constexpr std::string_view kHostHeader = "\r\nHost:";

}  // namespace

HttpScanResult ScanHttpRequest(std::string_view text, std::string& host, std::string& path) {
    host.clear();
    auto headersEnd = text.find("\r\n\r\n");
    if (headersEnd == std::string_view::npos) headersEnd = text.size();
    const auto lineEnd = text.find(kCrLf);
    if (lineEnd == std::string_view::npos) return HttpScanResult::eNoRequestLine;
    const std::string_view requestLine = text.substr(0, lineEnd);
    std::string_view fields[3];
    std::size_t count = 0;
    std::size_t start = 0;
    // Splits at every single space and keeps counting past three without storing. A doubled space
    // makes an empty field, so "GET  / HTTP/1.1" counts four and is refused.
    while (true) {
        const auto space = requestLine.find(' ', start);
        const auto field =
            requestLine.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
        if (count < 3) fields[count] = field;
        ++count;
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    if (count != 3) return HttpScanResult::eInvalidRequest;
    // Stored before the Host search, so the path survives the results that find no host.
    path.assign(fields[1]);
    const auto hostAt = text.find(kHostHeader);
    // A match past the blank line belongs to the body and does not count.
    if (hostAt == std::string_view::npos || hostAt >= headersEnd) return HttpScanResult::eNoHostHeader;
    const auto valueAt = hostAt + kHostHeader.size();
    const auto valueEnd = text.find(kCrLf, valueAt);
    // Without the line end the segment may have stopped inside the name, and a shortened host
    // would be wrong.
    if (valueEnd == std::string_view::npos) return HttpScanResult::eHostWithoutEol;
    host.assign(ascii::Trim(text.substr(valueAt, valueEnd - valueAt)));
    return HttpScanResult::eHost;
}

// Colon and brackets allow forms such as "[::1]:8080". This checks characters, not structure, so
// "..." passes too.
bool IsValidHostName(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_' || c == ':' || c == '[' || c == ']';
        if (!ok) return false;
    }
    return true;
}

bool IsValidRequestPath(std::string_view path) {
    if (path.empty()) return false;
    for (const char c : path) {
        // The cast makes bytes from 0x80 up compare as 128 to 255 whether or not char is signed.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F) return false;
    }
    return true;
}

bool ExtractRequestedHost(uint32_t streamId, const uint8_t* payload, std::size_t size, RequestedHost& out) {
    out = RequestedHost{};
    std::string serverName;
    SNIGrammar grammar;
    // A ClientHello that parses but carries no server name also lands here: the host stays empty,
    // the HTTP scan is skipped and the result is false. The path stays "/", as the real one is
    // encrypted.
    if (grammar.Parse(payload, size, serverName)) {
        out.tls = true;
        out.host = std::move(serverName);
    } else {
        // A null payload becomes an empty text, which ends as a missing request line.
        const std::string_view text(reinterpret_cast<const char*>(payload), payload ? size : 0);
        switch (ScanHttpRequest(text, out.host, out.path)) {
            case HttpScanResult::eHost:
                break;
            case HttpScanResult::eNoRequestLine:
                VEYRA_TRACE(logging::eLogInfo, "Stream %u had no http request line", streamId);
                break;
            case HttpScanResult::eInvalidRequest:
                VEYRA_TRACE(logging::eLogInfo, "Stream %u did not start with a valid http request", streamId);
                break;
            case HttpScanResult::eNoHostHeader:
                VEYRA_TRACE(logging::eLogInfo, "Stream %u had no Host header or SNI extension", streamId);
                break;
            case HttpScanResult::eHostWithoutEol:
                VEYRA_TRACE(logging::eLogInfo, "Stream %u had a Host header but didn't have an end-of-line", streamId);
                break;
        }
        // The path can be empty even with three fields: "GET  HTTP/1.1" has nothing between its
        // two spaces. A bad path drops the host as well, so no query is built from that request.
        if (!IsValidRequestPath(out.path)) {
            // The path goes into the query's request line: nothing that could end or split it.
            VEYRA_TRACE(logging::eLogInfo, "Stream %u did not start with a valid http request", streamId);
            out.path = "/";
            out.host.clear();
        }
    }
    // Applies to names from both sources, TLS and HTTP.
    if (!out.host.empty() && !IsValidHostName(out.host)) out.host.clear();
    if (out.host.empty()) {
        VEYRA_TRACE(logging::eLogInfo, "Couldn't parse out a host on stream %u", streamId);
        return false;
    }
    VEYRA_TRACE(logging::eLogInfo, "Stream %u requesting host %s", streamId, out.host.c_str());
    return true;
}

}  // namespace veyra::cdq
