/*
 * Carries out one HTTP/1.1 request on its own connection as a chain of asynchronous steps:
 * resolve, connect, write, then read the status line, the headers and the body. Each handler
 * either starts the next step or records an error and starts nothing more, which leaves the I/O
 * context without work. operator() drives that context, watches for a stop request and for idle
 * time, and fulfils the promise at the end. The handlers hold a plain this, so the transport must
 * outlive the run. Bytes read past one part stay in m_responseBuffer for the next.
 */
#include "util/http_us/AsioHttpTransport.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <ostream>
#include <sstream>

#include "logging/TraceLog.h"
#include "netbind/AgentSocketMark.h"
#include "util/http_us/HttpMessage.h"

namespace veyra::util::http {

namespace {
// Guards g_limits. A transport copies the limits when it is constructed, so a change reaches later
// transports and not those already made.
std::mutex g_limitsMutex;
SocketTransportLimits g_limits;

// The response buffer holds at most one header block (and the reserved first read).
size_t ResponseBufferLimit(const SocketTransportLimits& limits) {
    // The lower bound matches the prepare call in Start, which would throw if the buffer's maximum
    // were smaller: a header limit of 8192 still gives 16384, while 65536 stays 65536.
    return std::max<size_t>(limits.maxHeaderBytes, 16384);
}

// The agent's own connections carry its mark, so that its interception lets them pass.
void MarkAgentSocket(boost::asio::ip::tcp::socket& socket) {
    // A failure is traced and the socket is used without the mark.
    if (const auto error = platform::ApplyAgentSocketMark(socket.native_handle()))
        VEYRA_TRACE(logging::eLogError, "Marking the socket with the agent's mark failed: %s", error.message().c_str());
}
}  // namespace

SocketTransportLimits GetSocketTransportLimits() {
    std::lock_guard lock(g_limitsMutex);
    return g_limits;
}

void SetSocketTransportLimits(const SocketTransportLimits& limits) {
    std::lock_guard lock(g_limitsMutex);
    g_limits = limits;
}

namespace impl {

using boost::system::error_code;

// Members are initialised in the order of their declaration, so m_endpoint, which reads host, has
// to be declared before m_host, which moves from it.
AsioHttpTransport::AsioHttpTransport(std::weak_ptr<std::atomic<bool>> stopFlag, std::shared_ptr<Ticker> ticker,
                                     std::string host, uint16_t port, const HttpRequest& request)
    : BaseHttpTransport(std::move(stopFlag), std::move(ticker), request),
      m_resolver(m_ioContext),
      m_responseBuffer(ResponseBufferLimit(GetSocketTransportLimits())),
      m_endpoint(host + ":" + std::to_string(port)),
      m_host(std::move(host)),
      m_port(port),
      m_socket(m_ioContext),
      m_limits(GetSocketTransportLimits()) {
    Touch();
}

AsioHttpTransport::~AsioHttpTransport() = default;

std::string AsioHttpTransport::ErrorText(const error_code& error) const {
    return std::string(error.category().name()) + ":" + std::to_string(error.value());
}

AsioHttpTransport::tcp::socket& AsioHttpTransport::GetSocket() { return m_socket; }

// Gives the caller a socket to bind or set up before the connection is made. If none is open, an
// IPv4 one is opened and marked, and m_socketPreopened then keeps ConnectNext from replacing it,
// which limits the request to IPv4 addresses. On failure the result is null and the error is in
// m_response.
boost::asio::ip::tcp::socket* AsioHttpTransport::GetSocketPtr() {
    tcp::socket& socket = GetSocket();
    if (!socket.is_open()) {
        error_code error;
        socket.open(tcp::v4(), error);
        if (error) {
            VEYRA_TRACE(logging::eLogError, "Error opening socket (%s)", error.message().c_str());
            m_response.error = error;
            return nullptr;
        }
        MarkAgentSocket(socket);
        m_socketPreopened = true;
    }
    return &socket;
}

void AsioHttpTransport::Start() {
    // A line break in the target or a header would let the caller's text forge further header
    // lines or a second request: refuse the request before anything is sent.
    bool unsafe = ContainsLineBreak(m_request.path) || ContainsLineBreak(m_host);
    // A colon in a name would move the split between name and value: the name "A:B" with the value
    // "c" would be read as header A with the value "B: c".
    for (const auto& [name, value] : m_request.headers)
        unsafe = unsafe || ContainsLineBreak(name) || ContainsLineBreak(value) || name.find(':') != std::string::npos;
    if (unsafe) {
        VEYRA_TRACE(logging::eLogError, "Refusing request to %s: line break in request line or header",
                    m_endpoint.c_str());
        m_response.error = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
        // No asynchronous work has been queued, so operator() finds the context finished at once
        // and delivers this error.
        return;
    }

    // The whole request, body included, is put together before the name is resolved, so that a
    // single write sends it later.
    std::ostream request(&m_requestBuffer);
    request << HttpMethodText(m_request.method) << ' ' << m_request.path << " HTTP/1.1\r\n";
    for (const auto& [name, value] : m_request.headers) request << name << ": " << value << "\r\n";
    request << "\r\n";
    if (m_request.body) request << *m_request.body;

    m_responseBuffer.prepare(16384);
    VEYRA_TRACE(logging::eLogDebug, "Starting resolution to %s", m_endpoint.c_str());
    // Opens the timed phase that HandleResolve closes; the connect, send, wait and receive times
    // are taken in the same way, from one handler to the next.
    StartPhase();
    Touch();
    Resolve();
}

void AsioHttpTransport::Resolve() {
    m_resolver.async_resolve(
        m_host, std::to_string(m_port),
        [this](const error_code& error, const tcp::resolver::results_type& results) { HandleResolve(error, results); });
}

void AsioHttpTransport::HandleResolve(const error_code& error, const tcp::resolver::results_type& results) {
    m_response.resolveTimeMs = StopPhase();
    Touch();
    if (error) {
        VEYRA_TRACE(logging::eLogError, "Error resolving %s (%s)", m_endpoint.c_str(), ErrorText(error).c_str());
        // Callers see this one code for any resolver failure; the trace line above keeps the
        // actual one.
        m_response.error = boost::asio::error::host_not_found;
        return;
    }
    VEYRA_TRACE(logging::eLogDebug, "Starting connection to %s", m_endpoint.c_str());
    StartPhase();
    // Kept in members because the walk through the addresses goes on across several connect
    // callbacks.
    m_endpoints = results;
    m_nextEndpoint = m_endpoints.begin();
    // Preset so that a list that is empty, or whose addresses are all skipped, ends in an error. A
    // default error_code would make HandleConnect take the missing connection for a success.
    m_lastConnectError = boost::asio::error::host_not_found;
    ConnectNext();
}

void AsioHttpTransport::ConnectNext() {
    tcp::socket& socket = GetSocket();
    // Every resolved address is tried in turn; a socket the caller opened (and perhaps bound)
    // beforehand is kept and only addresses of its family are tried.
    while (m_nextEndpoint != m_endpoints.end()) {
        const tcp::endpoint endpoint = m_nextEndpoint->endpoint();
        // Advanced before the connect starts, so that the callback's call of ConnectNext goes on
        // with the following address.
        ++m_nextEndpoint;
        error_code error;
        if (m_socketPreopened) {
            const auto local = socket.local_endpoint(error);
            if (!error && local.protocol() != endpoint.protocol()) continue;
        } else {
            // A failed attempt leaves the socket open and perhaps of the wrong family, so it is
            // closed and opened for this address. The new handle carries no mark yet, hence the
            // call of MarkAgentSocket below.
            if (socket.is_open()) socket.close(error);
            socket.open(endpoint.protocol(), error);
            if (error) {
                m_lastConnectError = error;
                continue;
            }
            MarkAgentSocket(socket);
        }
        socket.async_connect(endpoint, [this, endpoint](const error_code& connectError) {
            Touch();
            if (!connectError) {
                HandleConnect(connectError);
                return;
            }
            m_lastConnectError = connectError;
            VEYRA_TRACE(logging::eLogDebug, "Connecting to %s at %s failed (%s)", m_endpoint.c_str(),
                        endpoint.address().to_string().c_str(), ErrorText(connectError).c_str());
            ConnectNext();
        });
        // One attempt is now pending; the loop goes round only for addresses that were skipped or
        // whose socket could not be opened.
        return;
    }
    HandleConnect(m_lastConnectError);
}

// Closes the connect phase and says whether the request may go on. On failure the socket is closed
// and the error set, so the caller has only to return.
bool AsioHttpTransport::ConnectPhaseDone(const error_code& error) {
    m_response.connectTimeMs = StopPhase();
    if (error) {
        VEYRA_TRACE(logging::eLogError, "Error connecting to %s (%s)", m_endpoint.c_str(), ErrorText(error).c_str());
        // Callers tell a server they cannot reach by this one code, whatever the cause; the trace
        // line keeps the cause.
        m_response.error = boost::asio::error::connection_refused;
        CloseSocket();
        return false;
    }
    // The remote address is looked up for the trace alone, and failing to get it does not fail the
    // connection.
    if (logging::TraceEnabled()) {
        error_code remoteError;
        const auto remote = GetSocket().remote_endpoint(remoteError);
        if (remoteError) {
            VEYRA_TRACE(logging::eLogError, "Failed to acquire remote endpoint for %s error: %s", m_endpoint.c_str(),
                        remoteError.message().c_str());
        } else {
            VEYRA_TRACE(logging::eLogDebug, "Connected to %s (%s:%s)", m_endpoint.c_str(),
                        remote.address().to_string().c_str(), std::to_string(remote.port()).c_str());
        }
    }
    return true;
}

void AsioHttpTransport::HandleConnect(const error_code& error) {
    if (!ConnectPhaseDone(error)) return;
    StartPhase();
    WriteRequest();
}

void AsioHttpTransport::WriteRequest() {
    boost::asio::async_write(m_socket, m_requestBuffer,
                             [this](const error_code& error, std::size_t bytes) { HandleWriteRequest(error, bytes); });
}

void AsioHttpTransport::HandleWriteRequest(const error_code& error, std::size_t) {
    m_response.sendTimeMs = StopPhase();
    Touch();
    if (error) {
        VEYRA_TRACE(logging::eLogError, "Error writing to %s (%s)", m_endpoint.c_str(), ErrorText(error).c_str());
        Fail(error);
        return;
    }
    VEYRA_TRACE(logging::eLogDebug, "Starting to read from %s", m_endpoint.c_str());
    StartPhase();
    ReadStatusLine();
}

// The read may take in more than the line; ParseHttpStatus removes just the line and leaves the
// rest for the header step. If the buffer fills up without a line end, the error is not_found,
// which Fail turns into message_size.
void AsioHttpTransport::ReadStatusLine() {
    boost::asio::async_read_until(
        m_socket, m_responseBuffer, "\r\n",
        [this](const error_code& error, std::size_t bytes) { HandleReadStatus(error, bytes); });
}

// Match condition for async_read_until: the flag tells whether the block is complete, and the
// iterator is the position after it or the place where the next search starts. Without a match
// that place is the beginning, so an end mark split between two packets is still found.
std::pair<HeaderBlockMatcher::iterator, bool> HeaderBlockMatcher::operator()(iterator begin, iterator end) const {
    // An empty header block is the empty line alone (it may arrive after the status line, in a
    // later packet); otherwise the block ends with the first empty line after a header line.
    iterator i = begin;
    if (i == end) return {begin, false};
    if (*i == '\r') {
        ++i;
        // A lone carriage return does not yet show whether the block is empty, so more data is
        // needed.
        if (i == end) return {begin, false};
        if (*i == '\n') return {++i, true};
    }
    const char kEnd[] = "\r\n\r\n";
    int matched = 0;
    for (i = begin; i != end; ++i) {
        if (*i == kEnd[matched]) {
            // The returned position is past the last line feed, so the byte count given to
            // HandleReadHeaders includes the empty line.
            if (++matched == 4) return {++i, true};
        } else {
            // After a mismatch a carriage return may itself begin the end mark. In "\r\r\n\r\n"
            // the second byte sets matched back to 1, and the next three bytes bring it to 4.
            matched = *i == '\r' ? 1 : 0;
        }
    }
    return {begin, false};
}

void AsioHttpTransport::ReadHeaders() {
    boost::asio::async_read_until(
        m_socket, m_responseBuffer, HeaderBlockMatcher{},
        [this](const error_code& error, std::size_t bytes) { HandleReadHeaders(error, bytes); });
}

// Completes as soon as one byte has arrived, so that the body is handled piece by piece.
// ConsumeBody has emptied the buffer before this is called, which leaves room to read into.
void AsioHttpTransport::ReadContent() {
    boost::asio::async_read(m_socket, m_responseBuffer, boost::asio::transfer_at_least(1),
                            [this](const error_code& error, std::size_t bytes) { HandleReadContent(error, bytes); });
}

// An end of stream is not yet a failure in HandleReadContent: ConsumeBody decides whether the body
// was complete. Other errors end the request there.
bool AsioHttpTransport::IsStreamEnd(const error_code& error) const { return error == boost::asio::error::eof; }

// Errors are ignored because the socket may not be connected or may be closed already. Closing
// also cancels an operation still pending on it.
void AsioHttpTransport::CloseSocket() {
    error_code ignored;
    m_socket.shutdown(tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
}

void AsioHttpTransport::Fail(const error_code& error) {
    // A full buffer without the end of the line or header block: the server sent too much.
    m_response.error = error == boost::asio::error::not_found
                           ? boost::system::errc::make_error_code(boost::system::errc::message_size)
                           : error;
    CloseSocket();
}

void AsioHttpTransport::HandleReadStatus(const error_code& error, std::size_t) {
    m_response.waitTimeMs = StopPhase();
    Touch();
    if (error) {
        VEYRA_TRACE(logging::eLogError, "Error reading from %s (%s)", m_endpoint.c_str(), ErrorText(error).c_str());
        Fail(error);
        return;
    }
    if (ParseHttpStatus()) {
        // A status line directly followed by the empty line: the header block is empty.
        const auto data = m_responseBuffer.data();
        // Taken after ParseHttpStatus, which has removed the status line, so this view starts at
        // the header block.
        const std::string_view pending(static_cast<const char*>(data.data()), data.size());
        if (pending.substr(0, 2) == "\r\n") {
            HandleReadHeaders({}, 2);
            return;
        }
        ReadHeaders();
    } else {
        // ParseHttpStatus has already set the error.
        CloseSocket();
    }
}

// Takes the status line out of the response buffer. False means that the line could not be read as
// one; a status such as 404 sets the response's error but returns true, so its headers and body
// are still read.
bool AsioHttpTransport::ParseHttpStatus() {
    std::istream in(&m_responseBuffer);
    uint16_t status = 0;
    if (!ReadHttpStatusLine(in, status)) {
        VEYRA_TRACE(logging::eLogError, "Invalid HTTP response from %s", m_endpoint.c_str());
        m_response.error = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
        return false;
    }
    m_response.status = status;
    if (status < 200 || status > 299) {
        VEYRA_TRACE(logging::eLogWarning, "HTTP %s response from %s", std::to_string(status).c_str(),
                    m_endpoint.c_str());
        m_response.error = MakeHttpResponseError(status);
    }
    return true;
}

void AsioHttpTransport::HandleReadHeaders(const error_code& error, std::size_t bytes) {
    Touch();
    if (error) {
        VEYRA_TRACE(logging::eLogError, "Error reading HTTP headers from %s (%s)", m_endpoint.c_str(),
                    ErrorText(error).c_str());
        Fail(error);
        return;
    }
    const auto data = m_responseBuffer.data();
    // Copied out before consume gives up the bytes. What follows the block in the buffer already
    // belongs to the body and stays there.
    const std::string block(static_cast<const char*>(data.data()), bytes);
    m_responseBuffer.consume(bytes);
    std::istringstream in(block);
    auto headers = std::make_shared<HeaderMap>();
    ParseHttpHeaders(in, headers);
    if (m_response.status >= 100 && m_response.status < 200 && m_response.status != 101) {
        // An interim answer (100 Continue, 103 Early Hints): the final one follows on the same
        // connection; its headers are not the response's.
        m_interimBytes += bytes;
        if (m_interimBytes > m_limits.maxHeaderBytes) {
            VEYRA_TRACE(logging::eLogError, "Error reading HTTP headers from %s (%s)", m_endpoint.c_str(),
                        "too many interim responses");
            Fail(boost::system::errc::make_error_code(boost::system::errc::message_size));
            return;
        }
        m_response.status = 0;
        // ParseHttpStatus set an error for the interim status, since it is not in the 200s; left
        // in place, it would make a successful final answer look failed.
        m_response.error.clear();
        ReadStatusLine();
        return;
    }
    // Entries already in the caller's map under the same name are overwritten.
    if (m_request.headerSink)
        for (const auto& [name, value] : *headers) (*m_request.headerSink)[name] = value;

    // A body of which only a bounded part is stored costs no memory of its size: no size limit.
    const size_t bodyLimit = m_request.bodySinkLimit != SIZE_MAX ? SIZE_MAX : m_limits.maxBodyBytes;
    // The status and the HEAD method are passed along with the headers because in HTTP they can
    // rule out a body even when the headers give a length.
    m_decoder =
        std::make_unique<BodyDecoder>(*headers, m_response.status, m_request.method == HttpMethod::HEAD, bodyLimit);
    if (m_decoder->HeaderError()) {
        VEYRA_TRACE(logging::eLogError, "Error reading HTTP headers from %s (%s)", m_endpoint.c_str(),
                    ErrorText(m_decoder->HeaderError()).c_str());
        Fail(m_decoder->HeaderError());
        return;
    }
    VEYRA_TRACE(logging::eLogDebug, "Reading response body from %s", m_endpoint.c_str());
    StartPhase();
    // Called before any further read, because the body may have arrived with the headers or be
    // empty; waiting for more bytes first could then last until the idle timeout.
    ConsumeBody(false, {});
}

void AsioHttpTransport::HandleReadContent(const error_code& error, std::size_t) {
    Touch();
    if (error && !IsStreamEnd(error)) {
        VEYRA_TRACE(logging::eLogError, "Error reading body from %s (%s)", m_endpoint.c_str(),
                    ErrorText(error).c_str());
        Fail(error);
        return;
    }
    ConsumeBody(static_cast<bool>(error), error);
}

// Decodes what is in the buffer, stores it and decides what comes next: fail, finish or read more.
// streamEnded says that the peer has closed the stream, and endError says how.
void AsioHttpTransport::ConsumeBody(bool streamEnded, const error_code& endError) {
    const auto data = m_responseBuffer.data();
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    size_t decoded = 0;
    std::string* sink = m_request.bodySink.get();
    const bool bounded = sink && m_request.bodySinkLimit != SIZE_MAX;
    if (bounded) {
        // A bounded body is decoded into a scratch string first, so that the part beyond the limit
        // can be cut off before it reaches the caller's string.
        m_boundedBody.clear();
        sink = &m_boundedBody;
    }
    const error_code error = m_decoder->Feed(bytes, sink, decoded);
    // The decoder has been given the whole view, so the buffer is emptied; bytes must not be used
    // after this.
    m_responseBuffer.consume(bytes.size());
    if (bounded && m_request.bodySink->size() < m_request.bodySinkLimit) {
        // With a limit of 1000 and 900 bytes stored, room is 100, so of 300 new bytes the first
        // 100 are appended and the rest dropped. Reading goes on after the limit is reached.
        const size_t room = m_request.bodySinkLimit - m_request.bodySink->size();
        m_request.bodySink->append(m_boundedBody, 0, std::min(room, m_boundedBody.size()));
    }
    if (decoded > 0) {
        m_response.bytesReceived += static_cast<int64_t>(decoded);
        ++m_response.readCount;
    }
    if (error) {
        VEYRA_TRACE(logging::eLogError, "Error reading body from %s (%s)", m_endpoint.c_str(),
                    ErrorText(error).c_str());
        Fail(error);
        return;
    }
    // Tested before streamEnded, so a body whose last bytes come together with the close counts as
    // complete.
    if (m_decoder->Complete()) {
        FinishBody();
        return;
    }
    if (streamEnded) {
        // Only a body that runs to the close ends with the plain end of the stream; a body with
        // a length or chunk framing that is cut short, or any body of a TLS stream cut without
        // its closing alert, is incomplete.
        if (m_decoder->GetFraming() == BodyDecoder::Framing::kUntilClose && endError == boost::asio::error::eof) {
            FinishBody();
            return;
        }
        VEYRA_TRACE(logging::eLogError, "Error reading body from %s (%s)", m_endpoint.c_str(),
                    ErrorText(endError).c_str());
        m_response.receiveTimeMs = StopPhase();
        Fail(endError);
        return;
    }
    ReadContent();
}

// Leaves m_response.error as it is, so an answer with an error status keeps that error although
// its body was read in full. Closing the socket leaves the context no more work, which ends the
// loop in operator().
void AsioHttpTransport::FinishBody() {
    m_response.receiveTimeMs = StopPhase();
    CloseSocket();
    VEYRA_TRACE(logging::eLogDebug, "Finished reading from %s", m_endpoint.c_str());
}

// Runs the request on the calling thread until it ends. The context works in slices of at most 100
// ms, so a stop request or an idle timeout is noticed between slices, without a timer of its own.
void AsioHttpTransport::operator()() {
    try {
        for (;;) {
            m_ioContext.run_for(std::chrono::milliseconds(100));
            // The context is stopped when no work is left, that is, when the chain of handlers has
            // ended. This comes before the stop check, so a request that has just finished keeps
            // its own outcome.
            if (m_ioContext.stopped()) break;
            if (IsStopRequested()) {
                CloseSocket();
                // Set after the close, and the context is not run again, so the handler of the
                // cancelled operation cannot overwrite this error.
                m_response.error = boost::asio::error::connection_aborted;
                break;
            }
            // Measured from the last activity and not from the start, so a long transfer may run
            // past the limit as long as data keeps arriving.
            if (std::chrono::steady_clock::now() - m_lastActivity > m_limits.idleTimeout) {
                VEYRA_TRACE(logging::eLogError, "Timed out waiting for %s", m_endpoint.c_str());
                CloseSocket();
                m_response.error = boost::asio::error::timed_out;
                break;
            }
        }
    } catch (const std::exception& e) {
        VEYRA_TRACE(logging::eLogInfo, "Exception '%s' on request '%s'", e.what(), m_request.path.c_str());
        // An exception from a handler is reported as status 400, replacing whatever status and
        // error were there before.
        m_response.status = 400;
        m_response.error = MakeHttpResponseError(400);
    } catch (...) {
        VEYRA_TRACE(logging::eLogInfo, "Bad request '%s'", m_request.path.c_str());
        m_response.status = 400;
        m_response.error = MakeHttpResponseError(400);
    }
    // Reached from each way out of the loop and from both catch blocks, so whoever waits for the
    // response gets one.
    FulfilPromise();
}

}  // namespace impl
}  // namespace veyra::util::http
