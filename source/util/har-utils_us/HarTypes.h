#pragma once
// The records of one HTTP exchange as an HTTP Archive (HAR 1.2) file holds it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veyra::util::har {

struct Cookie {
    std::string name;
    std::string value;
    std::optional<std::string> path;
    std::optional<std::string> domain;
    std::optional<std::string> expires;
    std::optional<bool> httpOnly;
    std::optional<bool> secure;
    std::optional<std::string> comment;
};

struct Header {
    std::string name;
    std::string value;
};

struct QueryParam {
    std::string name;
    std::string value;
};

struct Param {
    std::string name;
    std::string value;
    std::optional<std::string> fileName;
    std::optional<std::string> contentType;
};

struct PostData {
    std::string mimeType;
    std::vector<Param> params;
    std::string text;
};

struct Request {
    std::string method;
    std::string url;
    std::string httpVersion;
    std::vector<Cookie> cookies;
    std::vector<Header> headers;
    std::vector<QueryParam> queryString;
    std::optional<PostData> postData;
    int64_t headersSize = 0;
    int64_t bodySize = 0;
};

struct Content {
    int64_t size = 0;
    std::optional<uint32_t> compression;
    std::string mimeType;
    std::optional<std::string> text;
    std::optional<std::string> encoding;
};

struct Response {
    uint32_t status = 0;
    std::string statusText;
    std::string httpVersion;
    std::vector<Cookie> cookies;
    std::vector<Header> headers;
    Content content;
    std::string redirectURL;
    int64_t headersSize = 0;
    int64_t bodySize = 0;
};

struct Cache {
    std::optional<std::string> beforeRequest;
    std::optional<std::string> afterRequest;
    std::optional<std::string> comment;
};

struct Timings {
    std::optional<int32_t> blocked;
    std::optional<int32_t> dns;
    std::optional<int32_t> connect;
    uint32_t send = 0;
    uint32_t wait = 0;
    uint32_t receive = 0;
    std::optional<int32_t> ssl;
};

struct Entry {
    std::string startedDateTime;
    uint32_t time = 0;
    Request request;
    Response response;
    Cache cache;
    Timings timings;
    std::optional<std::string> serverIPAddress;
    std::optional<std::string> connection;
};

}  // namespace veyra::util::har
