#pragma once
// Transports that perform a request over their own socket: HTTP/1.1 over TCP and over TLS. Each
// drives an event loop of its own on the pool thread that runs it.

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <chrono>
#include <string>
#include <utility>

#include "util/http_us/BaseHttpTransport.h"
#include "util/http_us/HttpResponseParser.h"

namespace veyra::util::http {

// Bounds a socket transport puts on a server: the largest header block and body it accepts and
// the longest time it waits without any progress. Process-wide; read when a transport starts.
struct SocketTransportLimits {
    size_t maxHeaderBytes = 64 * 1024;
    size_t maxBodyBytes = 64 * 1024 * 1024;
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
};
SocketTransportLimits GetSocketTransportLimits();
void SetSocketTransportLimits(const SocketTransportLimits& limits);

namespace impl {

// Completion condition for reading a response's header block: the empty line that ends it, which
// is the first line when the block is empty.
struct HeaderBlockMatcher {
    using iterator = boost::asio::buffers_iterator<boost::asio::streambuf::const_buffers_type>;
    using result_type = std::pair<iterator, bool>;
    std::pair<iterator, bool> operator()(iterator begin, iterator end) const;
};

class AsioHttpTransport : public BaseHttpTransport {
public:
    AsioHttpTransport(std::weak_ptr<std::atomic<bool>> stopFlag, std::shared_ptr<Ticker> ticker, std::string host,
                      uint16_t port, const HttpRequest& request);
    ~AsioHttpTransport() override;

    void operator()() override;
    void Start() override;
    boost::asio::ip::tcp::socket* GetSocketPtr() override;

protected:
    using tcp = boost::asio::ip::tcp;

    // The TCP socket under whatever carries the request.
    virtual tcp::socket& GetSocket();
    virtual void ReadStatusLine();
    virtual void ReadHeaders();
    virtual void ReadContent();
    // Continues after a successful TCP connect (HTTP: writes the request).
    virtual void HandleConnect(const boost::system::error_code& error);
    // Ends the connect phase: records its time; on failure records the error, closes the socket and
    // gives false.
    bool ConnectPhaseDone(const boost::system::error_code& error);
    virtual void WriteRequest();
    // True for a stream end that may close a body (end of stream; for TLS also a cut stream).
    virtual bool IsStreamEnd(const boost::system::error_code& error) const;
    virtual void CloseSocket();

    // Begins the name resolution; completion goes to HandleResolve.
    virtual void Resolve();
    void HandleResolve(const boost::system::error_code& error, const tcp::resolver::results_type& results);
    void ConnectNext();
    void HandleWriteRequest(const boost::system::error_code& error, std::size_t bytes);
    void HandleReadStatus(const boost::system::error_code& error, std::size_t bytes);
    bool ParseHttpStatus();
    void HandleReadHeaders(const boost::system::error_code& error, std::size_t bytes);
    void HandleReadContent(const boost::system::error_code& error, std::size_t bytes);
    void ConsumeBody(bool streamEnded, const boost::system::error_code& endError);
    void FinishBody();
    void Fail(const boost::system::error_code& error);  // sets the error and closes
    void Touch() { m_lastActivity = std::chrono::steady_clock::now(); }
    std::string ErrorText(const boost::system::error_code& error) const;

    boost::asio::io_context m_ioContext;
    tcp::resolver m_resolver;
    boost::asio::streambuf m_requestBuffer;
    boost::asio::streambuf m_responseBuffer;
    std::string m_endpoint;
    std::string m_host;
    uint16_t m_port;
    tcp::socket m_socket;

    SocketTransportLimits m_limits;
    tcp::resolver::results_type m_endpoints;
    tcp::resolver::results_type::const_iterator m_nextEndpoint;
    bool m_socketPreopened = false;
    boost::system::error_code m_lastConnectError;
    std::unique_ptr<BodyDecoder> m_decoder;
    std::chrono::steady_clock::time_point m_lastActivity;
    bool m_done = false;
    size_t m_interimBytes = 0;  // header bytes of interim (1xx) answers so far
    std::string m_boundedBody;  // the body bytes of one read when the stored body is bounded
};

class AsioHttpsTransport : public AsioHttpTransport {
public:
    AsioHttpsTransport(std::weak_ptr<std::atomic<bool>> stopFlag, std::shared_ptr<Ticker> ticker, std::string host,
                       uint16_t port, const HttpRequest& request);
    ~AsioHttpsTransport() override;

    // Trusted roots in PEM form used instead of the system store (tests, pinned deployments).
    static void SetTrustedRootsFile(const std::string& pemFile);
    // The file set above; empty while the system store is used.
    static std::string TrustedRootsFile();

protected:
    tcp::socket& GetSocket() override;
    void ReadStatusLine() override;
    void ReadHeaders() override;
    void ReadContent() override;
    void HandleConnect(const boost::system::error_code& error) override;
    void WriteRequest() override;
    bool IsStreamEnd(const boost::system::error_code& error) const override;
    void CloseSocket() override;

    void HandleHandshake(const boost::system::error_code& error);

    std::string m_serverName;  // what the certificate must be valid for
    boost::asio::ssl::context m_tlsContext;
    boost::asio::ssl::stream<tcp::socket> m_stream;
    bool m_verifyFailed = false;
};

}  // namespace impl
}  // namespace veyra::util::http
