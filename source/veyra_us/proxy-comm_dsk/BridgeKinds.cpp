// The kinds of bridge: the choice between them, the accelerated bridge's session header and
// response step, and the direct bridges to the origin.
#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/ip/tcp.hpp>
#include <sstream>

#include "logging/DiagnosticLogMacros.h"
#include "logging/TraceLog.h"
#include "text/AsciiText.h"
#include "util/http_us/HttpTypes.h"
#include "veyra_us/openvpn-comm/PacketStatsQueue.h"
#include "veyra_us/proxy-comm_dsk/AcceptorState.h"
#include "veyra_us/proxy-comm_dsk/Bridge.h"
#include "veyra_us/proxy-comm_dsk/UpstreamTls.h"

namespace veyra::proxycomm {

using boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// Compared without regard to letter case in both directions: the bridge uses it to drop a client's
// copy from a request head and the concentrator's copy from a response head.
constexpr std::string_view kSessionHeaderName = "X-Ferrant-Authorization";

// Splits at runs of whitespace, line ends included, so no token is ever empty and the first two
// tokens of a request text are its method and target.
std::vector<std::string> Tokens(std::string_view text) {
    std::vector<std::string> tokens;
    std::istringstream in{std::string(text)};
    std::string token;
    while (in >> token) tokens.push_back(token);
    return tokens;
}

// Method, target and version of a request line.
bool SplitRequestLine(std::string_view line, std::string_view& method, std::string_view& target,
                      std::string_view& version) {
    // Cutting at the first and the last space keeps inner spaces in the target. For "GET /
    // HTTP/1.1" the spaces are at 3 and 5, which gives "GET", "/" and "HTTP/1.1". With a single
    // space both searches find the same one and the split fails. Two adjacent spaces alone succeed
    // with an empty target, so callers test for that. The three results are views into the line
    // and live no longer than its text.
    const auto first = line.find(' ');
    const auto last = line.rfind(' ');
    if (first == std::string_view::npos || last <= first) return false;
    method = line.substr(0, first);
    target = line.substr(first + 1, last - first - 1);
    version = line.substr(last + 1);
    return true;
}

}  // namespace

// ---- the choice

std::shared_ptr<BaseBridge> BaseBridge::CreateInstance(BridgeHandoff&& handoff,
                                                       std::shared_ptr<const BridgeEnvironment> environment) {
    // The overload with an error code does not throw. A failure here costs only the process lookup
    // below; a bridge is still made.
    error_code error;
    const auto client = handoff.downstream.remote_endpoint(error);
    if (error)
        VEYRA_TRACE(logging::eLogNotice, "Failed to acquire remote endpoint, error: %s", error.message().c_str());
    // The acceptor found the client's process on the kernel's socket table, which needs no wait.
    // Only a connection whose process it could not find is asked after, within the time limit.
    std::optional<uint32_t> pid;
    // Remembered separately from pid because the own-process rule below depends on how the pid was
    // found, not only on its value.
    const bool foundByAcceptor = handoff.client && handoff.client->pid;
    if (foundByAcceptor)
        pid = handoff.client->pid;
    else if (!error && environment->findPid)
        pid = environment->findPid(client, environment->pidLookupLimit);
    // Stays false when no pid is known, so a connection whose process cannot be identified takes
    // the accelerated path.
    bool direct = false;
    if (pid) {
        VEYRA_TRACE(logging::eLogInfo, "Found pid %u for socket endpoint %s:%u ", *pid,
                    client.address().to_string().c_str(), client.port());
        // The agent's own connections to its proxy, found on the kernel's table, take the
        // accelerated path: its test request is sent to try exactly that path.
        if (*pid == environment->ownPid && !foundByAcceptor) {
            // Reached only when the pid came from findPid. The same pid reported by the acceptor
            // skips this branch but is still offered to appBypass.
            VEYRA_TRACE(logging::eLogInfo, "Bypassing service pid");
            direct = true;
        } else if (environment->appBypass && environment->appBypass(*pid, client)) {
            direct = true;
        }
    }
    if (direct) {
        // The accelerated upstream is cleared since a direct bridge resolves its own:
        // ResolveAndConnect sets m_upstreamEndpoint from the request's target before it connects.
        handoff.upstream = tcp::endpoint(boost::asio::ip::address_v4(), 0);
        // CONNECT needs a bridge that answers the client itself and then relays; any other request
        // gets the one that rewrites proxy-style request heads for the origin.
        if (handoff.request && handoff.request->IsConnectRequest()) {
            VEYRA_TRACE(logging::eLogInfo, "Creating HttpsBridge");
            return std::make_shared<HttpsBridge>(std::move(handoff), std::move(environment));
        }
        VEYRA_TRACE(logging::eLogInfo, "Creating HttpBridge");
        return std::make_shared<HttpBridge>(std::move(handoff), std::move(environment));
    }
    // The mode is asked anew for each connection, so a change affects new bridges only. Without a
    // callback the choice is TLS.
    if (!environment->sslAcceleratedMode || environment->sslAcceleratedMode()) {
        VEYRA_TRACE(logging::eLogInfo, "Creating SSLTcpBridge");
        return std::make_shared<SSLTcpBridge>(std::move(handoff), std::move(environment));
    }
    VEYRA_TRACE(logging::eLogInfo, "Creating PlainTcpBridge");
    return std::make_shared<PlainTcpBridge>(std::move(handoff), std::move(environment));
}

