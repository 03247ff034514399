/*
 * Follows one direction of an HTTP/1 connection and tells a visitor which bytes are head lines and
 * which are to be passed on as they are. Scan runs the current mode; HeadLine checks and remembers
 * what matters for framing, EndHead picks the mode for the body, and ScanChunked finds a chunked
 * body's end. The scanners of both directions share a list of pending requests, because a
 * response's framing depends on its request. Input that cannot be framed is no longer interpreted
 * but still passed on.
 */
#include "veyra_us/proxy-comm_dsk/HttpStreamScanner.h"

#include <algorithm>
#include <cstring>

#include "text/AsciiText.h"

namespace veyra::proxycomm {
namespace {

bool IsTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the terminating NUL of its string, so a NUL character has to be excluded
    // explicitly.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar); }

// "HTTP/" digit "." digit
bool IsVersion(std::string_view text) {
    // The size is tested first, which keeps the fixed positions that follow within the text.
    return text.size() == 8 && text.substr(0, 5) == "HTTP/" && text[5] >= '0' && text[5] <= '9' && text[6] == '.' &&
           text[7] >= '0' && text[7] <= '9';
}

// The last element of a comma-separated list.
std::string_view LastListElement(std::string_view value) {
    // "gzip, chunked" gives "chunked"; a value without a comma is its own last element.
    const auto comma = value.rfind(',');
    return ascii::Trim(comma == std::string_view::npos ? value : value.substr(comma + 1), ascii::kBlank);
}

// Returns -1 for anything that is not a hex digit, which ScanChunked takes as the end of the size.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = ascii::Lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

HttpStreamScanner::HttpStreamScanner(Side side, std::shared_ptr<PendingRequests> pending)
    : m_side(side), m_pending(std::move(pending)) {}

// Returns how many bytes were consumed. That is less than length only when a head line is still
// incomplete; the caller must offer the rest again with more data behind it. Offsets given to the
// visitor count from this call's data.
uint32_t HttpStreamScanner::Scan(const char* data, uint32_t length, HttpScanVisitor& visitor) {
    uint32_t at = 0;
    while (at < length) {
        switch (m_mode) {
            case Mode::eOpaque:
                visitor.OnBytes(at, length - at);
                return length;
            case Mode::eFixedBody: {
                // The minimum is taken in 64 bits, since a body can be longer than 32 bits can
                // count; the result never exceeds length and so fits the cast.
                const auto n = static_cast<uint32_t>(std::min<uint64_t>(m_remaining, length - at));
                visitor.OnBytes(at, n);
                at += n;
                m_remaining -= n;
                if (m_remaining == 0) m_mode = Mode::eHead;
                break;
            }
            case Mode::eChunked: {
                const uint32_t n = ScanChunked(data + at, length - at);
                visitor.OnBytes(at, n);
                at += n;
                break;
            }
            case Mode::eHead: {
                const void* lf = std::memchr(data + at, '\n', length - at);
                if (!lf) return at;  // an incomplete line: offered again with what follows
                const auto end = static_cast<uint32_t>(static_cast<const char*>(lf) - data) + 1;
                // The length covers the line end, the text does not: "Host: a" with CRLF has
                // length 9 and a text of 7 characters once the CR is removed.
                HttpLine line{at, end - at, std::string_view(data + at, end - at - 1)};
                if (!line.text.empty() && line.text.back() == '\r') line.text.remove_suffix(1);
                HeadLine(line, visitor);
                at = end;
                if (m_mode == Mode::eOpaque && at < length) {
                    visitor.OnBytes(at, length - at);
                    return length;
                }
                break;
            }
        }
    }
    return at;
}

void HttpStreamScanner::HeadLine(const HttpLine& line, HttpScanVisitor& visitor) {
    if (!m_startSeen) {
        if (line.text.empty()) {  // blank lines between messages are passed on
            visitor.OnBytes(line.offset, line.length);
            return;
        }
        bool valid = false;
        const auto first = line.text.find(' ');
        if (m_side == Side::eRequest) {
            const auto last = line.text.rfind(' ');
            if (first != std::string_view::npos && last > first) {
                const auto method = line.text.substr(0, first);
                const auto target = line.text.substr(first + 1, last - first - 1);
                // Spaces within the target are refused, so exactly two spaces may occur in a
                // request line.
                valid = IsToken(method) && !target.empty() && target.find(' ') == std::string_view::npos &&
                        IsVersion(line.text.substr(last + 1));
                if (valid) {
                    // Only noted here; the kind enters the shared list when the head is complete.
                    m_requestKind = method == "CONNECT" ? PendingRequests::eConnect
                                    : method == "HEAD"  ? PendingRequests::eHead
                                                        : PendingRequests::eOrdinary;
                }
            }
        } else if (first == 8 && IsVersion(line.text.substr(0, 8)) && line.text.size() >= 12) {
            // In "HTTP/1.1 200 OK" the code is at positions 9 to 11. The line may end there or go
            // on with a space, so "HTTP/1.1 2000" is refused.
            const auto code = line.text.substr(9, 3);
            valid = std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                    (line.text.size() == 12 || line.text[12] == ' ');
            if (valid) m_status = static_cast<unsigned>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
            valid = valid && m_status >= 100 && m_status <= 599;
        }
        if (!valid) {
            GiveUp();
            visitor.OnBytes(line.offset, line.length);
            return;
        }
        m_startSeen = true;
        // Framing facts belong to one message; a leftover value would misframe the next one on the
        // same connection.
        m_chunked = m_otherCoding = m_upgrade = m_badLength = m_hasLength = false;
        m_contentLength = 0;
        visitor.OnStartLine(line);
        return;
    }
    if (line.text.empty()) {
        // The visitor hears of the end of the head before EndHead changes the mode or the pending
        // list.
        visitor.OnHeadEnd(line);
        EndHead();
        return;
    }
    const auto colon = line.text.find(':');
    if (colon == std::string_view::npos || !IsToken(line.text.substr(0, colon))) {
        // A folded or malformed header line: nothing behind it is framed any more.
        GiveUp();
        visitor.OnBytes(line.offset, line.length);
        return;
    }
    const auto name = line.text.substr(0, colon);
    const auto value = ascii::Trim(line.text.substr(colon + 1), ascii::kBlank);
    if (ascii::EqualsNoCase(name, "Content-Length")) {
        uint64_t parsed = 0;
        // Eighteen digits stay below 10 to the power 18, so the sum cannot overflow 64 bits.
        bool digits = !value.empty() && value.size() <= 18;
        for (char c : value) {
            if (c < '0' || c > '9') digits = false;
            if (digits) parsed = parsed * 10 + static_cast<uint64_t>(c - '0');
        }
        // A repeated equal length is accepted. A differing or malformed one marks the whole head,
        // and a later good value does not undo that.
        if (!digits || (m_hasLength && parsed != m_contentLength)) m_badLength = true;
        m_hasLength = true;
        m_contentLength = parsed;
    } else if (ascii::EqualsNoCase(name, "Transfer-Encoding")) {
        // Only a final "chunked" delimits the body. With several such headers the last one
        // decides, hence both flags are set each time.
        if (ascii::EqualsNoCase(LastListElement(value), "chunked")) {
            m_chunked = true;
            m_otherCoding = false;
        } else {
            m_chunked = false;
            m_otherCoding = true;
        }
    } else if (ascii::EqualsNoCase(name, "Upgrade")) {
        m_upgrade = true;
    }
    // The framing already took this header into account, so a line the visitor holds back still
    // counts.
    visitor.OnHeaderLine(line, name, value);
}

void HttpStreamScanner::EndHead() {
    ++m_heads;
    m_startSeen = false;
    m_chunk = Chunk::eSize;
    m_sizeDigits = 0;
    // The field serves fixed bodies and chunk sizes alike, and sizes are built up digit by digit
    // from zero.
    m_remaining = 0;
    const auto framed = [this] {
        // Chunking is tested first and so outranks any Content-Length, even a bad one.
        if (m_chunked) return Mode::eChunked;
        if (m_otherCoding || m_badLength) return Mode::eOpaque;
        if (m_hasLength && m_contentLength > 0) {
            m_remaining = m_contentLength;
            return Mode::eFixedBody;
        }
        return Mode::eHead;
    };
    if (m_side == Side::eRequest) {
        if (m_pending) {
            // A full list would lose the pairing of requests and responses, so framing ends here
            // and the list stays bounded.
            if (m_pending->kinds.size() >= PendingRequests::kMaxPending) {
                GiveUp();
                return;
            }
            m_pending->kinds.push_back(m_requestKind);
        }
        if (m_requestKind == PendingRequests::eConnect || m_upgrade) {
            m_mode = Mode::eOpaque;
            return;
        }
        m_mode = framed();
        return;
    }
    PendingRequests::Kind kind = PendingRequests::eOrdinary;
    // Read without removal, because an interim answer must leave the entry for the final one:
    // after a 100, the 200 still finds its request. A response with no pending request counts as
    // ordinary.
    if (m_pending && !m_pending->kinds.empty()) kind = m_pending->kinds.front();
    if (m_status == 101) {
        m_mode = Mode::eOpaque;
        return;
    }
    if (m_status < 200) {  // an interim answer: the final one follows
        m_mode = Mode::eHead;
        return;
    }
    if (m_pending && !m_pending->kinds.empty()) m_pending->kinds.pop_front();
    // A CONNECT turns into a tunnel only when it succeeds; a refusal such as 407 has a normally
    // framed body. An answer to HEAD may state a length yet carries no body.
    if (kind == PendingRequests::eConnect && m_status < 300) {
        m_mode = Mode::eOpaque;
    } else if (kind == PendingRequests::eHead || m_status == 204 || m_status == 304) {
        m_mode = Mode::eHead;
    } else {
        m_mode = framed();
        // Without a length or chunking a response runs until the connection closes.
        if (m_mode == Mode::eHead && !m_hasLength) m_mode = Mode::eOpaque;
    }
}

// Walks the chunks only to find where the body ends; sizes, data and trailers are all passed on by
// Scan. The state is kept in members, so a call may end at any byte. For "5", "hello", "0" and a
// blank line, each with CRLF, it consumes 15 bytes and goes back to head mode, leaving what
// follows to Scan.
uint32_t HttpStreamScanner::ScanChunked(const char* data, uint32_t length) {
    uint32_t at = 0;
    while (at < length && m_mode == Mode::eChunked) {
        const char c = data[at];
        switch (m_chunk) {
            case Chunk::eSize: {
                const int digit = HexValue(c);
                if (digit >= 0) {
                    // Fifteen hex digits make at most 60 bits, so the size cannot overflow.
                    // Leading zeros count too.
                    if (++m_sizeDigits > 15) {
                        GiveUp();
                        return length;
                    }
                    // "1a" gives 1 and then 1 * 16 + 10 = 26.
                    m_remaining = m_remaining * 16 + static_cast<uint64_t>(digit);
                } else if (m_sizeDigits > 0 && (c == ';' || c == ' ' || c == '\t')) {
                    m_chunk = Chunk::eExtension;
                } else if (m_sizeDigits > 0 && c == '\r') {
                    m_chunk = Chunk::eSizeLf;
                } else if (m_sizeDigits > 0 && c == '\n') {
                    // A size of zero marks the last chunk, after which trailers follow instead of
                    // data.
                    m_chunk = m_remaining ? Chunk::eData : Chunk::eTrailerStart;
                } else {
                    GiveUp();
                    return length;
                }
                ++at;
                break;
            }
            case Chunk::eExtension:
                // Extensions are skipped unread up to the line feed.
                if (c == '\n') m_chunk = m_remaining ? Chunk::eData : Chunk::eTrailerStart;
                ++at;
                break;
            case Chunk::eSizeLf:
                if (c != '\n') {
                    GiveUp();
                    return length;
                }
                m_chunk = m_remaining ? Chunk::eData : Chunk::eTrailerStart;
                ++at;
                break;
            case Chunk::eData: {
                const auto n = static_cast<uint32_t>(std::min<uint64_t>(m_remaining, length - at));
                at += n;
                m_remaining -= n;
                if (m_remaining == 0) m_chunk = Chunk::eDataCr;
                break;
            }
            case Chunk::eDataCr:
                if (c == '\r') {
                    m_chunk = Chunk::eDataLf;
                } else if (c == '\n') {
                    m_chunk = Chunk::eSize;
                    // Without this reset the digits of earlier chunks would count toward the
                    // limit, and an empty size line would pass. The remaining size is already zero
                    // here.
                    m_sizeDigits = 0;
                } else {
                    GiveUp();
                    return length;
                }
                ++at;
                break;
            case Chunk::eDataLf:
                if (c != '\n') {
                    GiveUp();
                    return length;
                }
                m_chunk = Chunk::eSize;
                m_sizeDigits = 0;
                ++at;
                break;
            // At the start of a trailer line: an empty line ends the body, any other is skipped to
            // its line feed and brings the scan back here.
            case Chunk::eTrailerStart:
                if (c == '\r') {
                    m_chunk = Chunk::eTrailerLf;
                } else if (c == '\n') {
                    m_mode = Mode::eHead;
                } else {
                    m_chunk = Chunk::eTrailerLine;
                }
                ++at;
                break;
            case Chunk::eTrailerLine:
                if (c == '\n') m_chunk = Chunk::eTrailerStart;
                ++at;
                break;
            case Chunk::eTrailerLf:
                if (c != '\n') {
                    GiveUp();
                    return length;
                }
                m_mode = Mode::eHead;
                ++at;
                break;
        }
    }
    return at;
}

}  // namespace veyra::proxycomm
