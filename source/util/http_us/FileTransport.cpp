/*
 * Answers a file request from the local disk in the form of an HTTP response. GetFileTransport
 * refuses requests that do not fit the protocol; an accepted one runs in operator(), which checks
 * the path, has LoadFile append the contents to the caller's body sink and then fulfils the
 * promise. Outcomes with an HTTP counterpart become a status such as 404 or 403, while system
 * failures are reported through the response's error code.
 */
#include "util/http_us/FileTransport.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "logging/TraceLog.h"

namespace veyra::util::http {

namespace impl {

namespace fs = std::filesystem;

FileTransport::~FileTransport() = default;

void FileTransport::Finish(uint16_t status) {
    m_response.status = status;
    m_response.error = MakeHttpResponseError(status);
}

// Without a body sink the file is not opened: the request still ends with status 200, and
// bytesReceived keeps the size that operator() stored beforehand.
void FileTransport::LoadFile(const std::string& path, uint64_t size) {
    if (m_request.bodySink) {
        std::ifstream in(path, std::ios::in | std::ios::binary);
        if (!in) {
            const int number = errno;
            VEYRA_TRACE(logging::eLogError, "Error %s opening '%s'", std::to_string(number).c_str(),
                        m_request.path.c_str());
            m_response.error = boost::system::error_code(number, boost::system::system_category());
            m_response.bytesReceived = 0;
            return;
        }
        // The phase starts after the open, so receiveTimeMs covers reading only.
        StartPhase();
        std::string& sink = *m_request.bodySink;
        // Written as a subtraction because adding size to the sink's length could wrap around.
        // Past this check the size also fits the cast to size_t below.
        if (size > sink.max_size() - sink.size()) {
            VEYRA_TRACE(logging::eLogError, "Error overflow opening '%s'", m_request.path.c_str());
            m_response.error = boost::system::error_code(errno, boost::system::system_category());
            m_response.bytesReceived = 0;
            return;
        }
        // The sink may already hold data, which is kept. With 10 bytes present and a 5-byte file,
        // before is 10 and bytesReceived becomes 5.
        const size_t before = sink.size();
        sink.reserve(before + static_cast<size_t>(size));
        sink.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        m_response.receiveTimeMs = StopPhase();
        if (in.bad()) {
            // A read that failed part way is not a complete file.
            VEYRA_TRACE(logging::eLogError, "Error reading '%s'", m_request.path.c_str());
            sink.resize(before);
            m_response.error = boost::system::error_code(EIO, boost::system::system_category());
            m_response.bytesReceived = 0;
            return;
        }
        // Counts what was really appended, which differs from size if the file changed after it
        // was measured. Content-Length is taken from this figure.
        m_response.bytesReceived = static_cast<int64_t>(sink.size() - before);
    }
    if (m_response.error) return;
    if (m_request.headerSink) {
        (*m_request.headerSink)["Content-Length"] = std::to_string(m_response.bytesReceived);
        (*m_request.headerSink)["Content-Type"] = "text/plain";
    }
    ++m_response.readCount;
    m_response.status = 200;
}

void FileTransport::operator()() {
    try {
        fs::path path(m_request.path);
        std::error_code error;
        const auto status = fs::status(path, error);
        // Tested before the error code, because a missing file can set that as well and would then
        // be reported as a system error instead of 404.
        if (status.type() == fs::file_type::not_found) {
            VEYRA_TRACE(logging::eLogInfo, "File '%s' does not exist", m_request.path.c_str());
            Finish(404);
        } else if (error) {
            VEYRA_TRACE(logging::eLogError, "Error %s loading '%s'", error.message().c_str(), m_request.path.c_str());
            m_response.error = boost::system::error_code(error.value(), boost::system::system_category());
        } else {
            // Resolves symbolic links, so the directory and size checks and the open all work on
            // the target.
            path = fs::canonical(path, error);
            if (error) {
                VEYRA_TRACE(logging::eLogError, "Error %s loading '%s'", error.message().c_str(),
                            m_request.path.c_str());
                m_response.error = boost::system::error_code(error.value(), boost::system::system_category());
            } else if (fs::is_directory(path, error)) {
                VEYRA_TRACE(logging::eLogInfo, "File '%s' is a directory", m_request.path.c_str());
                Finish(403);
            } else {
                const auto size = fs::file_size(path, error);
                if (error) {
                    VEYRA_TRACE(logging::eLogError, "Error %s checking file size", error.message().c_str());
                    m_response.error = boost::system::error_code(error.value(), boost::system::system_category());
                } else {
                    m_response.bytesReceived = static_cast<int64_t>(size);
                    LoadFile(path.string(), size);
                }
            }
        }
    } catch (...) {
        // Anything thrown above, such as a failed path conversion or allocation, ends as status
        // 400 instead of leaving the thread function.
        VEYRA_TRACE(logging::eLogInfo, "Bad request '%s'", m_request.path.c_str());
        Finish(400);
    }
    // Reached after normal and caught outcomes alike, so a caller waiting on the future gets its
    // response.
    FulfilPromise();
}

}  // namespace impl

std::unique_ptr<BaseHttpTransport> GetFileTransport(std::weak_ptr<std::atomic<bool>> stopFlag,
                                                    std::shared_ptr<Ticker> ticker, HttpProtocol protocol,
                                                    const std::string& host, uint16_t port,
                                                    const HttpRequest& request) {
    // The request is checked here because the transport itself does not look at the method, host
    // or port again.
    if (protocol != HttpProtocol::file) {
        VEYRA_TRACE(logging::eLogError, "Invalid file:// protocol '%s'",
                    std::string(HttpProtocolText(protocol)).c_str());
        return nullptr;
    }
    if (request.method != HttpMethod::GET) {
        VEYRA_TRACE(logging::eLogError, "Invalid file:// method '%s'",
                    std::string(HttpMethodText(request.method)).c_str());
        return nullptr;
    }
    if (!host.empty()) {
        VEYRA_TRACE(logging::eLogError, "Cannot specify server for file:// protocol");
        return nullptr;
    }
    if (port != 0) {
        VEYRA_TRACE(logging::eLogError, "Cannot specify port for file:// protocol");
        return nullptr;
    }
    if (request.path.empty() || request.path == "/") {
        VEYRA_TRACE(logging::eLogError, "Cannot specify empty path for file:// protocol");
        return nullptr;
    }
    return std::make_unique<impl::FileTransport>(std::move(stopFlag), std::move(ticker), request);
}

}  // namespace veyra::util::http