// Wraps the environment once in a const shared object that the factory and its bridges hold
// together, so it stays alive as long as either needs it, even after the factory is gone.
BridgeFactory MakeBridgeFactory(BridgeEnvironment environment) {
    auto shared = std::make_shared<const BridgeEnvironment>(std::move(environment));
    return [shared](BridgeHandoff&& handoff) {
        auto bridge = BaseBridge::CreateInstance(std::move(handoff), shared);
        if (!bridge) return false;
        // Init runs after construction because the direct bridges call shared_from_this on the way
        // to resolving, which works only once a shared_ptr owns the object. The factory keeps no
        // reference of its own: when Init starts no work that holds the bridge, it is destroyed on
        // return, sockets included. True therefore means that a bridge was made, not that it
        // connected.
        bridge->Init();
        return true;
    };
}

// Builds a predicate that tells whether a connection's local address belongs to the named
// interface. The list is read again at every call, so an interface that appears, vanishes or
// changes its address later is judged by its current state. The remote endpoint is ignored, and a
// failure to read the list counts as no.
std::function<bool(const tcp::endpoint&, const tcp::endpoint&)> LocalAddressOnInterface(std::string interfaceName) {
    return [name = std::move(interfaceName)](const tcp::endpoint& local, const tcp::endpoint&) {
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) return false;
        bool found = false;
        for (const ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
            // An entry may have no address, which must be ruled out before sa_family is read. One
            // interface can have several entries, one for each address, so a name match alone does
            // not end the search.
            if (!entry->ifa_addr || name != entry->ifa_name) continue;
            if (entry->ifa_addr->sa_family == AF_INET && local.address().is_v4()) {
                const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
                // The kernel's structure holds the address in network byte order while to_uint
                // gives host order, hence the conversion.
                found = ntohl(in->sin_addr.s_addr) == local.address().to_v4().to_uint();
            } else if (entry->ifa_addr->sa_family == AF_INET6 && local.address().is_v6()) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
                boost::asio::ip::address_v6::bytes_type bytes;
                std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
                found = boost::asio::ip::address_v6(bytes) == local.address().to_v6();
            }
        }
        ::freeifaddrs(list);
        // The list is freed before this single exit, and found is a plain bool, so nothing still
        // points into the freed entries.
        return found;
    };
}

// ---- request and response heads, common forms

void BaseBridge::RequestStartLine(WriteChunk& chunk, const HttpLine& line, const char* base) {
    // The capture gets the text without its line end and adds its own, while the chunk gets the
    // original bytes, whose length includes the line end. The line's offset counts from base, so
    // both must belong to the same buffer.
    m_har.RequestHeadLine(line.text);
    chunk.AddRange(base + line.offset, line.length);
}

