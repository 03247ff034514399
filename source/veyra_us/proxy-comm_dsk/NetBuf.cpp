/*
 * Holds the first bytes of a client connection in a fixed buffer and answers questions about the
 * request in them. A reader fills the free space, counts the bytes with AddLengthAndZeroTerminate
 * and then asks IsHttpRequest and HasCompleteHeader, which keep what they find in members until
 * Reset. These questions look at the text up to the first NUL, while the length also counts binary
 * bytes behind it.
 */
#include "veyra_us/proxy-comm_dsk/NetBuf.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include "logging/TraceLog.h"
#include "text/AsciiText.h"

namespace veyra::proxycomm {
namespace {

constexpr std::array<std::pair<std::string_view, util::HttpMethod>, 9> kMethods{{
    {"GET", util::HttpMethod::GET},
    {"HEAD", util::HttpMethod::HEAD},
    {"POST", util::HttpMethod::POST},
    {"PUT", util::HttpMethod::PUT},
    {"DELETE", util::HttpMethod::DELETE},
    {"CONNECT", util::HttpMethod::CONNECT},
    {"OPTIONS", util::HttpMethod::OPTIONS},
    {"TRACE", util::HttpMethod::TRACE},
    {"PATCH", util::HttpMethod::PATCH},
}};

}  // namespace

NetBuf::NetBuf() {
    std::memset(m_data, 0, sizeof m_data);
    Reset();
}

void NetBuf::Reset() {
    m_length = 0;
    m_headerEnd = 0;
    m_isHttp.reset();
    m_method = util::HttpMethod::GET;
}

void NetBuf::AddLengthAndZeroTerminate(uint32_t n) {
    // Clamping n first keeps m_length + n from wrapping in 32 bits, where a huge n could make the
    // sum look small. After both clamps m_length is at most 8192, so the NUL lands at worst in the
    // one extra byte of m_data.
    if (n > kCapacity) {
        VEYRA_TRACE(logging::eLogCritical, "Buffer overflow");
        n = kCapacity;
    }
    if (m_length + n > kCapacity) {
        VEYRA_TRACE(logging::eLogCritical, "Buffer overflow");
        m_length = kCapacity;
    } else {
        m_length += n;
    }
    m_data[m_length] = '\0';
}

void NetBuf::Load(const char* text, uint32_t length) {
    // Drops the answers cached for the old content. The bytes stay until the memmove, which also
    // allows text to point into this buffer.
    Reset();
    if (length > kCapacity) {
        VEYRA_TRACE(logging::eLogCritical, "Buffer overflow");
        length = kCapacity;
    }
    // By length: binary bytes after a NUL are part of what the bridge sends on.
    if (length > 0 && text != nullptr) std::memmove(m_data, text, length);
    m_length = length;
    m_data[m_length] = '\0';
}

std::string_view NetBuf::Text() const { return {m_data, ::strnlen(m_data, m_length)}; }

bool NetBuf::HasCompleteHeader() {
    if (m_headerEnd != 0) return true;
    const auto at = Text().find("\r\n\r\n");
    if (at == std::string_view::npos) return false;
    m_headerEnd = static_cast<uint32_t>(at);
    return true;
}

// Missing tokens stay empty: "GET /a" gives the method "GET", the target "/a" and an empty
// version, which the callers then reject because it holds no "HTTP".
NetBuf::RequestLine NetBuf::ReadRequestLine() const {
    const std::string_view text = Text();
    RequestLine line;
    std::string* tokens[] = {&line.method, &line.target, &line.version};
    size_t at = 0;
    for (std::string* token : tokens) {
        while (at < text.size() && ascii::IsSpace(text[at])) ++at;
        const size_t start = at;
        while (at < text.size() && !ascii::IsSpace(text[at])) ++at;
        token->assign(text.substr(start, at - start));
    }
    return line;
}

util::HttpMethod NetBuf::StringToHttpMethod(const std::string& text) {
    for (const auto& [name, value] : kMethods)
        if (ascii::EqualsNoCase(text, name)) return value;
    throw std::runtime_error("Could not convert '" + text + "' to " + "HttpMethod");
}

std::optional<bool> NetBuf::IsHttpRequest() {
    if (m_isHttp) return m_isHttp;
    // Before the line end has arrived a token may be cut short, such as "CONN" for "CONNECT", so
    // no answer is cached yet.
    if (Text().find("\r\n") == std::string_view::npos) return std::nullopt;
    const RequestLine line = ReadRequestLine();
    try {
        // Set even when the version test below fails, so Method() describes a request only once
        // IsHttpRequest has answered true.
        m_method = StringToHttpMethod(line.method);
    } catch (const std::runtime_error&) {
        m_isHttp = false;
        return m_isHttp;
    }
    m_isHttp = line.version.find("HTTP") != std::string::npos;
    return m_isHttp;
}

bool NetBuf::IsConnectRequest() {
    const auto http = IsHttpRequest();
    return http.value_or(false) && m_method == util::HttpMethod::CONNECT;
}

bool NetBuf::IsPacRequest() const {
    const RequestLine line = ReadRequestLine();
    if (line.method != "GET" || line.version.find("HTTP") == std::string::npos) return false;
    // "/proxy/veyra-proxy.pac" passes both tests; "/veyra-proxy.pac" fails here.
    if (!ascii::StartsWithNoCase(line.target, "/proxy")) return false;
    return ascii::EndsWithNoCase(line.target, "/veyra-proxy.pac") ||
           ascii::ContainsNoCase(line.target, "/veyra-proxy.pac?");
}

}  // namespace veyra::proxycomm
