#pragma once
// The local proxy's request buffer: the first request of a client connection, read until its
// header is complete, then shared with the bridge that takes the connection over.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/http_us/HttpTypes.h"

namespace veyra::proxycomm {

class NetBuf {
public:
    static constexpr uint32_t kCapacity = 8192;

    // Content zeroed, then Reset.
    NetBuf();

    // Length and header end 0, no cached answer, method GET; the bytes stay as they are.
    void Reset();

    std::pair<const char*, uint32_t> GetData() const { return {m_data, m_length}; }
    // Where the next read lands and how much it may take.
    std::pair<char*, uint32_t> GetFreeSpace() { return {m_data + m_length, kCapacity - m_length}; }
    // Counts n bytes just read into the free space (clamped to the capacity, "Buffer overflow")
    // and writes a NUL behind the content.
    void AddLengthAndZeroTerminate(uint32_t n);
    // Replaces the content with length bytes (clamped to the capacity). The bytes are copied by
    // length: a NUL among them is kept with everything behind it.
    void Load(const char* text, uint32_t length);

    // True once the content (as text up to its first NUL) holds "\r\n\r\n".
    bool HasCompleteHeader();
    // The header without its closing "\r\n\r\n" (after HasCompleteHeader answered true).
    std::pair<const char*, uint32_t> GetHeader() const { return {m_data, m_headerEnd}; }
    // Everything from the closing "\r\n\r\n" (included) to the end of the content.
    std::pair<const char*, uint32_t> GetAfterHeader() const { return {m_data + m_headerEnd, m_length - m_headerEnd}; }

    // Empty while the first line is not complete; yes for a known method with an "HTTP" version.
    // The answer is cached.
    std::optional<bool> IsHttpRequest();
    bool IsConnectRequest();
    // A GET for the agent's PAC script: "/proxy..." ending in "/veyra-proxy.pac" (or with a query).
    bool IsPacRequest() const;

    util::HttpMethod Method() const { return m_method; }

    // Whole-text, case-insensitive; throws std::runtime_error for any other text.
    static util::HttpMethod StringToHttpMethod(const std::string& text);

private:
    struct RequestLine {
        std::string method, target, version;
    };
    RequestLine ReadRequestLine() const;
    std::string_view Text() const;

    char m_data[kCapacity + 1];
    uint32_t m_length = 0;
    uint32_t m_headerEnd = 0;
    util::HttpMethod m_method = util::HttpMethod::GET;
    std::optional<bool> m_isHttp;
};

}  // namespace veyra::proxycomm
