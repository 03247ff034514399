#pragma once
// Reads the host name and request path that a new client stream asks for from its first data
// segment: the server name of a TLS ClientHello, or the request line and Host header of an HTTP
// request. Only the bytes of that one segment are read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace veyra::cdq {

struct RequestedHost {
    std::string host;
    std::string path = "/";
    bool tls = false;
};

enum class HttpScanResult {
    eHost,            // host (and path) found
    eNoRequestLine,   // no CR LF at all
    eInvalidRequest,  // request line not of three fields split by single spaces
    eNoHostHeader,    // no "Host:" line before the end of the headers
    eHostWithoutEol,  // "Host:" line without its CR LF
};

// The plain text scan of an HTTP request head. path is set from a valid request line even when
// no host is found; host is the trimmed Host value (a port stays part of it).
HttpScanResult ScanHttpRequest(std::string_view text, std::string& host, std::string& path);

// True when the name holds only characters a host name (or an address literal with a port) can
// hold: letters, digits, '-', '.', '_', ':', '[' and ']'. An empty name is not valid.
bool IsValidHostName(std::string_view name);

// True when the path holds no control byte, space or byte above 0x7E, so it can stand in a
// request line of its own.
bool IsValidRequestPath(std::string_view path);

// The whole extraction: resets out to an empty host, path "/" and TLS false, tries the ClientHello
// grammar, then the HTTP scan, and traces the outcome for the stream. A name that fails
// IsValidHostName, or a path that fails IsValidRequestPath, is dropped (empty host, path "/").
// Returns true when a host was found.
bool ExtractRequestedHost(uint32_t streamId, const uint8_t* payload, std::size_t size, RequestedHost& out);

}  // namespace veyra::cdq
