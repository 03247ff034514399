// One accepted connection of the local proxy until a bridge takes it over or it is closed.
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <ctime>

#include "logging/DiagnosticLogMacros.h"
#include "logging/LocalTime.h"
#include "logging/TraceLog.h"
#include "text/AsciiText.h"
#include "util/httpclient_us/UserAgent.h"
#include "veyra_us/proxy-comm_dsk/AcceptorState.h"

namespace veyra::proxycomm {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Compares the whole name without regard to case, so "Cookie" is found but "Cookie-Policy" is not.
bool IsCredentialHeader(std::string_view name) {
    static constexpr std::string_view kNames[] = {"authorization", "proxy-authorization", "cookie", "set-cookie",
                                                  "x-ferrant-authorization"};
    for (auto known : kNames) {
        if (ascii::EqualsNoCase(name, known)) return true;
    }
    return false;
}

std::string HttpDate() { return util::FormatUtcTime(std::chrono::system_clock::now(), "%a, %d %b %Y %H:%M:%S GMT"); }

}  // namespace

// Copies the header line by line and replaces the value of a credential header, so "Cookie: a=1"
// becomes "Cookie: ********". The name stays readable for the trace. Lines without a colon and
// other headers are copied unchanged.
std::string MaskCredentialHeaders(std::string_view header) {
    std::string out;
    out.reserve(header.size());
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find("\r\n", at);
        // The last line has no line end when the header comes from GetHeader. It then runs to the
        // end of the text, and no "\r\n" is added behind it.
        if (end == std::string_view::npos) end = header.size();
        const std::string_view line = header.substr(at, end - at);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && IsCredentialHeader(line.substr(0, colon))) {
            out.append(line.substr(0, colon + 1));
            out.append(" ********");
        } else {
            out.append(line);
        }
        if (end < header.size()) out.append("\r\n");
        // May step past the end after the last line; the loop condition then stops before anything
        // is read there.
        at = end + 2;
    }
    return out;
}

// The timer is built from m_shared, not from the parameter, which has been moved from. This needs
// m_shared to be declared before the timer in the class. No operation starts here, because
// shared_from_this works only once a shared_ptr owns the object; Start begins the work.
Acceptor::PreBridge::PreBridge(std::shared_ptr<Acceptor::Shared> shared, tcp::socket downstream,
                               ProxyConfiguration config, std::string label, std::shared_ptr<void> slot)
    : m_shared(std::move(shared)),
      m_partialRequestTimer(m_shared->ioContext),
      m_downstream(std::move(downstream)),
      m_request(std::make_shared<NetBuf>()),
      m_config(std::move(config)),
      m_label(std::move(label)),
      m_slot(std::move(slot)) {}

void Acceptor::PreBridge::Start() {
    // A client that sends nothing, or sends its header a byte at a time, is bounded too.
    const auto now = Clock::now();
    // Fixed once for the whole header. Later reads renew the shorter wait but never move this
    // limit.
    m_headDeadline = now + m_shared->options.requestHeadDeadline;
    ArmTimer(std::min(now + m_shared->options.partialRequestTimeout, m_headDeadline));
    ReadDownstream();
}

void Acceptor::PreBridge::ArmTimer(Clock::time_point expiry) {
    m_partialRequestTimer.expires_at(expiry);  // ends any wait still pending
    // The handler's reference keeps the object alive while the wait is pending. A wait that is
    // replaced or cancelled completes with an error, which HandlePartialRequestTimeout ignores.
    m_partialRequestTimer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        self->HandlePartialRequestTimeout(error);
    });
}

void Acceptor::PreBridge::ReadDownstream() {
    // New bytes land directly behind those already read, so a header split over several reads
    // becomes one continuous text. Only one read may be pending at a time, since two would share
    // the same free space.
    const auto [data, free] = m_request->GetFreeSpace();
    m_downstream.async_read_some(boost::asio::buffer(data, free),
                                 [self = shared_from_this()](const boost::system::error_code& error, std::size_t n) {
                                     self->HandleDownstreamRead(error, n);
                                 });
}

