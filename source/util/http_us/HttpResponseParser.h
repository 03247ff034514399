#pragma once
// Reading an HTTP/1.1 response as it arrives: the status line and the framing of the body
// (chunked, Content-Length or up to the end of the connection), with a size limit.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "util/http_us/HttpTypes.h"

namespace veyra::util::http {

// Reads the first white-space-delimited word, which must begin with "HTTP/", then the status as
// an unsigned 16-bit decimal number, and skips the rest of the line through its '\n'. False when
// the word is missing or is not an HTTP version, or the status is not a number.
bool ReadHttpStatusLine(std::istream& in, uint16_t& status);

class BodyDecoder {
public:
    enum class Framing { kNone, kContentLength, kChunked, kUntilClose };

    // The framing follows the response headers: no body for HEAD, 1xx, 204 and 304; chunked
    // when Transfer-Encoding ends in "chunked"; else Content-Length; else up to the close.
    BodyDecoder(const HeaderMap& headers, uint16_t status, bool headRequest, size_t maxBodyBytes);

    // Takes received bytes and appends the body bytes they carry to out (when not null); adds
    // their number to decoded. Returns a protocol error for broken chunk framing or an invalid
    // Content-Length, and "message too long" once the body would pass the limit (chunk extensions
    // and trailer lines count against it as well). Bytes after a complete body are ignored.
    [[nodiscard]] boost::system::error_code Feed(std::string_view data, std::string* out, size_t& decoded);

    bool Complete() const noexcept { return m_complete; }
    Framing GetFraming() const noexcept { return m_framing; }
    // Error of the headers themselves (an unreadable Content-Length), found at construction.
    const boost::system::error_code& HeaderError() const noexcept { return m_headerError; }

private:
    enum class ChunkState { kSize, kSizeExtension, kSizeLf, kData, kDataCr, kDataLf, kTrailer, kTrailerLf };
    boost::system::error_code Emit(std::string_view bytes, std::string* out, size_t& decoded);
    // One byte of chunk extensions or trailer lines, counted against the body limit.
    boost::system::error_code CountFramingByte();
    boost::system::error_code FeedChunked(std::string_view data, std::string* out, size_t& decoded);

    Framing m_framing = Framing::kUntilClose;
    size_t m_maxBody;
    size_t m_total = 0;
    uint64_t m_remaining = 0;
    bool m_complete = false;
    boost::system::error_code m_headerError;
    ChunkState m_chunkState = ChunkState::kSize;
    bool m_sizeDigits = false;
    size_t m_trailerLineLength = 0;
};

}  // namespace veyra::util::http
