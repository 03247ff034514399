// The local proxy's costs: building the PAC script from policy lists of 10,000 domains (it is
// built for every PAC request), against writing the same fragments with plain appends; the
// acceptor's accept-to-first-byte latency with 1,000 connections at once, against a bare Asio
// acceptor that answers each connection's first read with a fixed text; and the time to the first
// byte of an answer through the local proxy's accelerated bridge, one request after another,
// against the same upstream reached straight (the figure the proxy adds over the upstream hop).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "veyra_us/proxy-comm_dsk/Acceptor.h"
#include "veyra_us/proxy-comm_dsk/BridgeEnvironment.h"
#include "veyra_us/proxy-comm_dsk/PacFile.h"

namespace {

using namespace veyra::proxycomm;
using Clock = std::chrono::steady_clock;

// The mixed-case names matter: a build has to lower-case them, which the plain-append benchmark
// skips. Lists(3) gives Domain-0.example.com to Domain-2.example.com.
PacPolicyLists Lists(int domains) {
    PacPolicyLists lists;
    for (int i = 0; i < domains; ++i) lists.bypassDomains.push_back("Domain-" + std::to_string(i) + ".example.com");
    return lists;
}

void BM_BuildPacScript(benchmark::State& state) {
    const PacPolicyLists lists = Lists(static_cast<int>(state.range(0)));
    PacSources sources;
    // Hands out a fresh copy of the whole list on each call, which is why the plain-append
    // benchmark also copies its list inside the timed loop. The lambda holds a reference, so lists
    // must outlive sources.
    sources.policyLists = [&lists] { return std::optional<PacPolicyLists>(lists); };
    sources.lookupHost = [] { return std::optional<std::string>("lookup.example"); };
    PacRequestState request;
    request.localPort = 3128;
    request.upstreamAddress = "203.0.113.9";
    request.systemProxies = {{"corp-proxy.example", 8080}};
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string script = BuildPacFile(request, sources);
        bytes = script.size();
        // Without this the compiler could treat the script as unused and drop work that is meant
        // to be timed.
        benchmark::DoNotOptimize(script.data());
    }
    state.counters["script_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildPacScript)->Arg(10000)->Unit(benchmark::kMillisecond);

// The same fragments without escaping or lower-casing, copying the lists as a build does.
void BM_PlainAppendsOfTheSameFragments(benchmark::State& state) {
    const PacPolicyLists lists = Lists(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The copy belongs to the measured cost, to match the policyLists callback of the PAC
        // benchmark.
        const PacPolicyLists copy = lists;
        std::string out;
        for (const auto& domain : copy.bypassDomains) {
            out += "  if (host === \"";
            out += domain;
            out += "\" || shExpMatch(host, \"*.";
            out += domain;
            out += "\")) { return _c(url, host); }\n";
        }
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_PlainAppendsOfTheSameFragments)->Arg(10000)->Unit(benchmark::kMillisecond);

// Opens n connections at once to the port, sends the request on each as soon as it is connected,
// and gives the time from the start of each connect to the first answer byte.
std::vector<double> FirstByteLatencies(uint16_t port, int n, const std::string& request) {
    struct Connection {
        int fd = -1;
        Clock::time_point start;
        bool sent = false;
        // Doubles as the connection's state: -1 is still waiting, zero or more is the measured
        // time in microseconds, and the other negative values are failures: -2 for connect, -3 for
        // send, -4 for a receive that gave no byte. Code that adds an outcome must keep it
        // negative and different from -1, or it will be polled again or counted as a time.
        double latency = -1;
    };
    std::vector<Connection> connections(n);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (auto& c : connections) {
        // Non-blocking, so connect returns at once with EINPROGRESS and the loop can start all n
        // handshakes without waiting for any of them.
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // Taken before connect, so the latency includes the handshake and any wait in the listen
        // queue.
        c.start = Clock::now();
        if (::connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) c.latency = -2;
    }
    int pending = n;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    std::vector<pollfd> polls(n);
    while (pending > 0 && Clock::now() < deadline) {
        // The poll set is rebuilt on each pass from the connections' state. A finished connection
        // gets descriptor -1, which poll skips, leaving its revents at 0. An open one first waits
        // for POLLOUT, which signals that the connect has ended, and after the send for POLLIN.
        for (int i = 0; i < n; ++i)
            polls[i] = {connections[i].latency == -1 ? connections[i].fd : -1,
                        static_cast<short>(connections[i].sent ? POLLIN : POLLOUT), 0};
        // The one-second timeout brings control back to the deadline check even when no socket
        // stirs, so the loop can overrun the 30 seconds by about a second at most.
        if (::poll(polls.data(), polls.size(), 1000) <= 0) continue;
        for (int i = 0; i < n; ++i) {
            auto& c = connections[i];
            // Tests for any event and not just the requested one, because poll also reports
            // POLLERR and POLLHUP. A refused connect thus reaches the send below, fails there and
            // is marked -3.
            if (polls[i].revents == 0 || c.latency != -1) continue;
            if (!c.sent) {
                // A partial send counts as a failure and is not resumed; the request is far
                // smaller than a socket's send buffer. MSG_NOSIGNAL turns a closed peer into an
                // error return where SIGPIPE would end the process.
                c.sent =
                    ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
                if (!c.sent) {
                    c.latency = -3;
                    --pending;
                }
                // The answer is read on a later pass, once this descriptor has been polled for
                // POLLIN.
                continue;
            }
            char byte;
            // One byte is enough, since only the arrival of the answer is timed. A result of 0
            // means the peer closed without answering, and is recorded as a failure like an error.
            const ssize_t got = ::recv(c.fd, &byte, 1, 0);
            c.latency = got == 1 ? std::chrono::duration<double, std::micro>(Clock::now() - c.start).count() : -4;
            --pending;
        }
    }
    std::vector<double> latencies;
    for (auto& c : connections) {
        // Failed and unanswered connections are left out, so the result can be shorter than n. The
        // "answered" counter in Report makes such a loss visible.
        if (c.latency >= 0) latencies.push_back(c.latency);
        ::close(c.fd);
    }
    return latencies;
}

// Sorts the caller's vector in place and picks percentiles by index. With 5 iterations of 1,000
// connections, all answered, there are 5,000 values: p50 is element 2500, p99 is element 4950 and
// "answered" is 1000.
void Report(benchmark::State& state, std::vector<double>& all, int n) {
    std::sort(all.begin(), all.end());
    double sum = 0;
    for (double v : all) sum += v;
    state.counters["answered"] = static_cast<double>(all.size()) / state.iterations();
    state.counters["connections"] = n;
    // With no answers the mean would divide by zero and the percentile indexes would point past
    // the end, so those counters are left out.
    if (!all.empty()) {
        state.counters["mean_us"] = sum / all.size();
        state.counters["p50_us"] = all[all.size() / 2];
        state.counters["p99_us"] = all[all.size() * 99 / 100];
    }
}

// Lifts the soft descriptor limit to the hard one, which needs no privilege. Client and server
// ends live in this one process, so 1,000 connections take about 2,000 descriptors, more than a
// common soft limit of 1,024.
void RaiseFileLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

void BM_AcceptorFirstByte(benchmark::State& state) {
    RaiseFileLimit();
    const int n = static_cast<int>(state.range(0));
    boost::asio::io_context io;
    // Keeps io.run() from returning whenever there is momentarily nothing to do.
    auto work = boost::asio::make_work_guard(io);
    AcceptorOptions options;
    // The clients are sockets of this same process, so their owner is the effective user given
    // here.
    options.sessionUid = ::geteuid();
    // Both limits lie well above the 1,000 simultaneous connections, which all come from one user.
    options.maxConnections = 4096;
    options.maxConnectionsPerUser = 4096;
    auto acceptor = std::make_unique<Acceptor>(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("203.0.113.9"), 8443), 0, nullptr, 1, options);
    std::thread thread([&io] { io.run(); });
    const std::string request = "GET /proxy/t/veyra-proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<double> all;
    for (auto _ : state) {
        auto latencies = FirstByteLatencies(acceptor->LocalEndpoint().port(), n, request);
        all.insert(all.end(), latencies.begin(), latencies.end());
    }
    // The order matters: stop() ends run() even with operations still outstanding, and the join
    // guarantees that no handler is running when the acceptor is destroyed.
    work.reset();
    io.stop();
    thread.join();
    acceptor.reset();
    Report(state, all, n);
}
// The iteration count is fixed because each pass opens 1,000 connections; five passes give up to
// 5,000 latencies for the percentiles.
BENCHMARK(BM_AcceptorFirstByte)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5);

// A bare Asio acceptor: accept, one read, write a fixed answer, close.
void BM_BareAsioFirstByte(benchmark::State& state) {
    RaiseFileLimit();
    const int n = static_cast<int>(state.range(0));
    using boost::asio::ip::tcp;
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    // Port 0 lets the kernel choose a free port, which the loop reads back with local_endpoint().
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    acceptor.listen(128);
    // Held in a named std::function so that the completion handler can call it again for the next
    // connection. Handlers refer to it and to the acceptor by reference, so both must live until
    // the thread is joined. An accept error ends the chain, as nothing re-arms it.
    std::function<void()> accept = [&] {
        acceptor.async_accept([&](const boost::system::error_code& error, tcp::socket socket) {
            if (error) return;
            // The handlers share ownership of the socket and buffer, keeping them alive while an
            // operation is pending. When the write handler goes away, the last reference to the
            // socket goes with it, and that closes the connection.
            auto peer = std::make_shared<tcp::socket>(std::move(socket));
            auto buffer = std::make_shared<std::array<char, 8192>>();
            peer->async_read_some(boost::asio::buffer(*buffer),
                                  [peer, buffer](const boost::system::error_code& e, size_t) {
                                      if (e) return;
                                      // Static because async_write does not copy the bytes; they
                                      // must stay valid until the write completes.
                                      static const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
                                      boost::asio::async_write(*peer, boost::asio::buffer(answer),
                                                               [peer](const boost::system::error_code&, size_t) {});
                                  });
            accept();
        });
    };
    accept();
    std::thread thread([&io] { io.run(); });
    const std::string request = "GET /proxy/t/veyra-proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<double> all;
    for (auto _ : state) {
        auto latencies = FirstByteLatencies(acceptor.local_endpoint().port(), n, request);
        all.insert(all.end(), latencies.begin(), latencies.end());
    }
    work.reset();
    io.stop();
    thread.join();
    Report(state, all, n);
}
BENCHMARK(BM_BareAsioFirstByte)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5);