void BaseBridge::RequestHeaderLine(WriteChunk& chunk, const HttpLine& line, std::string_view, std::string_view,
                                   const char* base) {
    // The base form forwards the line as it came and needs neither name nor value; overriding
    // bridges use them to drop or replace a line and call this for the rest.
    m_har.RequestHeadLine(line.text);
    chunk.AddRange(base + line.offset, line.length);
}

void BaseBridge::RequestHeadEnd(WriteChunk& chunk, const HttpLine& line, const char* base) {
    // An empty line in the capture becomes a bare CRLF, which closes the recorded head.
    m_har.RequestHeadLine({});
    chunk.AddRange(base + line.offset, line.length);
}

// Response heads of an accelerated bridge: the concentrator's session header never reaches the
// client, whatever its letter case; in the first head, "SessionInvalid" ends the exchange.
void BaseBridge::ResponseHeaderLine(WriteChunk& chunk, const HttpLine& line, std::string_view name,
                                    std::string_view value, const char* base) {
    // Recorded before the name is checked, so the capture shows the session header, with its value
    // masked, even though the client does not receive it.
    m_har.ResponseHeadLine(line.text);
    if (!ascii::EqualsNoCase(name, kSessionHeaderName)) {
        chunk.AddRange(base + line.offset, line.length);
        return;
    }
    // Only the first head can end the exchange. Once m_bResponseHeaderSeen is set, a header with
    // this value is just removed like any other session header.
    if (!m_bResponseHeaderSeen && ascii::EqualsNoCase(value, "SessionInvalid")) {
        auto& flow = m_flows[kToDownstream];
        flow.stopAtHead = true;
        flow.dropHeld = true;
        return;
    }
    VEYRA_TRACE(logging::eLogInfo, "%s %s header received from the concentrator and removed", m_logTag.c_str(),
                std::string(kSessionHeaderName).c_str());
}

// Stops the flow toward the client first and only then tells the environment, which may have set
// no callback.
void BaseBridge::SessionRejected() {
    VEYRA_TRACE(logging::eLogInfo, "%s Shutting down accelerated mode as we received invalid session id",
                m_logTag.c_str());
    ShutdownUpstreamToDownstream(false);
    if (m_env->onSessionInvalid) m_env->onSessionInvalid();
}

// ---- accelerated, plain

PlainTcpBridge::PlainTcpBridge(BridgeHandoff&& handoff, std::shared_ptr<const BridgeEnvironment> environment)
    : BaseBridge(BridgeHandoff{handoff.ioContext, std::move(handoff.downstream), handoff.upstream,
                               std::move(handoff.request), nullptr, handoff.tunnelId, std::move(handoff.label),
                               std::move(handoff.connectionSlot), handoff.client},
                 std::move(environment)),
      m_pPacketStatsQueue(std::move(handoff.statsQueue)),
      m_tunnelId(handoff.tunnelId) {}

// Does nothing without a queue. The result of Push is discarded, so a statistic that cannot be
// queued never holds up the traffic it counts.
void PlainTcpBridge::RecordAcceleratedTraffic(int direction, uint32_t bytes) {
    if (m_pPacketStatsQueue) (void)m_pPacketStatsQueue->Push(direction, m_tunnelId, bytes, true);
}

void PlainTcpBridge::UpstreamConnected(const tcp::endpoint& local) {
    // Without a callback the connection counts as outside the tunnel, which is the cautious answer
    // for sending a token in clear.
    m_inTunnel = m_env->upstreamInTunnel && m_env->upstreamInTunnel(local, m_upstreamEndpoint);
}

