/*
 * Answers status requests on a loopback TCP port: a client sends bytes ending in a NUL, gets one
 * JSON object and is disconnected. Create opens the port, Start runs the io_context on a single
 * thread, and accepting, reading and answering all happen there, so the sessions need no lock. The
 * status text comes from other threads and has its own lock. Stop hands the closing to the
 * listener thread and joins it; after that the object does not serve again.
 */
#include "veyra_us/qaa-comm_dsk/QaaComm_dsk.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "logging/DiagnosticLogUS.h"
#include "logging/TraceLog.h"
#include "util/product_us/Product.h"
#include "veyra_us/connection-manager/IVeyrConnectionManager.h"
#include "veyra_us/orchestrator/ComponentCoordinator.h"
#include "veyra_us/orchestrator/ConfigAccess.h"

namespace veyra {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using logging::eLogError;
using logging::eLogInfo;
using logging::eLogWarning;

namespace {

constexpr int kDefaultPort = 2222;

std::string Setting(const std::shared_ptr<ConfigAccess>& config, const char* key, const std::string& fallback) {
    return config ? config->GetConfigValue(key, fallback) : fallback;
}

bool BoolSetting(const std::shared_ptr<ConfigAccess>& config, const char* key, bool fallback) {
    return config ? config->GetBoolConfig(key, fallback) : fallback;
}

int ReadPort(const std::shared_ptr<ConfigAccess>& config) {
    const std::string text = Setting(config, "qaaPort", std::to_string(kDefaultPort));
    int port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The whole text must be a number from 0 to 65535: "2222x" or an empty text falls back to the
    // default. 0 is accepted and lets the system pick a free port, which LocalPort then reports.
    if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) return kDefaultPort;
    return port;
}

// The text as a JSON string (quotes included).
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters below; as unsigned they are copied unchanged, which keeps UTF-8 text intact.
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    // The escape is six characters, for example 001f after the backslash and u, so
                    // it fits with its NUL.
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

void DiagLine(const char* format, std::size_t size) {
    // Called on the listener thread, where an exception that left run() would end the program, so
    // a logic_error from the log is dropped.
    try {
        logging::DiagnosticLogUS::Instance().Log(true, format, size);
    } catch (const std::logic_error&) {
    }
}

}  // namespace

class QaaComm_dsk::Impl {
public:
    Impl(std::shared_ptr<ConfigAccess> config, Options options)
        : m_config(std::move(config)), m_options(options), m_acceptor(m_io) {}

