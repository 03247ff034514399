// Throughput, CPU and new-connection latency of the local proxy's bridges against the same server
// reached straight, on loopback, in one run: 1 and 32 parallel 100 MiB downloads through the direct,
// the plain accelerated and the TLS accelerated bridge, and 1,000 sequential one-byte requests.
// The server answers absolute-form requests, so it stands in for both the origin and the
// concentrator; the TLS bridge reaches it over TLS (certificates made at start), the straight
// client plainly. CPU is the proxy thread's own time per GiB.
//   bench_local_proxy_bridges [MiB per transfer (default 100)] [parallel (default 32)]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/http_us/AsioHttpTransport.h"
#include "veyra_us/proxy-comm_dsk/BridgeEnvironment.h"

namespace {

using namespace veyra::proxycomm;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Bytes per stream, 104,857,600 by default. main may change it before any thread starts; after
// that the transfer threads only read it.
size_t g_transferBytes = 100u << 20;

// The size asked for is the path: "GET .../<bytes> HTTP/1.1".
size_t RequestedSize(const std::string& head) {
    // The search for the slash runs backwards from the second space, so the one in "HTTP/1.1" is
    // not picked up. In "GET /1 HTTP/1.1" the spaces are at 3 and 6 and the slash at 4, which
    // leaves one character, "1".
    const auto space = head.find(' ', head.find(' ') + 1);
    const auto slash = head.rfind('/', space);
    return std::stoull(head.substr(slash + 1, space - slash - 1));
}

// Answers one request and returns. The caller's stream then goes out of scope, which closes the
// connection. Being a template, the same code serves a bare socket and a TLS stream.
template <typename Stream>
void Serve(Stream& stream) {
    std::string head;
    char buffer[65536];
    boost::system::error_code error;
    // The request head may arrive in pieces, so reading goes on until the blank line that ends it.
    while (head.find("\r\n\r\n") == std::string::npos) {
        const size_t n = stream.read_some(boost::asio::buffer(buffer), error);
        if (error) return;
        head.append(buffer, n);
    }
    const size_t size = RequestedSize(head);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    boost::asio::write(stream, boost::asio::buffer(answer), error);
    std::vector<char> block(1 << 20, 'x');
    for (size_t sent = 0; sent < size && !error;) {
        // The last block is cut to what remains: a one-byte request sends 1 byte, a 100 MiB one
        // sends 100 full blocks. A write error ends the loop.
        const size_t n = std::min(block.size(), size - sent);
        boost::asio::write(stream, boost::asio::buffer(block.data(), n), error);
        sent += n;
    }
}

// A thread per connection; plain or TLS.
class Server {
public:
    // Port 0 lets the kernel pick a free port, which Endpoint() reports. A null tls means plain
    // connections; otherwise the context is only borrowed and must outlive the server. m_io is
    // never run, as all calls here block.
    explicit Server(boost::asio::ssl::context* tls) : m_tls(tls), m_acceptor(m_io, {tcp::v4(), 0}) {
        m_acceptor.listen(256);
        m_thread = std::thread([this] {
            for (;;) {
                tcp::socket socket(m_io);
                boost::system::error_code error;
                m_acceptor.accept(socket, error);
                if (error) return;
                std::thread([this, s = std::move(socket)]() mutable {
                    if (!m_tls) {
                        Serve(s);
                        return;
                    }
                    boost::asio::ssl::stream<tcp::socket> stream(std::move(s), *m_tls);
                    boost::system::error_code error;
                    stream.handshake(boost::asio::ssl::stream_base::server, error);
                    if (!error) Serve(stream);
                }).detach();
            }
        });
    }
    ~Server() {
        ::shutdown(m_acceptor.native_handle(), SHUT_RDWR);  // the blocked accept returns
        // The accept thread is joined before the acceptor is closed, so the descriptor is not
        // closed while that thread still uses it.
        m_thread.join();
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
    }
    tcp::endpoint Endpoint() const {
        // The acceptor is bound to the wildcard address, which is no destination, so the loopback
        // address is paired with its port.
        return {boost::asio::ip::address_v4::loopback(), m_acceptor.local_endpoint().port()};
    }

private:
    boost::asio::ssl::context* m_tls;
    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::thread m_thread;
};

class Proxy {
public:
    // The work guard keeps m_io.run() from returning while no connection is pending. The thread
    // starts last, once the acceptor exists.
    Proxy(const tcp::endpoint& upstream, BridgeEnvironment environment) : m_work(boost::asio::make_work_guard(m_io)) {
        AcceptorOptions options;
        // The clients are threads of this same process, so their connections belong to this
        // effective uid.
        options.sessionUid = ::geteuid();
        options.maxConnectionsPerUser = 1024;
        options.bridgeFactory = MakeBridgeFactory(std::move(environment));
        m_acceptor = std::make_unique<Acceptor>(m_io, upstream, 0, nullptr, 1, std::move(options));
        m_thread = std::thread([this] { m_io.run(); });
    }
    // The loop is stopped and its thread joined before the acceptor goes, so no handler can be
    // running while the acceptor is destroyed.
    ~Proxy() {
        m_work.reset();
        m_io.stop();
        m_thread.join();
        m_acceptor.reset();
    }
    uint16_t Port() const { return m_acceptor->LocalEndpoint().port(); }
    // Reads the CPU clock of the one thread that runs m_io, so client and server threads in the
    // same process do not count. The value is cumulative, and callers take the difference of two
    // readings. If the clock cannot be read, the result is 0.
    double CpuSeconds() {
        clockid_t clock;
        timespec now{};
        if (pthread_getcpuclockid(m_thread.native_handle(), &clock) != 0 || clock_gettime(clock, &now) != 0) return 0;
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    }

private:
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::unique_ptr<Acceptor> m_acceptor;
    std::thread m_thread;
};

// One request to 127.0.0.1:port; the bytes of the answer read until the server closes.
size_t Fetch(uint16_t port, const std::string& target, size_t size) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size_t total = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        // The size is appended to the target, so the target must end in a slash: "/" and 1 give
        // "GET /1 HTTP/1.1".
        const std::string request = "GET " + target + std::to_string(size) + " HTTP/1.1\r\nHost: o\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::vector<char> buffer(1 << 20);
        size_t headerEnd = 0;
        std::string head;
        for (;;) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            total += static_cast<size_t>(n);
            if (!headerEnd) {
                // At most 512 bytes of a read are kept for finding the end of the header. The
                // server's own header is far shorter: 46 bytes for a 100 MiB answer.
                head.append(buffer.data(), std::min<size_t>(static_cast<size_t>(n), 512));
                const auto at = head.find("\r\n\r\n");
                if (at != std::string::npos) headerEnd = at + 4;
            }
            // Stops as soon as the whole body is in, without waiting for the peer to close. A
            // one-byte answer has a 38-byte header, so this happens at 39 bytes.
            if (headerEnd && total >= headerEnd + size) break;
        }
        total = total >= headerEnd ? total - headerEnd : 0;
    }
    ::close(fd);
    return total;
}

