/*
 * Runs one URL task with libcurl on the calling thread, from checking the URL to the delegate's
 * DidComplete. RunTransfer loops over hops: each request gets a fresh Hop, PerformHop drives it
 * through an easy and a multi handle, and the callbacks OnHeader and OnData fill the Hop and call
 * the delegate while the transfer runs. libcurl does not follow redirects here: HeadersComplete
 * records an accepted target in the Hop, and RunTransfer issues the next request with adjusted
 * method, body and headers. The outcome comes back as a CURLcode plus flags in the Hop, which
 * RunTransfer turns into a UrlTaskError.
 */
#include "linux/urlsession/CurlTransfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include "logging/TraceLog.h"
#include "netbind/AgentSocketMark.h"
#include "pac/PacEvaluator.h"
#include "text/AsciiText.h"

namespace veyra::platform::curlsession {

namespace {

// Taking the characters as unsigned keeps bytes from 0x80 up, as in UTF-8 text, out of the match;
// as negative signed values they would count as below 0x20.
bool HasControlCharacter(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// State of one hop (one request and its response) of a task.
// "scheme://host:port" of a URL, lower-cased, for telling whether a redirect leaves the origin.
std::string Origin(const std::string& url) {
    // Cuts at the first slash, question mark or hash after the scheme, so Host:8443/a?b keeps
    // host:8443. A default port is not filled in: the same host with and without an explicit :80
    // counts as two origins.
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const size_t end = url.find_first_of("/?#", scheme + 3);
    std::string origin = url.substr(0, end);
    return ascii::ToLower(origin);
}

// Both callbacks get this object as their user pointer, so it must stay in place until PerformHop
// returns. A new one for each request resets the headers, flags and byte counts. The pointers are
// borrowed, and the file descriptor stays RunTransfer's to close.
struct Hop {
    UrlSessionDelegate* delegate = nullptr;
    const UrlTaskRequest* task = nullptr;
    const TransferSettings* settings = nullptr;
    const std::atomic<bool>* cancelled = nullptr;
    CURL* curl = nullptr;
    std::string url;
    int maxRedirections = 0;
    // Set on the hops after a redirect: what the first request's headers must not carry further.
    bool redirectedHop = false;  // the Host given for the first URL is not the new one's
    bool bodyDropped = false;    // a POST turned into a GET: no body, so no body headers
    bool crossOrigin = false;    // another scheme, host or port: no credentials or cookies

    HeaderList headers;
    bool headersDone = false;
    // Set only once the delegate has agreed to follow; OnData then discards the body and
    // PerformHop stops early.
    bool redirected = false;
    std::string redirectUrl;
    int redirectStatus = 0;
    int status = 0;

    // Body bytes already handed to the delegate, never above maxBufferedBodyBytes; downloads count
    // in totalWritten instead.
    size_t buffered = 0;
    bool overLimit = false;
    int file = -1;
    bool fileWriteFailed = false;
    int64_t totalWritten = 0;
    int64_t expected = -1;
};

std::string ResolveLocation(const std::string& base, const std::string& location) {
    CURLU* handle = curl_url();
    std::string resolved;
    // The base goes in first so that the second call can resolve a relative location against it:
    // path /a/b with location c gives /a/c. If either call fails the result stays empty, and
    // HeadersComplete treats the response as final.
    if (curl_url_set(handle, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(handle, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
        char* text = nullptr;
        if (curl_url_get(handle, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
            resolved = text;
            curl_free(text);
        }
    }
    curl_url_cleanup(handle);
    return resolved;
}

// Called at the blank line that ends a header block. It either records a redirect, for which the
// delegate gets no DidReceiveResponse, or reports the response. headersDone is set before that,
// which lets OnData accept the body.
void HeadersComplete(Hop& hop) {
    long status = 0;
    curl_easy_getinfo(hop.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) {  // an interim response: the real one follows
        hop.headers.clear();
        return;
    }
    hop.status = static_cast<int>(status);
    hop.headersDone = true;
    // 304 answers a conditional request and is no redirect. Another 3xx whose Location is absent,
    // does not resolve or is declined by the delegate falls through and is delivered as an
    // ordinary response, body included.
    if (status >= 300 && status < 400 && status != 304) {
        std::string location;
        for (const auto& [name, value] : hop.headers)
            if (ascii::ToLower(name) == "location" && location.empty()) location = value;
        if (!location.empty()) {
            const std::string target = ResolveLocation(hop.url, location);
            if (!target.empty() && hop.delegate->ShouldFollowRedirection(hop.status, target)) {
                hop.redirected = true;
                hop.redirectUrl = target;
                hop.redirectStatus = hop.status;
                return;
            }
        }
    }
    // Stays -1 when the length is not known, and DidWriteData passes that on as the expected
    // total.
    curl_off_t length = -1;
    curl_easy_getinfo(hop.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    hop.expected = length;
    hop.delegate->DidReceiveResponse(UrlResponse{hop.status, hop.headers});
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto& hop = *static_cast<Hop*>(user);
    const size_t bytes = size * count;
    // The data libcurl passes has no terminating zero, so the length must be given.
    const std::string line(data, bytes);
    // A status line opens a new header block, so whatever an earlier block left behind is dropped.
    if (line.rfind("HTTP/", 0) == 0) {
        hop.headers.clear();
        hop.headersDone = false;
        return bytes;
    }
    const std::string trimmed = std::string(ascii::Trim(line, ascii::kBlankAndLineEnds));
    if (trimmed.empty()) {
        // Trailer lines can arrive here after the body; the check keeps a later blank line from
        // reporting the response twice.
        if (!hop.headersDone) HeadersComplete(hop);
        return bytes;
    }
    // Splits at the first colon only, so a value such as host:8443 keeps its own. A line without a
    // colon is ignored.
    const auto colon = trimmed.find(':');
    if (colon != std::string::npos)
        hop.headers.emplace_back(std::string(ascii::Trim(trimmed.substr(0, colon), ascii::kBlankAndLineEnds)),
                                 std::string(ascii::Trim(trimmed.substr(colon + 1), ascii::kBlankAndLineEnds)));
    return bytes;
}

size_t OnData(char* data, size_t size, size_t count, void* user) {
    auto& hop = *static_cast<Hop*>(user);
    const size_t bytes = size * count;
    // The body of a followed redirect is swallowed by claiming it was consumed; returning less
    // would make libcurl fail the transfer with CURLE_WRITE_ERROR.
    if (hop.redirected || !hop.headersDone) return bytes;
    if (hop.task->kind == UrlTaskRequest::Kind::kDownload) {
        size_t written = 0;
        // write may take fewer bytes than asked, so the loop goes on from where it stopped. A call
        // interrupted by a signal is repeated.
        while (written < bytes) {
            const ssize_t n = write(hop.file, data + written, bytes - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                hop.fileWriteFailed = true;
                return 0;
            }
            written += static_cast<size_t>(n);
        }
        hop.totalWritten += static_cast<int64_t>(bytes);
        hop.delegate->DidWriteData(static_cast<int64_t>(bytes), hop.totalWritten, hop.expected);
        return bytes;
    }
    // buffered never exceeds the limit, so this subtraction cannot wrap, whereas buffered + bytes
    // could. With a limit of 100 and 80 already passed on, a chunk of 20 is accepted and one of 21
    // stops the transfer before the delegate sees any of it.
    if (bytes > hop.settings->options.maxBufferedBodyBytes - hop.buffered) {
        hop.overLimit = true;
        return 0;
    }
    hop.buffered += bytes;
    hop.delegate->DidReceiveData(reinterpret_cast<const uint8_t*>(data), bytes);
    return bytes;
}

// libcurl does not copy the list given to CURLOPT_HTTPHEADER, so it must outlive the transfer; the
// destructor frees it when PerformHop returns, after the handle is gone.
struct HeaderSlist {
    curl_slist* list = nullptr;
    ~HeaderSlist() { curl_slist_free_all(list); }
    void Add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// The agent's own connections carry its mark, so that its interception lets them pass. A socket
// that cannot be marked still connects; the failure is logged.
int MarkAgentSocket(void*, curl_socket_t socket, curlsocktype purpose) {
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
    if (const auto error = platform::ApplyAgentSocketMark(socket))
        VEYRA_TRACE(logging::eLogError, "Marking the socket with the agent's mark failed: %s", error.message().c_str());
    return CURL_SOCKOPT_OK;
}

// One request of the task; returns the libcurl result (CURLE_ABORTED_BY_CALLBACK on cancel).
CURLcode PerformHop(Hop& hop, const std::string& method, const std::vector<uint8_t>* body, std::string& detail) {
    CURL* curl = curl_easy_init();
    if (!curl) return CURLE_OUT_OF_MEMORY;
    hop.curl = curl;
    const auto& configuration = hop.settings->configuration;
    // libcurl may write here for as long as the handle uses it, so the handle is cleaned up before
    // this function returns, and the text is copied to detail before that.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_URL, hop.url.c_str());
    // This also limits redirect targets, whose scheme RunTransfer does not check itself: another
    // scheme ends in CURLE_UNSUPPORTED_PROTOCOL.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Names resolve on a resolver thread of libcurl's with the connect time-out; a cancelled
    // transfer leaves a pending resolution behind instead of waiting for it.
    curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
    // RunTransfer follows redirects itself, so that the delegate can decline one and the headers
    // can be filtered for the new URL.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Otherwise a proxy's answer to CONNECT would go through OnHeader and be taken for the
    // server's response.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, MarkAgentSocket);
    // At least 1, because 0 would select libcurl's default connect time-out and switch the
    // low-speed check off. The total time has no limit: with 60, a long download goes on unless it
    // stays below 1 byte per second for 60 seconds.
    const long timeout = static_cast<long>(std::max<uint32_t>(1, configuration.requestTimeoutSeconds));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeout);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, timeout);

    // An evaluator given with the task takes precedence over the session's. The choice is made
    // anew for each hop, since a redirect may lead to a host that needs another proxy.
    PacEvaluator& pac = hop.task->pac ? *hop.task->pac : *hop.settings->pac;
    const std::string proxy = configuration.useSystemProxy
                                  ? SelectProxyForUrl(hop.settings->proxySettings->Copy(), hop.url, pac,
                                                      hop.settings->options.pacTimeLimit, hop.cancelled)
                                  : std::string();
    // Choosing the proxy can take time, and a PAC evaluation that fails yields a direct
    // connection, so the flag is read again before the request is started.
    if (hop.cancelled->load()) {
        curl_easy_cleanup(curl);
        hop.curl = nullptr;
        return CURLE_ABORTED_BY_CALLBACK;
    }
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());  // "" never reads the environment

    const bool https = ascii::ToLower(hop.url).rfind("https:", 0) == 0;
    if (https && hop.delegate->ShouldAcceptServerTrustWithoutEvaluation()) {
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (!hop.settings->options.trustedRootsFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, hop.settings->options.trustedRootsFile.c_str());
        // Clears the default certificate directory, so that only the roots in the given file
        // count.
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }

    // Session headers first, task headers replace those of the same name.
    std::vector<std::pair<std::string, std::string>> merged;
    auto put = [&merged](const std::string& name, const std::string& value) {
        // A CR or LF would end the line and start another header, and a colon would shift the end
        // of the name. Such an entry is dropped without an error.
        if (HasControlCharacter(name) || HasControlCharacter(value) || name.find(':') != std::string::npos) return;
        for (auto& entry : merged)
            if (ascii::ToLower(entry.first) == ascii::ToLower(name)) {
                // Only the value changes; the name keeps its first spelling and place. Accept from
                // the session and accept from the task give one Accept line with the task's value.
                entry.second = value;
                return;
            }
        merged.emplace_back(name, value);
    };
    for (const auto& [name, value] : configuration.additionalHeaders) put(name, value);
    for (const auto& [name, value] : hop.task->headers) put(name, value);
    // Runs after the merge, so that the session's headers are filtered as well as the task's.
    std::erase_if(merged, [&hop](const auto& header) {
        const std::string name = ascii::ToLower(header.first);
        if (hop.redirectedHop && name == "host") return true;
        if (hop.bodyDropped && (name == "content-length" || name == "content-type")) return true;
        return hop.crossOrigin && (name == "authorization" || name == "cookie" || name == "proxy-authorization");
    });
    HeaderSlist slist;
    // A name followed by a semicolon is libcurl's form for a header with an empty value; a name
    // with a bare colon suppresses the header instead. The Expect line below uses the latter, so
    // that a large body is sent without first waiting for a 100 response.
    for (const auto& [name, value] : merged) slist.Add(value.empty() ? name + ";" : name + ": " + value);
    slist.Add("Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, slist.list);

    if (method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // The size is given because the body may contain zero bytes. libcurl keeps only the
        // pointer, so the vector must outlive the transfer. An empty body still needs a non-null
        // pointer, or libcurl would ask its read callback for the data.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS,
                         body && !body->empty() ? body->data() : reinterpret_cast<const uint8_t*>(""));
    } else if (method == "HEAD") {
        // With a custom method instead, libcurl would wait for the body that a HEAD response
        // announces but does not carry.
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hop);

    // The multi interface lets the worker look at the cancel flag every 50 ms.
    CURLM* multi = curl_multi_init();
    curl_multi_add_handle(multi, curl);
    CURLcode result = CURLE_OK;
    bool finished = false;
    while (!finished) {
        // Looked at before each step; a cancel that comes after the transfer has finished no
        // longer changes its result.
        if (hop.cancelled->load()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                result = message->data.result;
                finished = true;
            }
        }
        if (!finished && hop.redirected && hop.headersDone) {
            // The redirect is followed: the rest of this response is not needed.
            result = CURLE_OK;
            break;
        }
        if (!finished) curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    }
    // The easy handle must leave the multi handle before either is cleaned up.
    curl_multi_remove_handle(multi, curl);
    curl_multi_cleanup(multi);
    detail = errorBuffer;
    curl_easy_cleanup(curl);
    hop.curl = nullptr;
    return result;
}

}  // namespace

// The detail, libcurl's own error text, is appended in parentheses when there is one. A
// cancellation keeps its fixed text.
UrlTaskError MapCurlError(int curlCode, const std::string& detail) {
    const auto code = static_cast<CURLcode>(curlCode);
    auto error = [&](int64_t value, const char* text) {
        return UrlTaskError{value, detail.empty() ? std::string(text) : std::string(text) + " (" + detail + ")"};
    };
    switch (code) {
        case CURLE_ABORTED_BY_CALLBACK:
            return {kUrlErrorCancelled, "cancelled"};
        case CURLE_OPERATION_TIMEDOUT:
            return error(kUrlErrorTimedOut, "The request timed out.");
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return error(kUrlErrorCannotFindHost, "A server with the specified hostname could not be found.");
        case CURLE_COULDNT_CONNECT:
            return error(kUrlErrorCannotConnectToHost, "Could not connect to the server.");
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return error(kUrlErrorNetworkConnectionLost, "The network connection was lost.");
        case CURLE_PEER_FAILED_VERIFICATION:
            return error(kUrlErrorServerCertificateUntrusted, "The certificate for this server is invalid.");
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            return error(kUrlErrorSecureConnectionFailed, "A TLS error caused the secure connection to fail.");
        case CURLE_UNSUPPORTED_PROTOCOL:
            return error(kUrlErrorUnsupportedUrl, "unsupported URL");
        case CURLE_URL_MALFORMAT:
            return error(kUrlErrorBadUrl, "bad URL");
        case CURLE_TOO_MANY_REDIRECTS:
            return error(kUrlErrorHttpTooManyRedirects, "too many HTTP redirects");
        case CURLE_WEIRD_SERVER_REPLY:
            return error(kUrlErrorBadServerResponse, "bad server response");
        case CURLE_FILESIZE_EXCEEDED:
            return error(kUrlErrorDataLengthExceedsMaximum, "resource exceeds maximum size");
        default:
            return error(kUrlErrorUnknown, curl_easy_strerror(code));
    }
}

void RunTransfer(const TransferSettings& settings, const UrlTaskRequest& task, UrlSessionDelegate& delegate,
                 const std::atomic<bool>& cancelled) {
    // Each way out calls this exactly once and as the last step, after a download's temporary file
    // has been dealt with.
    auto complete = [&delegate](std::optional<UrlTaskError> error, int status) { delegate.DidComplete(error, status); };
    if (cancelled.load()) return complete(UrlTaskError{kUrlErrorCancelled, "cancelled"}, 0);
    const std::string lowered = ascii::ToLower(task.url);
    if (task.url.empty() || HasControlCharacter(task.url) || task.url.find(' ') != std::string::npos)
        return complete(UrlTaskError{kUrlErrorBadUrl, "bad URL"}, 0);
    if (lowered.rfind("http://", 0) != 0 && lowered.rfind("https://", 0) != 0)
        return complete(UrlTaskError{kUrlErrorUnsupportedUrl, "unsupported URL"}, 0);

    std::string temporaryPath;
    int file = -1;
    if (task.kind == UrlTaskRequest::Kind::kDownload) {
        temporaryPath = (std::filesystem::temp_directory_path() / "veyra-download-XXXXXX").string();
        // mkostemp replaces the X characters in place, so temporaryPath holds the real name
        // afterwards. O_CLOEXEC keeps the descriptor out of programs the process executes.
        file = mkostemp(temporaryPath.data(), O_CLOEXEC);
        if (file < 0) return complete(UrlTaskError{kUrlErrorCannotWriteToFile, "cannot create a temporary file"}, 0);
    }

    std::string url = task.url;
    // An upload is a POST with the task's body whatever its method says; the other kinds send no
    // body.
    std::string method = task.kind == UrlTaskRequest::Kind::kUpload ? "POST" : task.method;
    const std::vector<uint8_t>* body = task.kind == UrlTaskRequest::Kind::kUpload ? &task.body : nullptr;
    std::optional<UrlTaskError> error;
    int status = 0;
    bool bodyDropped = false;
    for (int hops = 0;; ++hops) {
        // The first request is not a redirect: a limit of 2 allows the requests with hops 0, 1 and
        // 2, and a third redirect ends in the error.
        if (hops > settings.options.maxRedirections) {
            error = MapCurlError(CURLE_TOO_MANY_REDIRECTS, "");
            break;
        }
        Hop hop;
        hop.redirectedHop = hops > 0;
        hop.bodyDropped = bodyDropped;
        // Compared with the first URL, not the previous one, so a chain that comes back to the
        // first origin carries its credentials again. bodyDropped, in contrast, stays set once it
        // is set.
        hop.crossOrigin = Origin(url) != Origin(task.url);
        hop.delegate = &delegate;
        hop.task = &task;
        hop.settings = &settings;
        hop.cancelled = &cancelled;
        hop.url = url;
        hop.file = file;
        std::string detail;
        const CURLcode code = PerformHop(hop, method, body, detail);
        if (code == CURLE_OK && hop.redirected) {
            url = hop.redirectUrl;
            // Like browsers: 303, and 301/302 after a POST, continue with a GET without body.
            if (hop.redirectStatus == 303 ||
                ((hop.redirectStatus == 301 || hop.redirectStatus == 302) && method == "POST")) {
                // 307 and 308 do not come here and repeat the request with the same method and
                // body.
                method = "GET";
                body = nullptr;
                bodyDropped = true;
            }
            continue;
        }
        // Both failures in OnData reach this point as CURLE_WRITE_ERROR; the flags in the Hop tell
        // them apart.
        if (code == CURLE_WRITE_ERROR && hop.overLimit) {
            error = UrlTaskError{kUrlErrorDataLengthExceedsMaximum, "resource exceeds maximum size"};
        } else if (code == CURLE_WRITE_ERROR && hop.fileWriteFailed) {
            error = UrlTaskError{kUrlErrorCannotWriteToFile, "cannot write to the download file"};
        } else if (code != CURLE_OK) {
            error = MapCurlError(code, detail);
        } else {
            status = hop.status;
        }
        break;
    }
    if (file >= 0) {
        close(file);
        // The delegate must move or copy the file during this call, because the path is removed
        // right after it. If the file was moved away, the removal finds nothing and its result is
        // ignored.
        if (!error) delegate.DidFinishDownloadingTo(temporaryPath);
        std::error_code ignored;
        std::filesystem::remove(temporaryPath, ignored);
    }
    complete(error, error ? 0 : status);
}

}  // namespace veyra::platform::curlsession
