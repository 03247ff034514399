/*
 * Reads an HTTP response piece by piece: first the status line from a stream, then the body
 * through a BodyDecoder. The constructor picks the body's framing once from the status and
 * headers, and Feed passes each received block to the matching branch. Body bytes go through Emit,
 * while chunk extensions and trailer lines go through CountFramingByte. Both add to m_total, which
 * never passes m_maxBody; the limit checks rely on that. Chunk parsing state lives in members, so
 * a block may end anywhere, even inside a chunk size.
 */
#include "util/http_us/HttpResponseParser.h"

#include <limits>
#include <sstream>

#include "text/AsciiText.h"

namespace veyra::util::http {

namespace {
boost::system::error_code ProtocolError() {
    return boost::system::errc::make_error_code(boost::system::errc::protocol_error);
}
boost::system::error_code TooLong() { return boost::system::errc::make_error_code(boost::system::errc::message_size); }

// Drops every space and tab, also those between words: "gzip, Chunked" becomes "gzip,chunked",
// ready for the constructor's suffix test.
std::string LowerTrimmed(const std::string& text) {
    std::string out;
    for (const char c : text)
        if (c != ' ' && c != '\t') out += ascii::Lower(c);
    return out;
}

// Gives -1 for a character that is no hex digit; FeedChunked then treats it as the end of the size
// or as an error.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

bool ReadHttpStatusLine(std::istream& in, uint16_t& status) {
    // The whole line is taken first, so that a malformed line never eats into the headers.
    std::string line;
    if (!std::getline(in, line)) return false;
    std::istringstream words(line);
    std::string version;
    // Searching backwards from position 0 can only match at the start of the word, so this is a
    // prefix test.
    if (!(words >> version) || version.rfind("HTTP/", 0) != 0) return false;
    std::string number;
    // Five digits at most keep the value within 99999, so the sum below cannot overflow before its
    // 16-bit range check.
    if (!(words >> number) || number.empty() || number.size() > 5) return false;
    unsigned long value = 0;
    for (const char c : number) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value > std::numeric_limits<uint16_t>::max()) return false;
    // Written only on success; after a false return the caller's status is unchanged.
    status = static_cast<uint16_t>(value);
    return true;
}

BodyDecoder::BodyDecoder(const HeaderMap& headers, uint16_t status, bool headRequest, size_t maxBodyBytes)
    : m_maxBody(maxBodyBytes) {
    // These responses end with their headers whatever those say: an answer to HEAD may state the
    // length of a body that is not sent. Being complete at once, the decoder ignores anything fed
    // to it.
    if (headRequest || (status >= 100 && status < 200) || status == 204 || status == 304) {
        m_framing = Framing::kNone;
        m_complete = true;
        return;
    }
    // Comes before Content-Length, which is not consulted when this header is present. Unless the
    // value ends in "chunked", m_framing keeps its initial kUntilClose and Complete() stays false.
    if (const auto te = headers.find("Transfer-Encoding"); te != headers.end()) {
        const std::string value = LowerTrimmed(te->second);
        if (value.size() >= 7 && value.compare(value.size() - 7, 7, "chunked") == 0) {
            m_framing = Framing::kChunked;
            return;
        }
        // Another transfer coding: the body runs to the end of the connection.
        return;
    }
    if (const auto cl = headers.find("Content-Length"); cl != headers.end()) {
        const std::string& text = cl->second;
        uint64_t value = 0;
        bool valid = !text.empty();
        for (const char c : text) {
            // Tested before the multiplication: with value at most (max - 9) / 10, value * 10 plus
            // any digit still fits in 64 bits.
            if (c < '0' || c > '9' || value > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
                valid = false;
                break;
            }
            value = value * 10 + static_cast<uint64_t>(c - '0');
        }
        if (!valid) {
            // The framing stays kUntilClose, but Feed returns this error before it looks at the
            // framing.
            m_headerError = ProtocolError();
            return;
        }
        m_framing = Framing::kContentLength;
        m_remaining = value;
        // With "Content-Length: 0" no byte will follow, so the body is complete without a call to
        // Feed.
        m_complete = value == 0;
    }
}

boost::system::error_code BodyDecoder::Emit(std::string_view bytes, std::string* out, size_t& decoded) {
    if (bytes.empty()) return {};
    // Subtracting cannot wrap because m_total never exceeds m_maxBody, whereas adding the two
    // sizes could. A block that does not fit is refused whole: nothing is appended or counted.
    if (bytes.size() > m_maxBody - m_total) return TooLong();
    m_total += bytes.size();
    decoded += bytes.size();
    if (out) out->append(bytes);
    return {};
}

boost::system::error_code BodyDecoder::CountFramingByte() {
    // These bytes use up the limit but are not added to decoded, as they are no part of the body.
    if (m_total >= m_maxBody) return TooLong();
    ++m_total;
    return {};
}

boost::system::error_code BodyDecoder::Feed(std::string_view data, std::string* out, size_t& decoded) {
    if (m_headerError) return m_headerError;
    if (m_complete) return {};
    switch (m_framing) {
        case Framing::kNone:
            return {};
        case Framing::kUntilClose:
            return Emit(data, out, decoded);
        case Framing::kContentLength: {
            const auto take = static_cast<size_t>(std::min<uint64_t>(m_remaining, data.size()));
            // Compares all that is still due, not just this block: with a limit of 100 and a
            // Content-Length of 150, the first call fails before any byte is stored.
            if (m_remaining > m_maxBody - m_total) return TooLong();
            if (auto error = Emit(data.substr(0, take), out, decoded)) return error;
            m_remaining -= take;
            m_complete = m_remaining == 0;
            return {};
        }
        case Framing::kChunked:
            return FeedChunked(data, out, decoded);
    }
    return {};
}

boost::system::error_code BodyDecoder::FeedChunked(std::string_view data, std::string* out, size_t& decoded) {
    size_t i = 0;
    // Every pass consumes at least one byte or returns an error, so the loop ends. Bytes after the
    // final empty line are left unread.
    while (i < data.size() && !m_complete) {
        const char c = data[i];
        switch (m_chunkState) {
            case ChunkState::kSize: {
                const int digit = HexValue(c);
                if (digit >= 0) {
                    // A further digit would shift set bits out of the top of the 64-bit size,
                    // turning a huge chunk into a small one.
                    if (m_remaining > (std::numeric_limits<uint64_t>::max() >> 4)) return ProtocolError();
                    // For "1A" the size goes from 0 to 1, then to 1 * 16 + 10 = 26. In kData the
                    // same field counts the bytes still due.
                    m_remaining = (m_remaining << 4) | static_cast<uint64_t>(digit);
                    m_sizeDigits = true;
                } else if (!m_sizeDigits) {
                    return ProtocolError();
                } else if (c == ';' || c == ' ' || c == '\t') {
                    m_chunkState = ChunkState::kSizeExtension;
                } else if (c == '\r') {
                    m_chunkState = ChunkState::kSizeLf;
                } else {
                    return ProtocolError();
                }
                ++i;
                break;
            }
            case ChunkState::kSizeExtension:
                // Extensions are skipped, but their bytes count against the body's limit.
                if (c == '\r')
                    m_chunkState = ChunkState::kSizeLf;
                else if (auto error = CountFramingByte())
                    return error;
                ++i;
                break;
            case ChunkState::kSizeLf:
                if (c != '\n') return ProtocolError();
                ++i;
                // Readies the next size line. m_remaining needs no reset, since kData is left only
                // when it has counted down to 0.
                m_sizeDigits = false;
                if (m_remaining == 0) {
                    m_chunkState = ChunkState::kTrailer;
                    m_trailerLineLength = 0;
                } else {
                    // Refuses a chunk by its announced size, before any of its data is taken.
                    if (m_remaining > m_maxBody - m_total) return TooLong();
                    m_chunkState = ChunkState::kData;
                }
                break;
            case ChunkState::kData: {
                const auto take = static_cast<size_t>(std::min<uint64_t>(m_remaining, data.size() - i));
                if (auto error = Emit(data.substr(i, take), out, decoded)) return error;
                m_remaining -= take;
                i += take;
                // A chunk cut off by the end of the block stays in kData and goes on with the next
                // call.
                if (m_remaining == 0) m_chunkState = ChunkState::kDataCr;
                break;
            }
            case ChunkState::kDataCr:
                if (c != '\r') return ProtocolError();
                m_chunkState = ChunkState::kDataLf;
                ++i;
                break;
            case ChunkState::kDataLf:
                if (c != '\n') return ProtocolError();
                m_chunkState = ChunkState::kSize;
                ++i;
                break;
            case ChunkState::kTrailer:
                // Trailer lines are skipped up to the empty line that ends the message.
                if (c == '\r') {
                    m_chunkState = ChunkState::kTrailerLf;
                } else if (++m_trailerLineLength > 64 * 1024) {
                    return TooLong();
                } else if (auto error = CountFramingByte()) {
                    return error;  // trailer lines, however many, count against the limit too
                }
                ++i;
                break;
            case ChunkState::kTrailerLf:
                if (c != '\n') return ProtocolError();
                ++i;
                // No characters since the last line end means the empty line, so "0\r\n\r\n"
                // completes a body without trailers.
                if (m_trailerLineLength == 0) {
                    m_complete = true;
                } else {
                    m_trailerLineLength = 0;
                    m_chunkState = ChunkState::kTrailer;
                }
                break;
        }
    }
    return {};
}

}  // namespace veyra::util::http
