// The TLS websocket endpoint on websocketpp (built as C++17: the library does not compile as C++20).

#include <sys/socket.h>

#include <boost/asio/ssl/host_name_verification.hpp>
#include <mutex>
#include <thread>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include "veyra_us/veyrns-comm/WsEndpoint.h"

namespace veyra::veyrns {
namespace {

// The library's connect closes and reopens the socket before connecting: a socket option set when
// the socket is made would be lost, and the first packet (SYN) would leave unbound. This transport
// connects the socket it prepared itself (opened for the endpoint's family, then handed to the
// prepare hook) to the one endpoint the proxy's address gives.
template <typename Config>
class PreparedConnectTransport : public websocketpp::transport::asio::endpoint<Config> {
    using Base = websocketpp::transport::asio::endpoint<Config>;

public:
    using transport_con_ptr = typename Base::transport_con_ptr;
    // Runs on the thread that starts the connection, before the connect; an error fails it.
    std::function<boost::system::error_code(int)> prepareSocket;

protected:
    // Hides the library's own async_connect. With a proxy set, the socket goes to the proxy while
    // the connection keeps the service's uri, so the later handshakes are still made with the
    // service. Each early exit must call `cb`, since that is how the library learns that the
    // attempt failed.
    void async_connect(transport_con_ptr tcon, websocketpp::uri_ptr u, websocketpp::transport::connect_handler cb) {
        tcon->set_uri(u);
        std::string host = u->get_host();
        std::string port = u->get_port_str();
        const std::string proxy = tcon->get_proxy();
        if (!proxy.empty()) {
            websocketpp::uri proxyUri(proxy);
            if (!proxyUri.get_valid()) {
                cb(websocketpp::transport::asio::error::make_error_code(
                    websocketpp::transport::asio::error::proxy_invalid));
                return;
            }
            // Prepares the CONNECT request, which names the service's host and port; from here on
            // `host` and `port` mean the proxy.
            const auto ec = (tcon.get()->*ProxyInit::Get())(u->get_authority());
            if (ec) {
                cb(ec);
                return;
            }
            host = proxyUri.get_host();
            port = proxyUri.get_port_str();
        }
        // The proxy is an address (resolved once when the client starts): no name lookup happens here.
        boost::asio::ip::tcp::resolver resolver(tcon->get_raw_socket().get_executor());
        boost::system::error_code error;
        const auto results = resolver.resolve(host, port, error);
        if (error || results.empty()) {
            cb(Base::socket_con_type::translate_ec(error ? error : boost::asio::error::host_not_found));
            return;
        }
        // Only the first result is tried; there is no fallback to a second address.
        const auto endpoint = results.begin()->endpoint();
        auto& raw = tcon->get_raw_socket();
        raw.close(error);
        raw.open(endpoint.protocol(), error);
        // The hook must run between open and connect: the descriptor exists by then, and no packet
        // has left yet.
        if (!error && prepareSocket) error = prepareSocket(raw.native_handle());
        if (error) {
            raw.close(error);
            // The library gets only a general code here. The readable cause travels beside it, in
            // the record's prepareError, which the hook fills in.
            cb(websocketpp::transport::error::make_error_code(websocketpp::transport::error::pass_through));
            return;
        }
        // As the library does: the time-out's handler holds no timer (it is not made yet).
        typename Base::timer_ptr timer;
        timer = tcon->set_timer(Config::timeout_connect,
                                websocketpp::lib::bind(&PreparedConnectTransport::handle_connect_timeout, this, tcon,
                                                       timer, cb, websocketpp::lib::placeholders::_1));
        // By now `timer` is set, so this handler holds the real timer and can cancel it once the
        // connect ends.
        raw.async_connect(endpoint, tcon->get_strand()->wrap(
                                        websocketpp::lib::bind(&PreparedConnectTransport::handle_connect, this, tcon,
                                                               timer, cb, websocketpp::lib::placeholders::_1)));
    }

private:
    // The connection's proxy set-up is for its endpoint only; its address is taken through a class
    // derived from the connection, as the language allows for protected members.
    struct ProxyInit : Base::transport_con_type {
        // Naming the member through ProxyInit satisfies the access rule, yet the pointer has the
        // base class's type and so can be called on any connection of that type.
        static auto Get() { return &ProxyInit::proxy_init; }
    };
};

// The client derives from the config's transport_type, so this swap is what makes it use the
// async_connect above and gives it the prepareSocket member.
struct PreparedTlsClientConfig : websocketpp::config::asio_tls_client {
    using transport_type = PreparedConnectTransport<websocketpp::config::asio_tls_client::transport_config>;
};

using Client = websocketpp::client<PreparedTlsClientConfig>;
using SslContext = boost::asio::ssl::context;

// One connection's state, bound into its handlers.
struct ConnRecord {
    // Guards status and prepareError, and the onClose callback that CloseRecord may clear while
    // the loop's thread is about to call it.
    std::mutex lock;
    // One of "Connecting", "Open", "Failed" or "Closed". Callers of Status compare these exact
    // words, so a change here must be made there too.
    std::string status = "Connecting";
    // A weak handle: the connection's handlers own this record, and a strong reference back would
    // keep both alive for ever.
    websocketpp::connection_hdl hdl;
    WsConnectRequest request;
    std::string host;
    std::string prepareError;  // why the socket could not be prepared
};

// Runs one websocketpp client on a loop thread of its own. Connect starts a connection and
// returns; its outcome arrives through handlers on the loop thread, which update the connection's
// ConnRecord and call the request's callbacks. m_lock guards the members that say which connection
// is current, and each record has a lock of its own. Where both are held, m_lock is taken first.
class TlsWsEndpoint final : public WsEndpoint {
public:
    TlsWsEndpoint() {
        m_client.clear_access_channels(websocketpp::log::alevel::all);
        m_client.clear_error_channels(websocketpp::log::elevel::all);
        m_client.init_asio();
        // Without this the loop would return as soon as it had no work, before the first Connect
        // or between two connections.
        m_client.start_perpetual();
        // Both run inside get_connection, before the connection's own handlers can be set.
        m_client.set_tls_init_handler([this](websocketpp::connection_hdl) { return MakeContext(); });
        // Called from async_connect, within m_client.connect. The bind function and the record are
        // copied out so that m_lock is not held while foreign code runs.
        m_client.prepareSocket = [this](int socket) -> boost::system::error_code {
            std::function<boost::system::error_code(int)> bind;
            std::shared_ptr<ConnRecord> record;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                bind = m_pending.bindSocket;
                record = m_preparing;
            }
            const boost::system::error_code error = bind ? bind(socket) : boost::system::error_code();
            if (error && record) {
                std::lock_guard<std::mutex> guard(record->lock);
                record->prepareError = "binding the socket failed: " + error.message();
            }
            return error;
        };
        // Started last, so the loop never runs before the hooks above are in place.
        m_thread = std::thread([this] { m_client.run(); });
    }

