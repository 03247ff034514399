// The local proxy's costs: building the PAC script from policy lists of 10,000 domains (it is
// built for every PAC request), against writing the same fragments with plain appends; and the
// acceptor's accept-to-first-byte latency with 1,000 connections at once, against a bare Asio
// acceptor that answers each connection's first read with a fixed text.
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
#include <string>
#include <thread>
#include <vector>

#include "veyra_us/proxy-comm_dsk/Acceptor.h"
#include "veyra_us/proxy-comm_dsk/PacFile.h"

namespace {

using namespace veyra::proxycomm;
using Clock = std::chrono::steady_clock;

PacPolicyLists Lists(int domains) {
    PacPolicyLists lists;
    for (int i = 0; i < domains; ++i) lists.bypassDomains.push_back("Domain-" + std::to_string(i) + ".example.com");
    return lists;
}

void BM_BuildPacScript(benchmark::State& state) {
    const PacPolicyLists lists = Lists(static_cast<int>(state.range(0)));
    PacSources sources;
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
        benchmark::DoNotOptimize(script.data());
    }
    state.counters["script_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildPacScript)->Arg(10000)->Unit(benchmark::kMillisecond);

// The same fragments without escaping or lower-casing, copying the lists as a build does.
void BM_PlainAppendsOfTheSameFragments(benchmark::State& state) {
    const PacPolicyLists lists = Lists(static_cast<int>(state.range(0)));
    for (auto _ : state) {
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
        double latency = -1;
    };
    std::vector<Connection> connections(n);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (auto& c : connections) {
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        c.start = Clock::now();
        if (::connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) c.latency = -2;
    }
    int pending = n;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    std::vector<pollfd> polls(n);
    while (pending > 0 && Clock::now() < deadline) {
        for (int i = 0; i < n; ++i)
            polls[i] = {connections[i].latency == -1 ? connections[i].fd : -1,
                        static_cast<short>(connections[i].sent ? POLLIN : POLLOUT), 0};
        if (::poll(polls.data(), polls.size(), 1000) <= 0) continue;
        for (int i = 0; i < n; ++i) {
            auto& c = connections[i];
            if (polls[i].revents == 0 || c.latency != -1) continue;
            if (!c.sent) {
                c.sent =
                    ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
                if (!c.sent) {
                    c.latency = -3;
                    --pending;
                }
                continue;
            }
            char byte;
            const ssize_t got = ::recv(c.fd, &byte, 1, 0);
            c.latency = got == 1 ? std::chrono::duration<double, std::micro>(Clock::now() - c.start).count() : -4;
            --pending;
        }
    }
    std::vector<double> latencies;
    for (auto& c : connections) {
        if (c.latency >= 0) latencies.push_back(c.latency);
        ::close(c.fd);
    }
    return latencies;
}

void Report(benchmark::State& state, std::vector<double>& all, int n) {
    std::sort(all.begin(), all.end());
    double sum = 0;
    for (double v : all) sum += v;
    state.counters["answered"] = static_cast<double>(all.size()) / state.iterations();
    state.counters["connections"] = n;
    if (!all.empty()) {
        state.counters["mean_us"] = sum / all.size();
        state.counters["p50_us"] = all[all.size() / 2];
        state.counters["p99_us"] = all[all.size() * 99 / 100];
    }
}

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
    auto work = boost::asio::make_work_guard(io);
    AcceptorOptions options;
    options.sessionUid = ::geteuid();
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
    work.reset();
    io.stop();
    thread.join();
    acceptor.reset();
    Report(state, all, n);
}
BENCHMARK(BM_AcceptorFirstByte)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5);

// A bare Asio acceptor: accept, one read, write a fixed answer, close.
void BM_BareAsioFirstByte(benchmark::State& state) {
    RaiseFileLimit();
    const int n = static_cast<int>(state.range(0));
    using boost::asio::ip::tcp;
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    acceptor.listen(128);
    std::function<void()> accept = [&] {
        acceptor.async_accept([&](const boost::system::error_code& error, tcp::socket socket) {
            if (error) return;
            auto peer = std::make_shared<tcp::socket>(std::move(socket));
            auto buffer = std::make_shared<std::array<char, 8192>>();
            peer->async_read_some(boost::asio::buffer(*buffer),
                                  [peer, buffer](const boost::system::error_code& e, size_t) {
                                      if (e) return;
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

}  // namespace

BENCHMARK_MAIN();