// An upstream that answers every request head on a connection with a short answer; a thread per
// connection. It stands in for the concentrator (which answers absolute-form requests).
class AnsweringUpstream {
public:
    // Binds to a free loopback port. The io_context is never run: the accept, read and write calls
    // are all blocking ones on plain threads.
    AnsweringUpstream() : m_acceptor(m_io, {boost::asio::ip::address_v4::loopback(), 0}) {
        m_acceptor.listen(128);
        m_thread = std::thread([this] {
            for (;;) {
                boost::asio::ip::tcp::socket socket(m_io);
                boost::system::error_code error;
                m_acceptor.accept(socket, error);
                // This is also the normal way out: the destructor's shutdown makes the accept
                // fail.
                if (error) return;
                std::thread([peer = std::move(socket)]() mutable {
                    std::string head;
                    char buffer[8192];
                    boost::system::error_code e;
                    for (;;) {
                        const size_t n = peer.read_some(boost::asio::buffer(buffer), e);
                        if (e) return;
                        head.append(buffer, n);
                        // A read may bring part of a head or several at once, so text is collected
                        // and each blank line found earns one answer. Two heads in one read get
                        // two answers, while an unfinished head stays until the next read.
                        for (size_t end; (end = head.find("\r\n\r\n")) != std::string::npos;) {
                            head.erase(0, end + 4);
                            static const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                            boost::asio::write(peer, boost::asio::buffer(answer), e);
                            if (e) return;
                        }
                    }
                }).detach();
            }
        });
    }
    ~AnsweringUpstream() {
        // Shutting the listening socket down wakes the accept in progress.
        ::shutdown(m_acceptor.native_handle(), SHUT_RDWR);
        // Joining before the close keeps the accept thread from using a descriptor that has
        // already been closed.
        m_thread.join();
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
    }
    uint16_t Port() const { return m_acceptor.local_endpoint().port(); }

private:
    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    std::thread m_thread;
};