// Has three outcomes: true with a filled line means add it, true with an empty line means send the
// request without a session header, and false means the request must not go out at all. The line
// is cleared first so that an early return cannot leave an old value in it.
bool PlainTcpBridge::AddAuthHeaderToHeaderData(std::string& headerLine) {
    headerLine.clear();
    VEYRA_TRACE(logging::eLogInfo, "%s Adding auth header(s) to the HTTP request", m_logTag.c_str());
    if (!UpstreamProtected()) {
        // The token would cross the network in clear: the request goes without it.
        VEYRA_TRACE(logging::eLogWarning,
                    "%s Session header withheld: the plain connection to %s does not go through the tunnel",
                    m_logTag.c_str(), m_upstreamText.c_str());
        VEYRA_DIAG_ONCE("client-proxy-session-header-withheld",
                        "Client proxy: the session header is withheld from %s, whose plain connection does not go "
                        "through the tunnel (use TLS accelerated mode)",
                        m_upstreamText.c_str());
        return true;
    }
    const std::string token = m_env->sessionToken ? m_env->sessionToken() : std::string();
    // A line end inside the token would start a further header line in the request. The explicit
    // length of 3 makes the NUL part of the searched set; without it the view would end before
    // that character.
    if (token.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        VEYRA_TRACE(logging::eLogError, "%s Session token holds a line end; the session header is not sent",
                    m_logTag.c_str());
        return true;
    }
    std::string line = SessionHeaderLine(token);
    // The finished line, not the token alone, must fit into one buffer with a byte to spare.
    // Exceeding this is the only case that returns false.
    if (line.size() > NetBuf::kCapacity - 1) {
        VEYRA_TRACE(logging::eLogError, "%s Client proxy error: header data size exceeds buffer size",
                    m_logTag.c_str());
        return false;
    }
    VEYRA_TRACE(logging::eLogInfo, "%s Adding header %s (value not logged)", m_logTag.c_str(),
                std::string(kSessionHeaderName).c_str());
    headerLine = std::move(line);
    return true;
}

// The session header toward the concentrator is the bridge's own: a copy the client sent, in any
// letter case, is dropped, so that the concentrator sees exactly one value, the user's session.
void PlainTcpBridge::RequestHeaderLine(WriteChunk& chunk, const HttpLine& line, std::string_view name,
                                       std::string_view value, const char* base) {
    // Returning without adding to the chunk is what removes a line; the bridge's own value follows
    // in RequestHeadEnd.
    if (!ascii::EqualsNoCase(name, kSessionHeaderName)) {
        BaseBridge::RequestHeaderLine(chunk, line, name, value, base);
        return;
    }
    VEYRA_TRACE(logging::eLogWarning, "%s Client's own %s header dropped (value not logged)", m_logTag.c_str(),
                std::string(kSessionHeaderName).c_str());
}

// The session header is inserted here, just before the blank line, since this is the last point at
// which the head can still take a line. Each request head on the connection passes through, so
// each one fetches the current token.
void PlainTcpBridge::RequestHeadEnd(WriteChunk& chunk, const HttpLine& line, const char* base) {
    std::string header;
    if (!AddAuthHeaderToHeaderData(header)) {
        const error_code error(ERANGE, boost::system::generic_category());
        VEYRA_TRACE(logging::eLogError, "%s Error adding auth header to header data: %d - %s", m_logTag.c_str(),
                    error.value(), error.message().c_str());
        // Stops the client's direction at this head and drops what is held, so the origin side
        // never sees a request that lacks its closing blank line.
        auto& flow = m_flows[kToUpstream];
        flow.stopAtHead = true;
        flow.dropHeld = true;
        return;
    }
    if (!header.empty()) {
        // The capture gets a placeholder rather than the token, so the secret does not enter it
        // even before masking.
        m_har.RequestHeadLine(std::string(kSessionHeaderName) + ": x");  // masked by the capture
        chunk.AddText(std::move(header));
    }
    BaseBridge::RequestHeadEnd(chunk, line, base);
}

// ---- direct, plain HTTP

HttpBridge::HttpBridge(BridgeHandoff&& handoff, std::shared_ptr<const BridgeEnvironment> environment)
    : BaseBridge(std::move(handoff), std::move(environment)) {}

