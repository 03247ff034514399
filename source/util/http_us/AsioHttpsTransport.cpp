/*
 * Carries the base transport's request over TLS. Once the TCP connect succeeds, HandleConnect sets
 * up the certificate check and starts the handshake, and HandleHandshake then writes the request.
 * The read and write overrides run the same steps as plain HTTP but on the TLS stream, handing
 * each result to the inherited handlers. The trusted-roots path is process-wide, guarded by a
 * mutex and read when a transport is constructed, so a later change does not reach existing ones.
 */
#include <openssl/ssl.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>
#include <mutex>

#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/http_us/AsioHttpTransport.h"

namespace veyra::util::http::impl {

using boost::system::error_code;

namespace {
std::mutex g_rootsMutex;
std::string g_trustedRootsFile;

// The path is copied under the lock so that the file is loaded without holding it. The loading
// calls used here throw on failure, so a roots file that cannot be loaded makes the transport's
// constructor throw.
boost::asio::ssl::context MakeClientContext() {
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
    std::string rootsFile;
    {
        std::lock_guard lock(g_rootsMutex);
        rootsFile = g_trustedRootsFile;
    }
    if (rootsFile.empty())
        context.set_default_verify_paths();
    else
        context.load_verify_file(rootsFile);
    context.set_verify_mode(boost::asio::ssl::verify_peer);
    return context;
}
}  // namespace

void AsioHttpsTransport::SetTrustedRootsFile(const std::string& pemFile) {
    std::lock_guard lock(g_rootsMutex);
    g_trustedRootsFile = pemFile;
}

std::string AsioHttpsTransport::TrustedRootsFile() {
    std::lock_guard lock(g_rootsMutex);
    return g_trustedRootsFile;
}

// The server name falls back to m_host, not to the host parameter, which has already been moved
// into the base by then. The stream refers to the context, so m_tlsContext must stay declared
// before m_stream.
AsioHttpsTransport::AsioHttpsTransport(std::weak_ptr<std::atomic<bool>> stopFlag, std::shared_ptr<Ticker> ticker,
                                       std::string host, uint16_t port, const HttpRequest& request)
    : AsioHttpTransport(std::move(stopFlag), std::move(ticker), std::move(host), port, request),
      m_serverName(request.tlsServerName.empty() ? m_host : request.tlsServerName),
      m_tlsContext(MakeClientContext()),
      m_stream(m_ioContext, m_tlsContext) {}

AsioHttpsTransport::~AsioHttpsTransport() = default;

// The connection lives in the stream's own socket, not in the inherited m_socket; code that needs
// the TCP socket has to come through here.
AsioHttpsTransport::tcp::socket& AsioHttpsTransport::GetSocket() { return m_stream.next_layer(); }

void AsioHttpsTransport::HandleConnect(const error_code& error) {
    if (!ConnectPhaseDone(error)) return;
    // The server must present a chain to a trusted root that is valid for the server's name (the
    // host connected to, or the name the request gives when the host is an address resolved
    // elsewhere), which is also sent as the server name (not for an address literal).
    error_code addressError;
    boost::asio::ip::make_address(m_serverName, addressError);
    if (addressError) SSL_set_tlsext_host_name(m_stream.native_handle(), m_serverName.c_str());
    // OpenSSL may call this for several certificates of the chain. One rejection is remembered in
    // m_verifyFailed, so HandleHandshake can tell a refused certificate from other handshake
    // failures.
    m_stream.set_verify_callback([this, verify = boost::asio::ssl::host_name_verification(m_serverName)](
                                     bool preverified, boost::asio::ssl::verify_context& context) {
        const bool ok = verify(preverified, context);
        if (!ok) m_verifyFailed = true;
        return ok;
    });
    StartPhase();
    m_stream.async_handshake(boost::asio::ssl::stream_base::client,
                             [this](const error_code& handshakeError) { HandleHandshake(handshakeError); });
}

// The handshake is timed as a phase of its own, and a new phase is started before the request is
// written so that its time is not counted twice.
void AsioHttpsTransport::HandleHandshake(const error_code& error) {
    m_response.handshakeTimeMs = StopPhase();
    Touch();
    if (error) {
        VEYRA_TRACE(logging::eLogError, "Error handshaking to %s (%s)", m_endpoint.c_str(), ErrorText(error).c_str());
        // Like a failed connect, whatever the cause; the trace lines say which it was.
        if (m_verifyFailed)
            VEYRA_TRACE(logging::eLogError, "Server certificate of %s was not accepted", m_endpoint.c_str());
        m_response.error = boost::asio::error::connection_refused;
        CloseSocket();
        return;
    }
    StartPhase();
    WriteRequest();
}

void AsioHttpsTransport::WriteRequest() {
    boost::asio::async_write(m_stream, m_requestBuffer,
                             [this](const error_code& error, std::size_t bytes) { HandleWriteRequest(error, bytes); });
}

void AsioHttpsTransport::ReadStatusLine() {
    // The read may take in more than the status line. The surplus stays in m_responseBuffer, so
    // the later reads must continue on that same buffer.
    boost::asio::async_read_until(
        m_stream, m_responseBuffer, "\r\n",
        [this](const error_code& error, std::size_t bytes) { HandleReadStatus(error, bytes); });
}

void AsioHttpsTransport::ReadHeaders() {
    boost::asio::async_read_until(
        m_stream, m_responseBuffer, HeaderBlockMatcher{},
        [this](const error_code& error, std::size_t bytes) { HandleReadHeaders(error, bytes); });
}

void AsioHttpsTransport::ReadContent() {
    // Completes as soon as one byte arrives, so body data is handed on as it comes instead of
    // waiting for the buffer to fill.
    boost::asio::async_read(m_stream, m_responseBuffer, boost::asio::transfer_at_least(1),
                            [this](const error_code& error, std::size_t bytes) { HandleReadContent(error, bytes); });
}

bool AsioHttpsTransport::IsStreamEnd(const error_code& error) const {
    return error == boost::asio::error::eof || error == boost::asio::ssl::error::stream_truncated;
}

// Closes the TCP socket directly, without a TLS closing exchange. Errors are dropped because the
// socket may be unconnected or closed already.
void AsioHttpsTransport::CloseSocket() {
    error_code ignored;
    GetSocket().shutdown(tcp::socket::shutdown_both, ignored);
    GetSocket().close(ignored);
}

}  // namespace veyra::util::http::impl