void Acceptor::PreBridge::HandleDownstreamRead(const boost::system::error_code& error, std::size_t n) {
    auto& counters = m_shared->counters;
    if (error) {
        VEYRA_TRACE(logging::eLogInfo, "%s Client Proxy ReadDownstream error: %d - %s", m_label.c_str(), error.value(),
                    error.message().c_str());
        // Cancelling also ends the timer's reference to this object. As no new operation is
        // started, the connection ends here, also when the client simply closed it.
        m_partialRequestTimer.cancel();
        return;
    }
    m_request->AddLengthAndZeroTerminate(static_cast<uint32_t>(n));
    // Compares an optional with false: an empty optional, meaning the first line is not complete
    // yet, is not equal to false, so reading goes on. Only a definite no ends the connection.
    if (m_request->IsHttpRequest() == false) {
        m_partialRequestTimer.cancel();
        counters.invalid.fetch_add(1, std::memory_order_relaxed);
        VEYRA_TRACE(logging::eLogError, "%s Invalid Http Request", m_label.c_str());
        return;
    }
    if (m_request->HasCompleteHeader()) {
        // Checked first so that the masked copy of the header is made only when tracing is on.
        if (logging::TraceEnabled().load(std::memory_order_relaxed)) {
            const auto [header, length] = m_request->GetHeader();
            const std::string masked = MaskCredentialHeaders(std::string_view(header, length));
            VEYRA_TRACE(logging::eLogInfo, "%s Successfully read in Acceptor from downstream as: %s", m_label.c_str(),
                        masked.c_str());
        }
        // Has to come before the handover, since the request timeout must not act on a connection
        // that a bridge now owns. The PAC answer sets the timer again for its own write.
        m_partialRequestTimer.cancel();
        if (m_request->IsPacRequest()) {
            VEYRA_TRACE(logging::eLogInfo, "%s Received request for PAC file, processing", m_label.c_str());
            WritePacResponse();
        } else {
            Bridge();
        }
        return;
    }
    // Each read renews the partial request time-out, but never beyond m_headDeadline. The size
    // test is needed before reading again: with a full buffer the free space is 0 bytes, and such
    // a read completes at once without bringing anything new.
    if (m_request->GetData().second < NetBuf::kCapacity) {
        ArmTimer(std::min(Clock::now() + m_shared->options.partialRequestTimeout, m_headDeadline));
        ReadDownstream();
        return;
    }
    m_partialRequestTimer.cancel();
    counters.oversized.fetch_add(1, std::memory_order_relaxed);
    VEYRA_TRACE(logging::eLogError, "%s Acceptor downstream read error: request size exceeds buffer size",
                m_label.c_str());
}

void Acceptor::PreBridge::HandlePartialRequestTimeout(const boost::system::error_code& error) {
    if (error) return;  // set again or cancelled
    m_shared->counters.timedOut.fetch_add(1, std::memory_order_relaxed);
    // The same timer guards reading the request and writing the answer, and m_writing tells which
    // of them ran out of time.
    if (m_writing) {
        // The client does not read: reset the connection, dropping what the kernel still holds.
        VEYRA_TRACE(logging::eLogWarning, "%s Client proxy answer not taken in time, closing", m_label.c_str());
        boost::system::error_code ignored;
        m_downstream.set_option(boost::asio::socket_base::linger(true, 0), ignored);
        // The pending write then completes with an error, and its handler runs the usual ending,
        // where socket errors are ignored.
        m_downstream.close(ignored);
        return;
    } else {
        VEYRA_TRACE(logging::eLogWarning, "%s Partial Request Timedout in Accelerated Mode in Acceptor",
                    m_label.c_str());
    }
    boost::system::error_code cancelError;
    // The pending read completes with an error in HandleDownstreamRead, which starts nothing new.
    // That releases the references held by the handlers.
    m_downstream.cancel(cancelError);
    if (cancelError) {
        VEYRA_TRACE(logging::eLogInfo, "%s Cancel exception, %d, %s, %s", m_label.c_str(), cancelError.value(),
                    cancelError.category().name(), cancelError.message().c_str());
    }
}

bool Acceptor::PreBridge::HeldByServedUsers() {
    const auto& options = m_shared->options;
    if (!options.socketHolders || !m_client || m_client->inode == 0) return true;
    std::vector<uint32_t> uids;
    if (const auto error = options.socketHolders(*m_client, options.sessionUid, uids)) {
        // A socket root made is served only when its holders are known.
        VEYRA_TRACE(logging::eLogWarning, "%s Client proxy cannot find the holders of the connection: %d - %s",
                    m_label.c_str(), error.value(), error.message().c_str());
        return m_client->uid != 0;
    }
    // One holder other than the session user and root is enough to refuse. With session user 1000,
    // the holders 1000 and 0 pass, while 1000 and 1001 are refused because of 1001.
    for (const uint32_t uid : uids)
        if (uid != options.sessionUid && uid != 0) {
            VEYRA_TRACE(logging::eLogWarning,
                        "%s Client proxy refused a connection made by user %u and held by user %u (serving user %u)",
                        m_label.c_str(), m_client->uid, uid, options.sessionUid);
            // The key contains the uid, so different holders have different keys.
            VEYRA_DIAG_ONCE("client-proxy-refused-holder-" + std::to_string(uid),
                            "Client proxy refused connections held by user %u: the proxy serves user %u", uid,
                            options.sessionUid);
            return false;
        }
    return true;
}