    // Each step runs only if the one before succeeded, so ec keeps the first failure. Clients that
    // connect between this call and Start wait in the listen queue.
    bool Open(int port) {
        error_code ec;
        m_acceptor.open(tcp::v4(), ec);
        if (!ec) m_acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec)
            m_acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
        if (!ec) m_acceptor.listen(128, ec);
        if (ec) {
            VEYRA_TRACE(eLogError, "QAA listener cannot listen on port %d: %d - %s", port, ec.value(),
                        ec.message().c_str());
            return false;
        }
        return true;
    }

    void Start() {
        std::lock_guard lock(m_lifecycle);
        if (m_thread.joinable()) return;
        VEYRA_TRACE(eLogInfo, "Starting QAA listener. Listening on port: %d", ReadPort(m_config));
        // The first accept is queued before the thread starts, because run() returns at once when
        // the context has no work.
        Accept();
        m_thread = std::thread([this] { m_io.run(); });
    }

    void Stop() {
        std::lock_guard lock(m_lifecycle);
        // The acceptor and the sessions belong to the listener thread, so they are closed there.
        // With them closed the context runs out of work, run() returns and the join ends. Stop
        // must therefore not be called on the listener thread itself.
        asio::post(m_io, [this] {
            error_code ignored;
            if (m_acceptor.is_open()) m_acceptor.close(ignored);
            // Close rather than Finish, because Finish would erase from the set this loop is
            // walking.
            for (const auto& session : m_sessions) session->Close();
            m_sessions.clear();
        });
        if (m_thread.joinable()) m_thread.join();
        m_io.stop();
    }

    void SetStatus(const std::string& status) {
        // Stays empty unless the text parses as a JSON object, so a bad status also replaces the
        // previous one and "{}" is served. Parsing is done before the lock is taken, which keeps
        // it short.
        std::string stored;
        error_code ec;
        const boost::json::value parsed = boost::json::parse(status, ec);
        if (!ec && parsed.is_object()) {
            stored = boost::json::serialize(parsed);
        } else if (!status.empty()) {
            VEYRA_TRACE(eLogWarning, "QAA status is not a JSON object; it is not served");
        }
        std::unique_lock lock(m_statusLock);
        m_status = std::move(stored);
    }

    std::string BuildAnswer() {
        const std::string cv = DisplayVersion(GetAgentVersion());
        const std::string lv = Setting(m_config, "latestVeyraVersion", std::string());
        std::string sas;
        {
            std::shared_lock lock(m_statusLock);
            sas = m_status.empty() ? "{}" : m_status;
        }
        bool disabled = false;
        // Without a connection manager the tunnel counts as not disabled.
        if (const auto manager = FindComponent(&ComponentCoordinator::GetVeyrConnectionManager))
            disabled = manager->GetTunnelMode() == eDisabledByUser;
        // When the user disabled the tunnel this is true whatever the setting says; the setting
        // decides only in the other modes.
        const bool reconnect = disabled || BoolSetting(m_config, "allowUsersToReconnect", true);
        const bool update = BoolSetting(m_config, "promptForUpdate", true) && IsNewerVersion(lv, GetAgentVersion());
        std::string answer = "{";
        answer += "\"cv\": " + JsonString(cv) + ",";
        answer += "\"lv\": " + JsonString(lv) + ",";
        answer += std::string("\"d\": ") + (disabled ? "true" : "false") + ",";
        answer += std::string("\"rbe\": ") + (reconnect ? "true" : "false") + ",";
        // Inserted without quotes, since it is already a serialized JSON object.
        answer += "\"sas\": " + sas + ",";
        answer += std::string("\"ubv\": ") + (update ? "true" : "false");
        return answer + "}";
    }

    unsigned short LocalPort() const {
        error_code ec;
        const auto endpoint = m_acceptor.local_endpoint(ec);
        // 0 also stands for an acceptor that is closed.
        return ec ? 0 : endpoint.port();
    }

