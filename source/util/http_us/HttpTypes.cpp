/*
 * Gives the HTTP value types their text forms, ordering, constructors and error category, and
 * takes URLs apart. The method, protocol and port tables are indexed by the numeric value of the
 * enums, in both directions for protocols. ParseURL builds on them: the scheme selects the
 * protocol, the protocol supplies the default port, and an explicit port then replaces it.
 * RedactUrlCredentials works on the text alone and does not need a URL that ParseURL accepts.
 */
#include "util/http_us/HttpTypes.h"

#include <boost/format.hpp>
#include <cctype>
#include <locale>
#include <stdexcept>

#include "logging/TraceLog.h"
#include "text/AsciiText.h"
#include "util/error_us/ApplicationCategory.h"

namespace veyra::util {

namespace {
// Entries stand in the order of the enumerators in the header; a new enumerator needs its entry at
// the same position, here and in the protocol and port tables.
constexpr std::string_view kMethodTexts[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                             "CONNECT", "OPTIONS", "TRACE", "PATCH"};
constexpr std::string_view kProtocolTexts[] = {"http", "https", "file", "ftp", "ws", "wss"};
constexpr uint16_t kDefaultPorts[] = {80, 443, 0, 21, 80, 443};

// Takes an unsigned char because std::isalnum is undefined for negative values other than EOF.
// Characters such as '@', '[' and '?' are refused.
bool IsHostChar(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; }

// An optional sign followed by decimal digits only; '-' negates modulo 65536.
bool ParsePort(const std::string& text, uint16_t& port) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Catches both an empty text and a sign with no digits after it.
    if (i == text.size()) return false;
    uint32_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
        // Checking after each digit keeps value small enough that the next step cannot overflow 32
        // bits, however long the text is.
        if (value > 65535) return false;
    }
    // "-1" gives 65535, which BaseHttpClient takes as the protocol's default port; the remainder
    // maps "-0" to 0 rather than 65536.
    port = static_cast<uint16_t>(negative ? (65536 - value) % 65536 : value);
    return true;
}
}  // namespace

std::string_view HttpMethodText(HttpMethod method) noexcept {
    // A negative value becomes a large unsigned one, so the single comparison below rejects it as
    // well.
    const auto index = static_cast<uint32_t>(method);
    return index < std::size(kMethodTexts) ? kMethodTexts[index] : std::string_view();
}

std::string_view HttpProtocolText(HttpProtocol protocol) noexcept {
    const auto index = static_cast<uint32_t>(protocol);
    return index < std::size(kProtocolTexts) ? kProtocolTexts[index] : std::string_view();
}

uint16_t DefaultPort(HttpProtocol protocol) noexcept {
    const auto index = static_cast<uint32_t>(protocol);
    return index < std::size(kDefaultPorts) ? kDefaultPorts[index] : 65535;
}

// A value outside the table prints nothing, as its text is empty.
std::ostream& operator<<(std::ostream& out, HttpMethod method) { return out << HttpMethodText(method); }
std::ostream& operator<<(std::ostream& out, HttpProtocol protocol) { return out << HttpProtocolText(protocol); }

// The map treats two names as one key when neither orders before the other, so "Host" and "HOST"
// share an entry.
bool ILess::operator()(const std::string& lhs, const std::string& rhs) const {
    const size_t n = std::min(lhs.size(), rhs.size());
    for (size_t i = 0; i < n; ++i) {
        // Compared as unsigned so that bytes above 127 order the same way whether or not plain
        // char is signed.
        const auto a = static_cast<unsigned char>(ascii::Upper(lhs[i]));
        const auto b = static_cast<unsigned char>(ascii::Upper(rhs[i]));
        if (a != b) return a < b;
    }
    // Reached when one name begins with the other: "Accept" comes before "Accept-Charset", and
    // equal lengths give false, as a strict ordering requires.
    return lhs.size() < rhs.size();
}

HttpRequest::HttpRequest(std::string path_) : path(std::move(path_)) {}
// Constructors without a method argument leave it at GET, even when a body is given.
HttpRequest::HttpRequest(std::string path_, std::optional<std::string> body_, std::shared_ptr<HeaderMap> headerSink_,
                         std::shared_ptr<std::string> bodySink_)
    : path(std::move(path_)),
      body(std::move(body_)),
      headerSink(std::move(headerSink_)),
      bodySink(std::move(bodySink_)) {}
HttpRequest::HttpRequest(std::string path_, std::optional<std::string> body_, std::shared_ptr<std::string> bodySink_)
    : path(std::move(path_)), body(std::move(body_)), bodySink(std::move(bodySink_)) {}
HttpRequest::HttpRequest(std::string path_, std::shared_ptr<std::string> bodySink_)
    : path(std::move(path_)), bodySink(std::move(bodySink_)) {}
HttpRequest::HttpRequest(std::string path_, HeaderMap headers_, std::optional<std::string> body_,
                         std::shared_ptr<std::string> bodySink_)
    : path(std::move(path_)), headers(std::move(headers_)), body(std::move(body_)), bodySink(std::move(bodySink_)) {}
HttpRequest::HttpRequest(std::string path_, HeaderMap headers_, std::shared_ptr<HeaderMap> headerSink_,
                         std::shared_ptr<std::string> bodySink_)
    : path(std::move(path_)),
      headers(std::move(headers_)),
      headerSink(std::move(headerSink_)),
      bodySink(std::move(bodySink_)) {}
HttpRequest::HttpRequest(HttpMethod method_, std::string path_, std::optional<std::string> body_)
    : method(method_), path(std::move(path_)), body(std::move(body_)) {}