void Acceptor::PreBridge::Bridge() {
    auto& counters = m_shared->counters;
    // Checked before the socket is moved into the handoff, because the refusal has to be written
    // on m_downstream.
    if (!HeldByServedUsers()) {
        counters.refusedUser.fetch_add(1, std::memory_order_relaxed);
        WriteRefusal("403 Forbidden");
        return;
    }
    const auto& factory = m_shared->options.bridgeFactory;
    if (factory) {
        // The request buffer is shared rather than copied, so the bridge also gets the bytes that
        // arrived behind the header. The slot is copied, and this object keeps its own reference
        // until the factory has succeeded.
        BridgeHandoff handoff{&m_shared->ioContext,
                              std::move(m_downstream),
                              m_shared->upstreamEndpoint,
                              m_request,
                              m_shared->statsQueue,
                              m_shared->tunnelId,
                              m_label,
                              m_slot,
                              m_client};
        if (factory(std::move(handoff))) {
            counters.bridged.fetch_add(1, std::memory_order_relaxed);
            // The handoff carried its own reference to the slot, so this one is no longer needed.
            // After a failure it is kept while the 503 answer is written.
            m_slot.reset();
            return;
        }
        VEYRA_TRACE(logging::eLogError, "%s Bridge construction failed", m_label.c_str());
        // With the socket gone there is nothing left to answer on, so the failure is only counted.
        // Otherwise the client gets the 503 below.
        if (!m_downstream.is_open()) {
            counters.notBridged.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    } else {
        VEYRA_TRACE(logging::eLogError, "%s Bridge construction failed", m_label.c_str());
    }
    counters.notBridged.fetch_add(1, std::memory_order_relaxed);
    m_request.reset();
    WriteAndClose(
        std::make_shared<std::string>("HTTP/1.1 503 Service Unavailable\r\nServer: " + util::GetUserAgentString() +
                                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"),
        false);
}

// Expects the status code and reason without the protocol, as in "403 Forbidden". The socket must
// still belong to this object. Content-Length 0 tells the client that no body follows.
void Acceptor::PreBridge::WriteRefusal(std::string statusLine) {
    m_request.reset();
    WriteAndClose(std::make_shared<std::string>("HTTP/1.1 " + statusLine + "\r\nServer: " + util::GetUserAgentString() +
                                                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"),
                  false);
}

// Collects what this connection knows: the local port the script will point to, the upstream
// address and the proxy settings passed to the constructor. Everything else is asked from
// pacSources while the script is built.
std::string Acceptor::PreBridge::GetPacfileContents() const {
    PacRequestState state;
    state.localPort = m_shared->localEndpoint.port();
    state.upstreamAddress = m_shared->upstreamEndpoint.address().to_string();
    state.systemProxies = m_config.proxies;
    state.proxyExceptions = m_config.exceptions;
    state.excludeSimpleHostnames = m_config.excludeSimpleHostnames;
    return BuildPacFile(state, m_shared->options.pacSources);
}

void Acceptor::PreBridge::WritePacResponse() {
    // Built before the response head, because Content-Length needs its size in bytes.
    const std::string body = GetPacfileContents();
    auto response = std::make_shared<std::string>();
    *response =
        "HTTP/1.0 200 OK\r\nServer: " + util::GetUserAgentString() + "\r\nDate: " + HttpDate() +
        "\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nCache-Control: public, max-age=604800, immutable\r\n\r\n" + body;
    m_shared->counters.pacAnswered.fetch_add(1, std::memory_order_relaxed);
    // The request has been fully used by now, so its buffer need not be held while the client
    // takes the answer.
    m_request.reset();
    WriteAndClose(std::move(response), true);
}

void Acceptor::PreBridge::WriteAndClose(std::shared_ptr<std::string> response, bool pac) {
    // Asynchronous, so a client that does not read never holds up the proxy thread; one that
    // does not read within the write time-out is closed.
    m_writing = true;
    // Replaces any wait left from reading. m_writing is set before this, so a time-out is handled
    // as a stalled write.
    ArmTimer(Clock::now() + m_shared->options.writeTimeout);
    boost::asio::async_write(m_downstream, boost::asio::buffer(*response),
                             [self = shared_from_this(), response, pac](const boost::system::error_code&, std::size_t) {
                                 if (pac) {
                                     self->HandleDownstreamPacWriteRequest();
                                 } else {
                                     boost::system::error_code ignored;
                                     self->m_partialRequestTimer.cancel();
                                     self->m_downstream.shutdown(tcp::socket::shutdown_both, ignored);
                                 }
                             });
}

void Acceptor::PreBridge::HandleDownstreamPacWriteRequest() {
    VEYRA_TRACE(logging::eLogInfo, "%s HandleDownstreamPacWriteRequest called so shutting down downstream socket",
                m_label.c_str());
    // Stops the write time-out, so a finished answer is not counted as timed out, and releases the
    // reference the wait holds.
    m_partialRequestTimer.cancel();
    boost::system::error_code ignored;
    // Errors are ignored because the client may already have closed its side.
    m_downstream.shutdown(tcp::socket::shutdown_receive, ignored);
    m_downstream.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace veyra::proxycomm
