#pragma once
// Follows the HTTP/1.x messages of one direction of a proxied connection, buffer by buffer, and
// tells where each message head starts and ends. Bodies (fixed length or chunked) and whatever
// follows a CONNECT, an upgrade or a message it cannot frame are passed over as bytes: the bridges
// rewrite heads only, never a body or tunnelled bytes that happen to look like a head.

#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>

namespace veyra::proxycomm {

// One line of a head within the scanned bytes: offset and length include the line end.
struct HttpLine {
    uint32_t offset = 0;
    uint32_t length = 0;
    std::string_view text;  // without the line end
};

class HttpScanVisitor {
public:
    virtual ~HttpScanVisitor() = default;
    // The request or status line of a new head.
    virtual void OnStartLine(const HttpLine&) {}
    virtual void OnHeaderLine(const HttpLine&, std::string_view /*name*/, std::string_view /*value*/) {}
    // The blank line that ends the head.
    virtual void OnHeadEnd(const HttpLine&) {}
    // Bytes that are not head lines: bodies, tunnelled bytes, bytes that could not be framed.
    virtual void OnBytes(uint32_t /*offset*/, uint32_t /*length*/) {}
};

// What the request side tells the response side about each request head it saw, in order.
struct PendingRequests {
    enum Kind : uint8_t { eOrdinary, eHead, eConnect };
    static constexpr std::size_t kMaxPending = 4096;
    std::deque<Kind> kinds;
};

class HttpStreamScanner {
public:
    enum class Side { eRequest, eResponse };
    enum class Mode { eHead, eFixedBody, eChunked, eOpaque };

    HttpStreamScanner(Side side, std::shared_ptr<PendingRequests> pending);

    // Scans bytes that follow everything scanned before. Returns how many were taken; the rest
    // (an incomplete head line at the end) must be offered again, with more bytes behind it.
    uint32_t Scan(const char* data, uint32_t length, HttpScanVisitor& visitor);

    // Inside a head: its start line has been seen but not its blank line.
    bool InHead() const { return m_mode == Mode::eHead && m_startSeen; }
    Mode CurrentMode() const { return m_mode; }
    // Body bytes still to come in eFixedBody.
    uint64_t Remaining() const { return m_remaining; }

private:
    void HeadLine(const HttpLine& line, HttpScanVisitor& visitor);
    void EndHead();
    void GiveUp() { m_mode = Mode::eOpaque; }
    uint32_t ScanChunked(const char* data, uint32_t length);

    Side m_side;
    std::shared_ptr<PendingRequests> m_pending;
    Mode m_mode = Mode::eHead;
    uint64_t m_heads = 0;

    // The head being read.
    bool m_startSeen = false;
    bool m_chunked = false;
    bool m_otherCoding = false;
    bool m_upgrade = false;
    bool m_badLength = false;
    bool m_hasLength = false;
    uint64_t m_contentLength = 0;
    PendingRequests::Kind m_requestKind = PendingRequests::eOrdinary;
    unsigned m_status = 0;

    // The body being passed over.
    uint64_t m_remaining = 0;
    enum class Chunk { eSize, eExtension, eSizeLf, eData, eDataCr, eDataLf, eTrailerStart, eTrailerLine, eTrailerLf };
    Chunk m_chunk = Chunk::eSize;
    unsigned m_sizeDigits = 0;
};

}  // namespace veyra::proxycomm