    ~TlsWsEndpoint() override {
        m_client.stop_perpetual();
        std::shared_ptr<ConnRecord> record;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            record = m_record;
        }
        if (record) CloseRecord(record, websocketpp::close::status::going_away, "");
        // Ends the loop without waiting for the peer to answer the close, so the join below does
        // not depend on the other side.
        m_client.stop();
        if (m_thread.joinable()) {
            // Never join the loop from inside it (a handler dropping the last owner).
            if (m_thread.get_id() == std::this_thread::get_id()) {
                m_thread.detach();
            } else {
                m_thread.join();
            }
        }
    }

    // True means only that the attempt was started; the caller learns the result from Status or
    // the callbacks. On false, `error` is set and the earlier connection, if there was one, stays
    // the current one.
    bool Connect(const WsConnectRequest& request, std::string& error) override {
        auto uri = websocketpp::lib::make_shared<websocketpp::uri>(request.url);
        if (!uri->get_valid()) {
            error = "invalid url";
            return false;
        }
        {
            // Must come before get_connection, which calls MakeContext, and that reads m_host and
            // m_roots.
            std::lock_guard<std::mutex> guard(m_lock);
            m_host = uri->get_host();
            m_roots = request.trustedRootsFile;
            m_pending = request;
        }
        websocketpp::lib::error_code ec;
        Client::connection_ptr con = m_client.get_connection(uri, ec);
        if (ec) {
            error = ec.message();
            return false;
        }
        auto record = std::make_shared<ConnRecord>();
        record->request = request;
        record->hdl = con->get_handle();
        record->host = con->get_host();
        // In milliseconds, for the websocket upgrade alone; the TCP connect has its own timer in
        // async_connect.
        con->set_open_handshake_timeout(10000);
        for (const auto& [name, value] : request.headers) con->append_header(name, value);
        con->set_open_handler([record](websocketpp::connection_hdl) {
            // The status changes before the callback, so a callback that asks for it already sees
            // "Open".
            SetStatus(*record, "Open");
            if (record->request.onOpen) record->request.onOpen();
        });
        con->set_fail_handler([this, record](websocketpp::connection_hdl hdl) {
            SetStatus(*record, "Failed");
            websocketpp::lib::error_code getError;
            Client::connection_ptr c = m_client.get_con_from_hdl(hdl, getError);
            bool timedOut = false;
            std::string reason = "unknown";
            if (!getError) {
                // True for the upgrade's time-out only. A TCP connect that times out is reported
                // by its error text, with timedOut false.
                timedOut = c->get_ec() == websocketpp::error::open_handshake_timeout;
                reason = c->get_ec().message();
            }
            {
                std::lock_guard<std::mutex> guard(record->lock);
                // A failed binding reaches this handler as a general library error, so the stored
                // cause replaces it.
                if (!record->prepareError.empty()) reason = record->prepareError;
            }
            if (record->request.onFail) record->request.onFail(timedOut, reason);
        });
        // The callback is copied under the lock and called after it is released. It may ask for
        // the status, which takes the same non-recursive lock, so calling it inside the block
        // would deadlock.
        con->set_close_handler([record](websocketpp::connection_hdl) {
            std::function<void()> onClose;
            {
                std::lock_guard<std::mutex> guard(record->lock);
                record->status = "Closed";
                onClose = record->request.onClose;
            }
            if (onClose) onClose();
        });
        con->set_message_handler([record](websocketpp::connection_hdl, Client::message_ptr message) {
            // Frames that are not text, such as binary ones, are dropped.
            if (message->get_opcode() == websocketpp::frame::opcode::text && record->request.onText) {
                record->request.onText(message->get_payload());
            }
        });
        // Has to precede connect, because async_connect reads the proxy from the connection to
        // choose its target.
        if (!request.proxy.empty()) {
            con->set_proxy(request.proxy, ec);
            if (ec) {
                error = ec.message();
                return false;
            }
        }
        {
            // Published before connect, so Status speaks of the new attempt from its start and the
            // socket hook finds the record to write its error to.
            std::lock_guard<std::mutex> guard(m_lock);
            m_record = record;
            m_preparing = record;
        }
        m_client.connect(con);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // The hook has run by the time connect returns, so the record is no longer needed
            // here.
            m_preparing = nullptr;
        }
        return true;
    }

    // Empty before the first connection. It must not be called with a record's lock held, as it
    // takes that lock itself.
    std::string Status() const override {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_record) return {};
        std::lock_guard<std::mutex> recordGuard(m_record->lock);
        return m_record->status;
    }

    // Starts the close and returns without waiting; "Closed" appears in Status later. With no
    // connection yet there is nothing to do, which counts as success.
    bool Close(uint16_t code, const std::string& reason) override {
        std::shared_ptr<ConnRecord> record;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            record = m_record;
        }
        return !record || CloseRecord(record, code, reason);
    }

