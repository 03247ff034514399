/*
 * Fetches the text of a PAC script with one web request that is bounded in time and size. The URL
 * is checked and split first, the request then runs asynchronously on the pool, and the calling
 * thread waits for its future. Each failure is traced or simply returned as false, and the
 * caller's string is written only on the last step of a success.
 */
#include "util/pac_us/PacContents.h"

#include <exception>
#include <future>

#include "logging/TraceLog.h"
#include "text/AsciiText.h"
#include "util/clock_us/Ticker.h"
#include "util/httpclient_us/BaseHttpClient.h"

namespace veyra::util {

bool GetPacContents_dsk(const std::string& pacUrl, std::string& contents, std::shared_ptr<ThreadPool>& pool,
                        std::chrono::milliseconds timeLimit) {
    using logging::eLogError;
    using logging::eLogInfo;
    using logging::eLogWarning;
    if (pacUrl.empty()) return false;
    try {
        // The pool is handed back through the reference, so a caller that keeps the pointer reuses
        // it for the next download. It is created before the URL is examined, so even a refused
        // URL leaves a pool behind.
        if (!pool) pool = std::make_shared<ThreadPool>("GetPacContents_dskThreadPool", 1);
        if (ascii::StartsWithNoCase(pacUrl, "file://")) {
            VEYRA_TRACE(eLogInfo, "Skip downloading pac file as it starts with file");
            return false;
        }
        HttpProtocol protocol = HttpProtocol::http;
        std::string host;
        uint16_t port = 0;
        std::string path;
        if (const auto error = ParseURL(pacUrl, protocol, host, port, path)) {
            VEYRA_TRACE(eLogWarning, "ParseUrl failed with error:%s(%d)", error.message().c_str(), error.value());
            return false;
        }

        if (path.empty()) path = "/";  // a URL without a path asks for the server's root
        PacHttpClient client(protocol, host, port, pool, GetDefaultTicker());
        auto body = std::make_shared<std::string>();
        HttpRequest request(path, body);
        // One byte more than the limit is kept, so that a longer script is recognised and refused.
        request.bodySinkLimit = kMaxPacScriptBytes + 1;
        std::future<HttpResponse> future = client(std::move(request));
        // The wait comes before get, which would block without a limit. The steady clock keeps the
        // limit independent of changes to the system time.
        if (future.wait_until(std::chrono::steady_clock::now() + timeLimit) != std::future_status::ready) {
            VEYRA_TRACE(eLogWarning, "Downloading Pac file timed out");
            return false;
        }
        // get rethrows an exception stored in the future; the handlers below turn it into false.
        const HttpResponse response = future.get();
        // Any status other than 200 is a failure, even one such as 204 that reports success in
        // HTTP.
        if (!response.error && response.status == 200) {
            // With a limit of 1048576 bytes, a script of exactly that size passes, while 1048577
            // kept bytes prove that it is too long.
            if (response.body && response.body->size() > kMaxPacScriptBytes) {
                VEYRA_TRACE(eLogError, "PAC file from %s is longer than %zu bytes; it is not used", pacUrl.c_str(),
                            kMaxPacScriptBytes);
                return false;
            }
            if (response.body && !response.body->empty()) {
                contents = *response.body;
                return true;
            }
            VEYRA_TRACE(eLogError, "PAC file from %s does not contain a body", pacUrl.c_str());
            return false;
        }
        VEYRA_TRACE(eLogError, "Downloading Pac failed with error: %s(%d) or response status: %d",
                    response.error.message().c_str(), response.error.value(), response.status);
        return false;
    } catch (const std::exception& e) {
        VEYRA_TRACE(eLogWarning, "Exception %s thrown while getting pac content", e.what());
        return false;
    } catch (...) {
        VEYRA_TRACE(eLogWarning, "Exception %s thrown while getting pac content", "of unknown type");
        return false;
    }
}

}  // namespace veyra::util