// cpuPerGiB stays 0 for the straight run, which has no proxy thread to measure. complete turns
// false when at least one stream received a different number of bytes than asked.
struct Result {
    double mibPerSecond = 0;
    double cpuPerGiB = 0;
    bool complete = true;
};

// Runs the given number of downloads at once, one thread each. proxy is null for the straight run;
// otherwise its CPU time is read before the first thread starts and after the last has ended.
Result Transfer(uint16_t port, const std::string& target, int parallel, Proxy* proxy) {
    const double cpuBefore = proxy ? proxy->CpuSeconds() : 0;
    std::atomic<size_t> bytes{0};
    std::atomic<bool> complete{true};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < parallel; ++i)
        threads.emplace_back([&] {
            const size_t got = Fetch(port, target, g_transferBytes);
            if (got != g_transferBytes) complete = false;
            bytes += got;
        });
    // The clock is read after all joins, so the slowest stream sets the time.
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Result result;
    // With 32 streams of 100 MiB in 4 s this is 3,200 / 4 = 800 MiB/s. If the proxy thread used
    // 2.5 s of CPU for those 3.125 GiB, the next figure is 0.8 s per GiB.
    result.mibPerSecond = static_cast<double>(bytes) / (1 << 20) / seconds;
    if (proxy) result.cpuPerGiB = (proxy->CpuSeconds() - cpuBefore) / (static_cast<double>(bytes) / (1 << 30));
    result.complete = complete;
    return result;
}