// Resolves asynchronously and connects to the first address found; later results are not tried.
// The handler owns both the bridge and the resolver, which keeps them alive until the answer
// arrives. When resolving fails, the handler's end releases its hold on the bridge.
void HttpBridge::ResolveAndConnect(const std::string& host, uint16_t port, bool ipv4Only, const std::string& target) {
    auto resolver = std::make_shared<tcp::resolver>(m_ioContext);
    auto handler = [self = std::static_pointer_cast<HttpBridge>(shared_from_this()), resolver, target](
                       const error_code& error, const tcp::resolver::results_type& results) {
        if (error || results.empty()) {
            VEYRA_TRACE(logging::eLogWarning, "%s Could not resolve https url %s", self->m_logTag.c_str(),
                        target.c_str());
            return;  // the bridge goes with its sockets
        }
        // Must be set before StartConnect, since the handoff brought only an empty endpoint.
        self->m_upstreamEndpoint = results.begin()->endpoint();
        self->StartConnect();
    };
    // The plain HTTP bridge asks for IPv4 addresses only, the CONNECT bridge for any family.
    if (ipv4Only)
        resolver->async_resolve(tcp::v4(), host, std::to_string(port), std::move(handler));
    else
        resolver->async_resolve(host, std::to_string(port), std::move(handler));
}

// Takes the second token of the initial request, the URL for plain HTTP and the host with its port
// for CONNECT. The request was already read by the acceptor, so the target is known before any of
// it is forwarded.
bool HttpBridge::RequestTarget(std::string& target) const {
    const auto [data, length] = m_pInitialRequest->GetData();
    const std::string text(data, length);
    const auto tokens = Tokens(text);
    if (tokens.size() < 2) {
        // The whole request text goes into the log here, so credential headers are masked first.
        VEYRA_TRACE(logging::eLogWarning, "%s Request %s doesn't have endpoint", m_logTag.c_str(),
                    MaskCredentialHeaders(text).c_str());
        return false;
    }
    target = tokens[1];
    return true;
}

// Each early return starts no asynchronous work, and the bridge then ends with its last reference.
// The host and port parsed here stay in the members, where RequestStartLine compares every later
// request with them.
void HttpBridge::Init() {
    std::string target;
    if (!RequestTarget(target)) return;
    util::HttpProtocol protocol{};
    std::string path;
    const error_code error = util::ParseURL(target, protocol, m_originHost, m_originPort, path);
    if (error) {
        VEYRA_TRACE(logging::eLogWarning, "%s ParseUrl failed with error:%s(%d)", m_logTag.c_str(),
                    error.message().c_str(), error.value());
        return;
    }
    VEYRA_TRACE(logging::eLogInfo, "%s New Http direct request is %s", m_logTag.c_str(), target.c_str());
    ResolveAndConnect(m_originHost, m_originPort, true, target);
}

// Every request head names only the path toward the origin. A request for another origin on the
// same client connection must not reach this one: the client direction ends before it, and the
// client sends it again on a new connection.
void HttpBridge::RequestStartLine(WriteChunk& chunk, const HttpLine& line, const char* base) {
    std::string_view method, target, version;
    // A target that already starts with a slash, or a line that cannot be split, has nothing to
    // rewrite and is forwarded unchanged.
    if (!SplitRequestLine(line.text, method, target, version) || target.empty() || target.front() == '/') {
        BaseBridge::RequestStartLine(chunk, line, base);
        return;
    }
    util::HttpProtocol protocol{};
    std::string host, path;
    uint16_t port = 0;
    // Host names are compared without regard to letter case, and the port is the one ParseURL
    // yields. A URL that cannot be parsed is treated like one for another origin.
    if (util::ParseURL(std::string(target), protocol, host, port, path) || protocol != util::HttpProtocol::http ||
        !ascii::EqualsNoCase(host, m_originHost) || port != m_originPort) {
        VEYRA_TRACE(logging::eLogInfo, "%s Request for another origin, ending this connection's requests",
                    m_logTag.c_str());
        // Unlike the failed session header, this leaves dropHeld unset: only the requests from
        // here on are stopped.
        m_flows[kToUpstream].stopAtHead = true;
        return;
    }
    // An absolute URL may end right after the host, but a request line needs a path, so an empty
    // one becomes "/". A GET whose URL has the path "/a" goes out as "GET /a HTTP/1.1".
    if (path.empty() || path.front() != '/') path.insert(0, "/");
    std::string rewritten = std::string(method) + " " + path + " " + std::string(version);
    m_har.RequestHeadLine(rewritten);
    chunk.AddText(rewritten + "\r\n");
}