private:
    // One client: reads up to the NUL, answers, closes; closed early on a time-out or an oversize
    // request. Lives on the listener thread only.
    class Session : public std::enable_shared_from_this<Session> {
    public:
        Session(Impl& owner, tcp::socket socket)
            : m_owner(owner), m_socket(std::move(socket)), m_timer(owner.m_io), m_chunk(512) {}

        void Begin() {
            // Set once and not renewed by reads, so a client that sends a byte now and then gains
            // no time. It also covers the writing of the answer.
            m_timer.expires_after(m_owner.m_options.requestTimeout);
            m_timer.async_wait([self = shared_from_this()](const error_code& ec) {
                // Cancelling cannot call back a handler that is already queued with success, hence
                // the second test.
                if (ec || self->m_closed) return;
                VEYRA_TRACE(eLogInfo, "QAA client sent no request within %lld ms",
                            static_cast<long long>(self->m_owner.m_options.requestTimeout.count()));
                self->Finish();
            });
            Read();
        }

        void Close() {
            // Set before the socket is closed, so that handlers still to come see it and leave the
            // session alone. The captured shared pointers keep the session alive until they have
            // run.
            m_closed = true;
            error_code ignored;
            m_timer.cancel();
            m_socket.shutdown(tcp::socket::shutdown_both, ignored);
            m_socket.close(ignored);
        }

    private:
        void Read() {
            m_socket.async_read_some(
                asio::buffer(m_chunk),
                [self = shared_from_this()](const error_code& ec, std::size_t n) { self->OnRead(ec, n); });
        }

        void OnRead(const error_code& ec, std::size_t n) {
            if (m_closed) return;
            if (ec) {
                VEYRA_TRACE(eLogInfo, "Error reading status request (%s:%d)", ec.category().name(), ec.value());
                Finish();
                return;
            }
            const auto* begin = m_chunk.data();
            const void* nul = std::memchr(begin, 0, n);
            const std::size_t used = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - begin) : n;
            // The NUL counts towards the limit. With a limit of 1024, 1024 bytes without a NUL are
            // still accepted, but the NUL after them makes 1025 and is refused; the longest
            // complete request has 1023 bytes of text.
            if (m_requestSize + used + (nul ? 1 : 0) > m_owner.m_options.maxRequestSize) {
                VEYRA_TRACE(eLogInfo, "QAA request larger than %zu bytes refused", m_owner.m_options.maxRequestSize);
                Finish();
                return;
            }
            // Only the length is kept: the answer does not depend on what was asked, and bytes
            // after the NUL are ignored.
            m_requestSize += used;
            if (!nul) {
                Read();
                return;
            }
            // The request's text is the client's: only its size is recorded.
            if (m_requestSize != 0) DiagLine("QAA: status request of %zu bytes", m_requestSize);
            // Held in a member because the buffer must stay valid until the asynchronous write
            // completes.
            m_answer = m_owner.BuildAnswer();
            asio::async_write(m_socket, asio::buffer(m_answer),
                              [self = shared_from_this()](const error_code& writeError, std::size_t) {
                                  if (writeError && !self->m_closed)
                                      VEYRA_TRACE(eLogInfo, "Error writing status answer (%s:%d)",
                                                  writeError.category().name(), writeError.value());
                                  self->Finish();
                              });
        }

        void Finish() {
            // The time-out, a read error and the end of the write can all lead here; the first one
            // wins, so a session is removed once.
            if (m_closed) return;
            Close();
            m_owner.SessionEnded(shared_from_this());
        }

        Impl& m_owner;
        tcp::socket m_socket;
        asio::steady_timer m_timer;
        std::vector<char> m_chunk;
        std::size_t m_requestSize = 0;
        std::string m_answer;
        bool m_closed = false;
    };

    void Accept() {
        // Keeps a single accept pending: SessionEnded calls this for every finished session, also
        // while one is already waiting.
        if (m_accepting || !m_acceptor.is_open()) return;
        m_accepting = true;
        m_acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
            m_accepting = false;
            if (ec) {
                if (ec != asio::error::operation_aborted)
                    VEYRA_TRACE(eLogError, "QAA acceptor error: %d - %s", ec.value(), ec.message().c_str());
                VEYRA_TRACE(eLogInfo, "Stopping QAA listener");
                error_code ignored;
                m_acceptor.close(ignored);
                return;
            }
            auto session = std::make_shared<Session>(*this, std::move(socket));
            m_sessions.insert(session);
            session->Begin();
            // At the limit accepting pauses, and further clients wait in the listen queue until
            // SessionEnded starts it again. With a limit of 2, the second session leaves no accept
            // pending.
            if (m_sessions.size() < m_options.maxClients) Accept();
        });
    }

    void SessionEnded(const std::shared_ptr<Session>& session) {
        m_sessions.erase(session);
        Accept();
    }

    std::shared_ptr<ConfigAccess> m_config;
    Options m_options;
    std::mutex m_lifecycle;
    // Declared before the acceptor and the sessions, which are built on it and so must be
    // destroyed first.
    asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::thread m_thread;
    std::shared_mutex m_statusLock;
    std::string m_status;
    // Listener thread only.
    std::set<std::shared_ptr<Session>> m_sessions;
    bool m_accepting = false;
};

std::shared_ptr<QaaComm_dsk> QaaComm_dsk::Create(std::shared_ptr<ConfigAccess> config) {
    return Create(std::move(config), Options{});
}

std::shared_ptr<QaaComm_dsk> QaaComm_dsk::Create(std::shared_ptr<ConfigAccess> config, Options options) {
    // Read before config is moved into the Impl below.
    const int port = ReadPort(config);
    auto impl = std::make_unique<Impl>(std::move(config), options);
    if (!impl->Open(port)) return nullptr;
    return std::shared_ptr<QaaComm_dsk>(new QaaComm_dsk(std::move(impl)));
}

QaaComm_dsk::QaaComm_dsk(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

// The thread uses the Impl, so it must be joined before that goes. A second Stop does no harm:
// there is no thread left to join.
QaaComm_dsk::~QaaComm_dsk() { m_impl->Stop(); }

void QaaComm_dsk::Start() { m_impl->Start(); }
void QaaComm_dsk::Stop() { m_impl->Stop(); }
void QaaComm_dsk::SetStatus(const std::string& statusJson) { m_impl->SetStatus(statusJson); }
unsigned short QaaComm_dsk::LocalPort() const { return m_impl->LocalPort(); }
std::string QaaComm_dsk::BuildAnswer() { return m_impl->BuildAnswer(); }

}  // namespace veyra
