#pragma once
// Value types shared by every HTTP facility of the agent: methods, protocols, the case-insensitive
// header map, the request and response records, the "HTTP Response" error category and URL parsing.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace veyra::util {

enum class HttpMethod : int32_t {
    GET = 0,
    HEAD = 1,
    POST = 2,
    PUT = 3,
    DELETE = 4,
    CONNECT = 5,
    OPTIONS = 6,
    TRACE = 7,
    PATCH = 8,
};

enum class HttpProtocol : int32_t {
    http = 0,
    https = 1,
    file = 2,
    ftp = 3,
    ws = 4,
    wss = 5,
};

// "GET" ... "PATCH"; empty for a value outside the table.
std::string_view HttpMethodText(HttpMethod method) noexcept;
// "http" ... "wss"; empty for a value outside the table.
std::string_view HttpProtocolText(HttpProtocol protocol) noexcept;
// 80, 443, 0, 21, 80, 443; 65535 for a value outside the table.
uint16_t DefaultPort(HttpProtocol protocol) noexcept;

std::ostream& operator<<(std::ostream& out, HttpMethod method);
std::ostream& operator<<(std::ostream& out, HttpProtocol protocol);

// Orders header names character by character after upper-casing each with the global locale's
// classification; a proper prefix orders first. Names differing only in case are the same key.
struct ILess {
    bool operator()(const std::string& lhs, const std::string& rhs) const;
};

// Header names to values; one entry per name regardless of case, keeping the case first inserted.
using HeaderMap = std::map<std::string, std::string, ILess>;

// Marks "this request has no body" where a constructor takes an optional body.
inline constexpr std::nullopt_t kNoBody = std::nullopt;

struct HttpRequest {
    HttpMethod method = HttpMethod::GET;
    std::string path;
    HeaderMap headers;
    std::optional<std::string> body;
    std::shared_ptr<HeaderMap> headerSink;
    std::shared_ptr<std::string> bodySink;
    // HTTPS: the name the server's certificate must be valid for, also sent as the server name;
    // empty: the host the transport connects to. Set when a name is reached at an address
    // resolved elsewhere (the in-tunnel client connects to the address the routing engine knows).
    std::string tlsServerName;
    // The most body bytes the socket transports store in bodySink; the rest of the body is read
    // and counted (bytesReceived) but not kept, so that a large download needs no memory of its size.
    size_t bodySinkLimit = SIZE_MAX;

    HttpRequest() = default;
    explicit HttpRequest(std::string path_);
    HttpRequest(std::string path_, std::optional<std::string> body_, std::shared_ptr<HeaderMap> headerSink_ = {},
                std::shared_ptr<std::string> bodySink_ = {});
    HttpRequest(std::string path_, std::optional<std::string> body_, std::shared_ptr<std::string> bodySink_);
    HttpRequest(std::string path_, std::shared_ptr<std::string> bodySink_);
    HttpRequest(std::string path_, HeaderMap headers_, std::optional<std::string> body_,
                std::shared_ptr<std::string> bodySink_ = {});
    HttpRequest(std::string path_, HeaderMap headers_, std::shared_ptr<HeaderMap> headerSink_,
                std::shared_ptr<std::string> bodySink_);
    HttpRequest(HttpMethod method_, std::string path_, std::optional<std::string> body_);
    HttpRequest(HttpMethod method_, std::string path_, HeaderMap headers_, std::optional<std::string> body_ = {},
                std::shared_ptr<HeaderMap> headerSink_ = {}, std::shared_ptr<std::string> bodySink_ = {});
};

struct HttpResponse {
    boost::system::error_code error;
    uint16_t status = 0;
    std::shared_ptr<HeaderMap> headers;
    std::shared_ptr<std::string> body;
    int64_t resolveTimeMs = 0;
    int64_t connectTimeMs = 0;
    int64_t handshakeTimeMs = 0;
    int64_t sendTimeMs = 0;
    int64_t waitTimeMs = 0;
    int64_t receiveTimeMs = 0;
    // All the phases together in microseconds: each phase above is cut to whole milliseconds, so
    // their sum says 0 ms for a request whose phases each took less than one.
    int64_t elapsedUs = 0;
    int64_t bytesReceived = 0;
    int64_t readCount = 0;
};

// Category "HTTP Response"; a value is an HTTP status.
class HttpResponseErrorCategory final : public boost::system::error_category {
public:
    constexpr HttpResponseErrorCategory() noexcept : boost::system::error_category() {}
    const char* name() const noexcept override;
    std::string message(int value) const override;
    bool failed(int value) const noexcept override { return value != 0; }
    using boost::system::error_category::message;
};

const HttpResponseErrorCategory& GetHttpResponseErrorCategory() noexcept;
// The status as an error code of the "HTTP Response" category.
boost::system::error_code MakeHttpResponseError(int status) noexcept;

// Splits a URL into protocol, host, port and path (query and fragment kept in the path). Returns
// the agent code 41 for a malformed URL, the generic code 22 for an unknown scheme.
[[nodiscard]] boost::system::error_code ParseURL(const std::string& url, HttpProtocol& protocol, std::string& host,
                                                 uint16_t& port, std::string& path);

// Whole-text, case-insensitive match against the six protocol names; throws std::runtime_error
// "Could not convert '<text>' to HttpProtocol" otherwise.
HttpProtocol HttpProtocolFromString(const std::string& text);

// Option pseudo-headers of the courier-based client; never sent to a server.
inline constexpr const char* kIgnoreProxySettingsHeader = "X-IgnoreProxySettings";
inline constexpr const char* kSkipCertValidationHeader = "X-SkipCertValidation";
inline constexpr const char* kMultipleConcurrentUsersHeader = "X-MultipleConcurrentUsers";
inline constexpr const char* kAllowUrlRedirectionHeader = "X-AllowUrlRedirection";

// True when the option value equals "true" or "yes" in any mix of case.
bool IsTrueOptionValue(std::string_view value) noexcept;

// The URL (or path) as it may be logged: the values of the query parameters that carry
// credentials ("token", "et", "bt") replaced by "***".
std::string RedactUrlCredentials(const std::string& url);

}  // namespace veyra::util
