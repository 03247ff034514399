#include "util/har-utils_us/HarJson.h"

#include <date/date.h>
#include <utf8.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>

#include "util/product_us/Product.h"

namespace veyra::util::har {

namespace json = boost::json;

namespace {

template <typename T>
void PutOptional(json::object& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

void AppendEscapedString(std::string& out, std::string_view text) {
    out += '"';
    char escape[8];
    const char* const end = text.data() + text.size();
    const char* p = text.data();
    while (p != end) {
        // Up to the first byte that is not part of valid UTF-8: its sequences pass as they are.
        const char* const valid = utf8::find_invalid(p, end);
        for (; p != valid; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            switch (c) {
                case '"':
                    out += "\\\"";
                    continue;
                case '\\':
                    out += "\\\\";
                    continue;
                case '\b':
                    out += "\\b";
                    continue;
                case '\t':
                    out += "\\t";
                    continue;
                case '\n':
                    out += "\\n";
                    continue;
                case '\f':
                    out += "\\f";
                    continue;
                case '\r':
                    out += "\\r";
                    continue;
                default:
                    break;
            }
            if (c < 0x20) {
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
        // A byte that is not UTF-8 is written as the code point of the same number.
        if (p != end) {
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(*p));
            out += escape;
            ++p;
        }
    }
    out += '"';
}

void AppendValue(std::string& out, const json::value& value) {
    switch (value.kind()) {
        case json::kind::null:
            out += "null";
            break;
        case json::kind::bool_:
            out += value.get_bool() ? "true" : "false";
            break;
        case json::kind::int64:
            out += std::to_string(value.get_int64());
            break;
        case json::kind::uint64:
            out += std::to_string(value.get_uint64());
            break;
        case json::kind::double_:
            out += json::serialize(value);
            break;
        case json::kind::string:
            AppendEscapedString(out, value.get_string());
            break;
        case json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value.get_array()) {
                if (!first) out += ',';
                first = false;
                AppendValue(out, element);
            }
            out += ']';
            break;
        }
        case json::kind::object: {
            out += '{';
            bool first = true;
            for (const auto& member : value.get_object()) {
                if (!first) out += ',';
                first = false;
                AppendEscapedString(out, member.key());
                out += ':';
                AppendValue(out, member.value());
            }
            out += '}';
            break;
        }
    }
}

}  // namespace

json::value ToJson(const Cookie& cookie) {
    json::object o;
    o["name"] = cookie.name;
    o["value"] = cookie.value;
    PutOptional(o, "path", cookie.path);
    PutOptional(o, "domain", cookie.domain);
    PutOptional(o, "expires", cookie.expires);
    PutOptional(o, "httpOnly", cookie.httpOnly);
    PutOptional(o, "secure", cookie.secure);
    PutOptional(o, "comment", cookie.comment);
    return o;
}

json::value ToJson(const Header& header) {
    json::object o;
    o["name"] = header.name;
    o["value"] = header.value;
    return o;
}

json::value ToJson(const QueryParam& param) {
    json::object o;
    o["name"] = param.name;
    o["value"] = param.value;
    return o;
}

json::value ToJson(const Param& param) {
    json::object o;
    o["name"] = param.name;
    o["value"] = param.value;
    PutOptional(o, "fileName", param.fileName);
    PutOptional(o, "contentType", param.contentType);
    return o;
}

json::value ToJson(const PostData& postData) {
    json::object o;
    o["mimeType"] = postData.mimeType;
    o["params"] = ToJson(postData.params);
    o["text"] = postData.text;
    return o;
}

json::value ToJson(const Request& request) {
    json::object o;
    o["method"] = request.method;
    o["url"] = request.url;
    o["httpVersion"] = request.httpVersion;
    o["cookies"] = ToJson(request.cookies);
    o["headers"] = ToJson(request.headers);
    o["queryString"] = ToJson(request.queryString);
    if (request.postData) o["postData"] = ToJson(*request.postData);
    o["headersSize"] = request.headersSize;
    o["bodySize"] = request.bodySize;
    return o;
}

json::value ToJson(const Content& content) {
    json::object o;
    o["size"] = content.size;
    PutOptional(o, "compression", content.compression);
    o["mimeType"] = content.mimeType;
    PutOptional(o, "text", content.text);
    PutOptional(o, "encoding", content.encoding);
    return o;
}

json::value ToJson(const Response& response) {
    json::object o;
    o["status"] = response.status;
    o["statusText"] = response.statusText;
    o["httpVersion"] = response.httpVersion;
    o["cookies"] = ToJson(response.cookies);
    o["headers"] = ToJson(response.headers);
    o["content"] = ToJson(response.content);
    o["redirectURL"] = response.redirectURL;
    o["headersSize"] = response.headersSize;
    o["bodySize"] = response.bodySize;
    return o;
}

json::value ToJson(const Cache& cache) {
    json::object o;
    PutOptional(o, "beforeRequest", cache.beforeRequest);
    PutOptional(o, "afterRequest", cache.afterRequest);
    PutOptional(o, "comment", cache.comment);
    return o;
}

json::value ToJson(const Timings& timings) {
    json::object o;
    PutOptional(o, "blocked", timings.blocked);
    PutOptional(o, "dns", timings.dns);
    PutOptional(o, "connect", timings.connect);
    o["send"] = timings.send;
    o["wait"] = timings.wait;
    o["receive"] = timings.receive;
    PutOptional(o, "ssl", timings.ssl);
    return o;
}

json::value ToJson(const Entry& entry) {
    json::object o;
    o["startedDateTime"] = entry.startedDateTime;
    o["time"] = entry.time;
    o["request"] = ToJson(entry.request);
    o["response"] = ToJson(entry.response);
    o["cache"] = ToJson(entry.cache);
    o["timings"] = ToJson(entry.timings);
    PutOptional(o, "serverIPAddress", entry.serverIPAddress);
    PutOptional(o, "connection", entry.connection);
    return o;
}

std::string SerializeCompact(const json::value& value) {
    std::string out;
    AppendValue(out, value);
    return out;
}

std::string DocumentHead() {
    return std::string("{\"log\":{\"version\":\"1.2\",\"creator\":{\"name\":\"") + veyra::GetProductName() +
           "\",\"version\":\"" + veyra::GetAgentVersion() + "\"},\"entries\":[";
}

std::string FormatMilliseconds(std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds> time) {
    return date::format("%Y-%m-%dT%H:%M:%SZ", time);
}

}  // namespace veyra::util::har