std::pair<double, double> Latency(uint16_t port, const std::string& target) {
    std::vector<double> samples;
    for (int i = 0; i < 1000; ++i) {
        const auto start = Clock::now();
        Fetch(port, target, 1);
        // A sample covers the whole exchange: connect, request, answer and close.
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    // With 1,000 sorted samples these are the elements at index 500 and 990.
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
    // The argument is in MiB, and the shift turns it into bytes: 10 becomes 10,485,760.
    if (argc > 1) g_transferBytes = std::stoull(argv[1]) << 20;
    const int parallel = argc > 2 ? std::stoi(argv[2]) : 32;

    // The process id in the name keeps runs at the same time out of each other's directory.
    const std::string pki =
        (std::filesystem::temp_directory_path() / ("veyra-bench-pki-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(pki);
    const std::string make =
        std::string(VEYRA_SOURCE_DIR) + "/tests/veyra_us/proxy-comm_dsk/peers/make_test_pki.sh " + pki;
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "could not make the test certificates\n");
        return 1;
    }
    // Declared before the server that keeps a pointer to it, so it is destroyed after that server.
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_server);
    tls.use_certificate_chain_file(pki + "/good.pem");
    tls.use_private_key_file(pki + "/good.key", boost::asio::ssl::context::pem);
    veyra::util::http::impl::AsioHttpsTransport::SetTrustedRootsFile(pki + "/ca.pem");

    Server plain(nullptr);
    Server secure(&tls);
    // The absolute form is what a client sends to a proxy. The straight runs use "/" instead, and
    // the server reads only the last path segment of either.
    const std::string origin = "http://127.0.0.1:" + std::to_string(plain.Endpoint().port()) + "/";

    BridgeEnvironment direct;
    // A fixed pid takes the place of a real lookup, and appBypass says yes to every connection,
    // which selects the direct bridge.
    direct.findPid = [](const tcp::endpoint&, std::chrono::milliseconds) { return std::optional<uint32_t>(1); };
    direct.appBypass = [](uint32_t, const tcp::endpoint&) { return true; };
    BridgeEnvironment accelerated;
    accelerated.sessionToken = [] { return "bench-token"; };
    accelerated.sslAcceleratedMode = [] { return false; };
    // The upstream server listens on this machine, so the loopback interface plays the part of the
    // tunnel.
    accelerated.upstreamInTunnel = LocalAddressOnInterface("lo");
    BridgeEnvironment secured;
    secured.sessionToken = [] { return "bench-token"; };
    secured.tls.serviceDomains = {"svc.test"};
    secured.tls.serverName = "concentrator.svc.test";

    struct Kind {
        const char* name;
        std::unique_ptr<Proxy> proxy;
    };
    std::vector<Kind> kinds;
    kinds.push_back({"direct (HttpBridge)", std::make_unique<Proxy>(plain.Endpoint(), direct)});
    kinds.push_back({"accelerated plain", std::make_unique<Proxy>(plain.Endpoint(), accelerated)});
    // The proxy connects to the TLS server although the request still names the plain server's
    // port. That does no harm, since the server looks only at the size in the path.
    kinds.push_back({"accelerated TLS", std::make_unique<Proxy>(secure.Endpoint(), secured)});

    std::printf("Local proxy bridges on loopback, %zu MiB per transfer; straight = the same server without the proxy\n",
                g_transferBytes >> 20);
    for (int streams : {1, parallel}) {
        // Measured again for each stream count, so that a ratio compares runs with the same
        // parallelism. Straight 2,000 and bridge 1,500 MiB/s give 0.75.
        const Result straight = Transfer(plain.Endpoint().port(), "/", streams, nullptr);
        std::printf("\n%d parallel: straight %.0f MiB/s%s\n", streams, straight.mibPerSecond,
                    straight.complete ? "" : " (INCOMPLETE)");
        std::printf("  %-22s %12s %8s %16s\n", "bridge", "MiB/s", "ratio", "proxy CPU s/GiB");
        for (auto& kind : kinds) {
            const Result through = Transfer(kind.proxy->Port(), origin, streams, kind.proxy.get());
            std::printf("  %-22s %12.0f %8.2f %16.3f%s\n", kind.name, through.mibPerSecond,
                        through.mibPerSecond / straight.mibPerSecond, through.cpuPerGiB,
                        through.complete ? "" : " (INCOMPLETE)");
        }
    }
    const auto [p50, p99] = Latency(plain.Endpoint().port(), "/");
    std::printf("\nNew-connection latency (1,000 one-byte requests): straight p50 %.0f us, p99 %.0f us\n", p50, p99);
    std::printf("  %-22s %10s %10s %14s\n", "bridge", "p50 us", "p99 us", "added p50 us");
    for (auto& kind : kinds) {
        const auto [k50, k99] = Latency(kind.proxy->Port(), origin);
        // The last column is the difference of the medians: 180 us through a bridge against 60 us
        // straight shows 120.
        std::printf("  %-22s %10.0f %10.0f %14.0f\n", kind.name, k50, k99, k50 - p50);
    }
    std::printf("\nGoals: throughput ratio >= 0.7, added p50 latency < 1000 us.\n");
    // The proxies go first, while the servers they connect to still exist and before the
    // certificate directory is removed.
    kinds.clear();
    std::filesystem::remove_all(pki);
    return 0;
}
