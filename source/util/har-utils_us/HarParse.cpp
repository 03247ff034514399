#include "util/har-utils_us/HarParse.h"

#include <date/date.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <sstream>
#include <string_view>

#include "text/AsciiText.h"
#include "util/har-utils_us/HarJson.h"
#include "util/har-utils_us/HarTrace.h"
#include "util/http_us/HttpMessage.h"

namespace veyra::util::har {

namespace {

// An optional sign, then digits only.
template <typename T>
bool ParseDecimal(std::string_view text, T& out) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Every header line of the block in order, as name and trimmed value.
std::vector<Header> ReadHeaderLines(const std::string& block) {
    std::vector<Header> headers;
    std::istringstream in(block);
    for (std::string line; std::getline(in, line);) {
        if (line == "\r") break;
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            headers.push_back({std::string(ascii::Trim(line)), std::string()});
        else
            headers.push_back({std::string(ascii::Trim(std::string_view(line).substr(0, colon))),
                               std::string(ascii::Trim(std::string_view(line).substr(colon + 1)))});
    }
    return headers;
}

using Milliseconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds>;

Milliseconds NowMilliseconds() {
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

}  // namespace

uint32_t TotalTime(const Timings& timings) {
    uint32_t total = timings.send + timings.wait + timings.receive;
    for (const auto& part : {timings.blocked, timings.dns, timings.connect, timings.ssl})
        if (part && *part > 0) total += static_cast<uint32_t>(*part);
    return total;
}

void ParseRequestCookies(const std::string& cookieHeader, std::vector<Cookie>& cookies) {
    std::istringstream in(cookieHeader);
    for (std::string piece; std::getline(in, piece, ';');) {
        const size_t equals = piece.find('=');
        if (equals == std::string::npos) continue;
        Cookie cookie;
        cookie.name = std::string(ascii::Trim(std::string_view(piece).substr(0, equals)));
        cookie.value = std::string(ascii::Trim(std::string_view(piece).substr(equals + 1)));
        cookies.push_back(std::move(cookie));
    }
}

namespace {
// Up to two decimal digits at pos.
bool ReadTwoDigits(std::string_view text, size_t& pos, int& value) {
    const size_t start = pos;
    value = 0;
    while (pos < text.size() && pos - start < 2 && text[pos] >= '0' && text[pos] <= '9')
        value = value * 10 + (text[pos++] - '0');
    return pos > start;
}

void SkipWhiteSpace(std::string_view text, size_t& pos) {
    while (pos < text.size() && ascii::IsSpace(text[pos])) ++pos;
}

// An Expires value in the form "%a, %d-%b-%Y %T %Z" (the zone read and ignored, the time taken as
// UTC); the epoch for any other form. The date library reads the date; the time of day and the zone
// are read here, because the library's %T and %S read a missing seconds field as an uninitialised
// number.
std::chrono::sys_seconds ParseExpires(const std::string& value) {
    std::istringstream in(value);
    date::sys_days day{};
    in >> date::parse("%a, %d-%b-%Y", day);
    if (in.fail()) return {};
    std::string rest;
    std::getline(in, rest, '\0');
    size_t pos = 0;
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    SkipWhiteSpace(rest, pos);
    if (!ReadTwoDigits(rest, pos, hours) || pos >= rest.size() || rest[pos++] != ':' ||
        !ReadTwoDigits(rest, pos, minutes) || pos >= rest.size() || rest[pos++] != ':' ||
        !ReadTwoDigits(rest, pos, seconds) || hours > 23 || minutes > 59 || seconds > 59) {
        return {};
    }
    SkipWhiteSpace(rest, pos);
    const size_t zone = pos;
    while (pos < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[pos])) != 0 ||
                                 std::string_view("_/-+").find(rest[pos]) != std::string_view::npos)) {
        ++pos;
    }
    if (pos == zone) return {};
    return std::chrono::sys_seconds{day} + std::chrono::hours(hours) + std::chrono::minutes(minutes) +
           std::chrono::seconds(seconds);
}
}  // namespace