// Connects, sends one request and waits for the answer's first byte; microseconds, or -1.
double OneRequestFirstByte(uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Limits the wait for the answer to 5 seconds, after which recv fails and the result is -1
    // instead of a hang.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const auto start = Clock::now();
    double latency = -1;
    char byte;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
        ::recv(fd, &byte, 1, 0) == 1)
        latency = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    ::close(fd);
    return latency;
}

constexpr int kSequentialRequests = 200;
// Sent both through the proxy and straight to the upstream, so the two results differ by the path
// and not by the request.
const std::string kAbsoluteRequest = "GET http://www.example.com/ HTTP/1.1\r\nHost: www.example.com\r\n\r\n";

// Like Report, but with p90 as the high percentile, since one pass gives only 200 values: p50 is
// element 100 and p90 is element 180 when all are answered.
void ReportSequential(benchmark::State& state, std::vector<double>& all) {
    std::sort(all.begin(), all.end());
    state.counters["answered"] = static_cast<double>(all.size()) / state.iterations();
    if (!all.empty()) {
        state.counters["p50_us"] = all[all.size() / 2];
        state.counters["p90_us"] = all[all.size() * 9 / 10];
    }
}

// Through the acceptor and an accelerated (plain) bridge to the upstream, with the owner of each
// client connection as the agent learns it. The identity cache, which holds no record of a
// loopback client, answers a question about one only when its time limit has passed.
void BM_FirstByteThroughLocalProxy(benchmark::State& state) {
    // Declared first, so it is destroyed last and still accepts connections while the acceptor is
    // taken down.
    AnsweringUpstream upstream;
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    BridgeEnvironment environment;
    environment.sslAcceleratedMode = [] { return false; };
    // Uses up the whole time limit and then finds no owner. If the bridge waited for this answer
    // before forwarding, the limit would show up in the latency of that request.
    environment.findPid = [](const boost::asio::ip::tcp::endpoint&,
                             std::chrono::milliseconds limit) -> std::optional<uint32_t> {
        std::this_thread::sleep_for(limit);
        return std::nullopt;
    };
    environment.appBypass = [](uint32_t, const boost::asio::ip::tcp::endpoint&) { return false; };
    AcceptorOptions options;
    options.sessionUid = ::geteuid();
    // The environment is moved into the factory, so its callbacks must all be set before this
    // line.
    options.bridgeFactory = MakeBridgeFactory(std::move(environment));
    auto acceptor = std::make_unique<Acceptor>(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), upstream.Port()), 0, nullptr, 1,
        options);
    std::thread thread([&io] { io.run(); });
    std::vector<double> all;
    // One request ends before the next connects, so the figures show the cost of a single request
    // without queueing.
    for (auto _ : state)
        for (int i = 0; i < kSequentialRequests; ++i) {
            const double latency = OneRequestFirstByte(acceptor->LocalEndpoint().port(), kAbsoluteRequest);
            if (latency >= 0) all.push_back(latency);
        }
    work.reset();
    io.stop();
    thread.join();
    acceptor.reset();
    ReportSequential(state, all);
}
// Most of the time is spent blocked on sockets while other threads work, so wall time is the
// useful measure, not this thread's CPU time.
BENCHMARK(BM_FirstByteThroughLocalProxy)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The same requests straight to the upstream.
void BM_FirstByteStraight(benchmark::State& state) {
    AnsweringUpstream upstream;
    std::vector<double> all;
    for (auto _ : state)
        for (int i = 0; i < kSequentialRequests; ++i) {
            const double latency = OneRequestFirstByte(upstream.Port(), kAbsoluteRequest);
            if (latency >= 0) all.push_back(latency);
        }
    ReportSequential(state, all);
}
BENCHMARK(BM_FirstByteStraight)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