HttpRequest::HttpRequest(HttpMethod method_, std::string path_, HeaderMap headers_, std::optional<std::string> body_,
                         std::shared_ptr<HeaderMap> headerSink_, std::shared_ptr<std::string> bodySink_)
    : method(method_),
      path(std::move(path_)),
      headers(std::move(headers_)),
      body(std::move(body_)),
      headerSink(std::move(headerSink_)),
      bodySink(std::move(bodySink_)) {}

const char* HttpResponseErrorCategory::name() const noexcept { return "HTTP Response"; }

// For 404 the text is "HTTP Response: (404)".
std::string HttpResponseErrorCategory::message(int value) const {
    return (boost::format("%1%: (%2%)") % name() % value).str();
}

const HttpResponseErrorCategory& GetHttpResponseErrorCategory() noexcept {
    // Error codes compare their categories by address, so all of them must refer to this one
    // object. Its initialization is thread-safe.
    static const HttpResponseErrorCategory category;
    return category;
}

// The category counts every value but 0 as failed, so a code made from 200 also tests as an error.
boost::system::error_code MakeHttpResponseError(int status) noexcept {
    return boost::system::error_code(status, GetHttpResponseErrorCategory());
}

HttpProtocol HttpProtocolFromString(const std::string& text) {
    for (size_t i = 0; i < std::size(kProtocolTexts); ++i) {
        const std::string_view name = kProtocolTexts[i];
        if (ascii::EqualsNoCase(text, name)) return static_cast<HttpProtocol>(i);
    }
    // ParseURL catches this and returns a code instead; other callers must expect the exception.
    throw std::runtime_error("Could not convert '" + text + "' to " + "HttpProtocol");
}

boost::system::error_code ParseURL(const std::string& url, HttpProtocol& protocol, std::string& host, uint16_t& port,
                                   std::string& path) {
    const auto invalidUrl = MakeErrorCode(eInvalidUrl);
    // Stands when the URL has no scheme, as in "host/path".
    protocol = HttpProtocol::http;
    std::string rest;
    const auto schemeEnd = url.find("://");
    if (schemeEnd == 0) return invalidUrl;
    if (schemeEnd != std::string::npos) {
        try {
            protocol = HttpProtocolFromString(url.substr(0, schemeEnd));
        } catch (const std::exception& e) {
            const auto code = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
            VEYRA_TRACE(logging::eLogError, "Error in HttpProtocolFromString %s(%u)", e.what(),
                        static_cast<unsigned>(code.value()));
            return code;
        }
        rest = url.substr(schemeEnd + 3);
    } else {
        rest = url;
    }

    // Set first, so that a URL without a port keeps the default.
    port = DefaultPort(protocol);
    if (protocol == HttpProtocol::file) {
        port = 0;
        host.clear();
        path = rest;
        return {};
    }

    // The host ends at the first ':' or '/'. A query straight after it, as in "host?x=1", becomes
    // part of the host and fails the character check.
    size_t position = rest.find_first_of(":/");
    if (position == 0) {
        host.clear();
        return invalidUrl;
    }
    if (position == std::string::npos) position = rest.size();
    host = rest.substr(0, position);
    for (const char c : host)
        if (!IsHostChar(static_cast<unsigned char>(c))) return invalidUrl;

    if (position < rest.size() && rest[position] == ':') {
        // The port runs to the next '/' or to the end of the text.
        const size_t portEnd = std::min(rest.find('/', position + 1), rest.size());
        const std::string portText = rest.substr(position + 1, portEnd - position - 1);
        if (portText.empty()) return invalidUrl;
        if (!ParsePort(portText, port)) {
            // ParsePort leaves port alone on failure, so without this it would still hold the
            // default.
            port = 0;
            VEYRA_TRACE(logging::eLogInfo, "Port is not valid: %s", MakeErrorCode(eObjectNotCreated).message().c_str());
            return invalidUrl;
        }
        position = portEnd;
    }
    // Empty when the URL ends after the host or port; no "/" is added.
    path = rest.substr(position);
    return {};
}

bool IsTrueOptionValue(std::string_view value) noexcept {
    return ascii::EqualsNoCase(value, "true") || ascii::EqualsNoCase(value, "yes");
}

// The URL as it may be logged: the values of the query parameters that carry credentials
// ("token", "et", "bt") are masked.
std::string RedactUrlCredentials(const std::string& url) {
    const std::size_t query = url.find('?');
    if (query == std::string::npos) return url;
    std::string out = url.substr(0, query + 1);
    std::size_t pos = query + 1;
    // pos may equal the length after a closing '&' or a bare '?'; the pair is then empty and the
    // loop ends below.
    while (pos <= url.size()) {
        std::size_t end = url.find_first_of("&#", pos);
        if (end == std::string::npos) end = url.size();
        const std::string pair = url.substr(pos, end - pos);
        // Splits at the first '=', so further ones belong to the value: "token=ab==" becomes
        // "token=***".
        const std::size_t equals = pair.find('=');
        const std::string name = pair.substr(0, equals);
        if (equals != std::string::npos && (name == "token" || name == "et" || name == "bt")) {
            out += name + "=***";
        } else {
            out += pair;
        }
        if (end >= url.size()) break;
        // The fragment ends the query and is copied as it stands: "/a?et=x&b=1#f" becomes
        // "/a?et=***&b=1#f".
        if (url[end] == '#') {
            out += url.substr(end);
            break;
        }
        out += '&';
        pos = end + 1;
    }
    return out;
}

}  // namespace veyra::util