private:
    static void SetStatus(ConnRecord& record, const char* status) {
        std::lock_guard<std::mutex> guard(record.lock);
        record.status = status;
    }

    // Acts on an open connection only; in any other state it sends nothing and returns true. The
    // record's lock is released before the library is called, because the close handler needs it.
    bool CloseRecord(const std::shared_ptr<ConnRecord>& record, uint16_t code, const std::string& reason) {
        {
            std::lock_guard<std::mutex> guard(record->lock);
            if (record->status != "Open") return true;
            // The resulting close starts no reconnect.
            record->request.onClose = nullptr;
        }
        websocketpp::lib::error_code ec;
        m_client.close(record->hdl, code, reason, ec);
        return !ec;
    }

    // Builds a fresh context for each connection from the values Connect has just stored.
    websocketpp::lib::shared_ptr<SslContext> MakeContext() {
        std::string host;
        std::string roots;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            host = m_host;
            roots = m_roots;
        }
        auto context = websocketpp::lib::make_shared<SslContext>(SslContext::tls_client);
        boost::system::error_code ec;
        // With SSL 2 and 3 and TLS 1.0 and 1.1 switched off, TLS 1.2 is the lowest version
        // accepted.
        context->set_options(SslContext::default_workarounds | SslContext::no_sslv2 | SslContext::no_sslv3 |
                                 SslContext::no_tlsv1 | SslContext::no_tlsv1_1 | SslContext::single_dh_use,
                             ec);
        if (roots.empty()) {
            context->set_default_verify_paths(ec);
        } else {
            // A file that cannot be loaded does not bring the system's store into use: no root is
            // then trusted, and the handshake fails.
            context->load_verify_file(roots, ec);
        }
        context->set_verify_mode(boost::asio::ssl::verify_peer, ec);
        // The name checked is the one in the service's url, not the proxy's, since TLS runs
        // through the proxy to the service.
        context->set_verify_callback(boost::asio::ssl::host_name_verification(host), ec);
        return context;
    }

    Client m_client;
    std::thread m_thread;
    mutable std::mutex m_lock;
    // The connection started last; an older one lives on only through its own handlers.
    std::shared_ptr<ConnRecord> m_record;
    std::shared_ptr<ConnRecord> m_preparing;  // the record whose connection is being started
    std::string m_host;
    std::string m_roots;
    // The latest request, kept for its bindSocket, which the socket hook reads.
    WsConnectRequest m_pending;
};

}  // namespace

// The loop is already running when this returns, so Connect may follow at once.
std::unique_ptr<WsEndpoint> WsEndpoint::CreateTls() { return std::make_unique<TlsWsEndpoint>(); }

}  // namespace veyra::veyrns