void HttpBridge::RequestHeaderLine(WriteChunk& chunk, const HttpLine& line, std::string_view name,
                                   std::string_view value, const char* base) {
    // Proxy-Connection is meant for a proxy, and the origin is not one. Its value is kept and sent
    // under the name Connection.
    if (!ascii::EqualsNoCase(name, "Proxy-Connection")) {
        BaseBridge::RequestHeaderLine(chunk, line, name, value, base);
        return;
    }
    std::string rewritten = "Connection: " + std::string(value);
    m_har.RequestHeadLine(rewritten);
    chunk.AddText(rewritten + "\r\n");
}

// ---- direct CONNECT

HttpsBridge::HttpsBridge(BridgeHandoff&& handoff, std::shared_ptr<const BridgeEnvironment> environment)
    : HttpBridge(std::move(handoff), std::move(environment)) {}

// Reads the target as host and port rather than as a URL, which a CONNECT request does not carry.
// Any invalid form returns before resolving starts, so the client gets no success answer.
void HttpsBridge::Init() {
    std::string target;
    if (!RequestTarget(target)) return;
    // A host name alone, or a host name, a colon and a port.
    const auto colon = target.find(':');
    std::string host = target.substr(0, colon);
    unsigned long port = 0;
    // A second colon makes the target invalid, as does an empty host.
    bool valid = !host.empty() && (colon == std::string::npos || target.find(':', colon + 1) == std::string::npos);
    if (valid && colon != std::string::npos) {
        const std::string portText = target.substr(colon + 1);
        // The tests depend on their order: stoul runs only on one to five digits, so it can
        // neither throw nor overflow. "65535" passes, "65536" fails the range test and "123456" is
        // too long to be converted.
        valid = !portText.empty() && portText.size() <= 5 &&
                portText.find_first_not_of("0123456789") == std::string::npos && (port = std::stoul(portText)) <= 65535;
    }
    if (!valid) {
        VEYRA_TRACE(logging::eLogWarning, "%s Could not resolve https url %s", m_logTag.c_str(), target.c_str());
        return;
    }
    m_originHost = host;
    m_originPort = static_cast<uint16_t>(port);
    ResolveAndConnect(host, m_originPort, false, target);
}

void HttpsBridge::RequestStartLine(WriteChunk& chunk, const HttpLine& line, const char* base) {
    std::string_view method, target, version;
    // In this class m_bResponseHeaderSeen also marks that the CONNECT was answered, so only a
    // CONNECT before that point is taken out of the stream.
    if (!m_bResponseHeaderSeen && SplitRequestLine(line.text, method, target, version) && method == "CONNECT") {
        m_inConnectHead = true;  // answered here, never sent to the origin
        return;
    }
    BaseBridge::RequestStartLine(chunk, line, base);
}

void HttpsBridge::RequestHeaderLine(WriteChunk& chunk, const HttpLine& line, std::string_view name,
                                    std::string_view value, const char* base) {
    // The headers of the CONNECT, credentials for the proxy among them, are meant for this end and
    // reach neither the origin nor the capture.
    if (m_inConnectHead) return;
    HttpBridge::RequestHeaderLine(chunk, line, name, value, base);
}

void HttpsBridge::RequestHeadEnd(WriteChunk& chunk, const HttpLine& line, const char* base) {
    if (!m_inConnectHead) {
        BaseBridge::RequestHeadEnd(chunk, line, base);
        return;
    }
    // Cleared before the answer is queued, so whatever the client sends next is forwarded and no
    // longer swallowed as part of this head.
    m_inConnectHead = false;
    m_bResponseHeaderSeen = true;
    static const std::string kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
    VEYRA_TRACE(logging::eLogInfo, "%s Sending to downstream %s", m_logTag.c_str(), kEstablished.c_str());
    QueueToDownstream(kEstablished);
}

}  // namespace veyra::proxycomm