Cookie ParseResponseCookie(const std::string& setCookieHeader) {
    Cookie cookie;
    bool haveNameValue = false;
    std::optional<std::string> expiresExpiry;
    std::optional<std::string> maxAgeExpiry;
    std::istringstream in(setCookieHeader);
    for (std::string piece; std::getline(in, piece, ';');) {
        const size_t equals = piece.find('=');
        if (equals != std::string::npos) {
            const std::string name = std::string(ascii::Trim(std::string_view(piece).substr(0, equals)));
            const std::string value = std::string(ascii::Trim(std::string_view(piece).substr(equals + 1)));
            const std::string trimmed = std::string(ascii::Trim(piece));
            if (ascii::EqualsNoCase(name, "Domain")) {
                cookie.domain = value;
            } else if (ascii::EqualsNoCase(name, "Path")) {
                cookie.path = value;
            } else if (ascii::EqualsNoCase(name, "Expires")) {
                expiresExpiry = date::format("%Y-%m-%dT%H:%M:%SZ", ParseExpires(value));
            } else if (ascii::EqualsNoCase(name, "Max-Age")) {
                int32_t seconds = 0;
                Milliseconds expiry = NowMilliseconds();
                if (ParseDecimal(value, seconds) && seconds > 0) expiry += std::chrono::seconds(seconds);
                maxAgeExpiry = FormatMilliseconds(expiry);
            } else if (ascii::StartsWithNoCase(trimmed, "SameSite=")) {
                cookie.comment = trimmed;
            } else if (!haveNameValue) {
                // The first name=value piece names the cookie; other unknown attributes are ignored.
                cookie.name = name;
                cookie.value = value;
                haveNameValue = true;
            }
        } else if (ascii::ContainsNoCase(piece, "HttpOnly")) {
            cookie.httpOnly = true;
        } else if (ascii::ContainsNoCase(piece, "Secure")) {
            cookie.secure = true;
        }
    }
    if (maxAgeExpiry)
        cookie.expires = maxAgeExpiry;
    else if (expiresExpiry)
        cookie.expires = expiresExpiry;
    return cookie;
}

bool PopulateHARRequest(const std::string& raw, Request& request) {
    std::string startLine;
    std::string headerBlock;
    if (!http::SplitHttpMessage(raw, startLine, headerBlock) || startLine.empty()) return false;

    std::istringstream tokens(startLine);
    std::string url;
    tokens >> request.method >> url >> request.httpVersion;
    const bool post = request.method == "POST";
    request.headersSize = static_cast<int64_t>(startLine.size() + headerBlock.size() + 6);
    request.bodySize = post ? static_cast<int64_t>(raw.size()) - request.headersSize : 0;

    std::string contentType;
    if (!headerBlock.empty()) {
        for (auto& header : ReadHeaderLines(headerBlock)) {
            if (ascii::StartsWithNoCase(header.name, "Cookie")) {
                if (header.value.empty())
                    HAR_TRACE(logging::eLogInfo, "ParseRequestCookies",
                              "ParseRequestCookies called with empty cookieStr");
                else
                    ParseRequestCookies(header.value, request.cookies);
            } else if (ascii::StartsWithNoCase(header.name, "Content-Type")) {
                contentType = header.value;
            }
            request.headers.push_back(std::move(header));
        }
    }

    const size_t question = url.find('?');
    if (question != std::string::npos) {
        std::istringstream query(url.substr(question + 1));
        url.resize(question);
        for (std::string piece; std::getline(query, piece, '&');) {
            const size_t equals = piece.find('=');
            if (equals == std::string::npos) continue;
            request.queryString.push_back({piece.substr(0, equals), piece.substr(equals + 1)});
        }
    }
    request.url = url;

    if (post) {
        PostData postData;
        postData.mimeType = contentType;
        postData.text = raw.substr(static_cast<size_t>(request.headersSize));
        request.postData = std::move(postData);
    }
    return true;
}

bool PopulateHARResponse(const std::string& raw, Response& response) {
    std::string startLine;
    std::string headerBlock;
    if (!http::SplitHttpMessage(raw, startLine, headerBlock) || startLine.empty()) return false;

    std::string code;
    const size_t firstBlank = startLine.find(' ');
    response.httpVersion = startLine.substr(0, firstBlank);
    if (firstBlank != std::string::npos) {
        const size_t secondBlank = startLine.find(' ', firstBlank + 1);
        if (secondBlank != std::string::npos) {
            code = startLine.substr(firstBlank + 1, secondBlank - firstBlank - 1);
            response.statusText = startLine.substr(secondBlank + 1);
        }
    }
    if (response.httpVersion.empty() || code.empty()) {
        HAR_TRACE(logging::eLogError, "PopulateHARResponse", "status line parsing failed for:%s", startLine.c_str());
        return false;
    }
    int64_t status = 0;
    response.status = ParseDecimal(code, status) ? static_cast<uint32_t>(status) : 0;

    if (headerBlock.empty()) {
        response.content.size = -1;
        response.headersSize = -1;
        response.bodySize = -1;
        return true;
    }
    response.headersSize = static_cast<int64_t>(headerBlock.size() + startLine.size() + 6);
    response.bodySize = response.status == 304 ? 0 : static_cast<int64_t>(raw.size()) - response.headersSize;

    std::string contentType;
    for (auto& header : ReadHeaderLines(headerBlock)) {
        if (ascii::StartsWithNoCase(header.name, "Set-Cookie")) {
            if (header.value.empty())
                HAR_TRACE(logging::eLogInfo, "ParseResponseCookie", "ParseResponseCookie called with empty cookieStr");
            else
                response.cookies.push_back(ParseResponseCookie(header.value));
        } else if (ascii::StartsWithNoCase(header.name, "Location")) {
            response.redirectURL = header.value;
        } else if (ascii::StartsWithNoCase(header.name, "Content-Type")) {
            contentType = header.value;
        }
        response.headers.push_back(std::move(header));
    }
    response.content.mimeType = contentType;
    response.content.size = response.bodySize;
    return true;
}

}  // namespace veyra::util::har
