// The time a tracing thread spends on a burst of trace lines (a new connection's way through the
// agent traces about a dozen) written to the system log's socket, while the socket's reader takes a
// while for each line as journald does under load. The kernel holds only a few datagrams for a
// reader (net.unix.max_dgram_qlen, 10 unless the machine raised it); a writer that waits for the
// reader beyond them waits for all the lines of the burst but those few.
//
// Arguments: lines per burst, the reader's time per line (microseconds), tracing threads (each
// writes its burst at the same time). The time of an iteration is the longest burst of its threads
// (median and 99th percentile as counters, with the caller's CPU time per burst); between bursts
// the reader takes all lines, so that each burst starts with an idle reader.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "linux/syslog/SyslogSystemLog.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ThreadCpuMicros() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// A datagram socket at a path that takes the given time for each line it reads.
class SlowReader {
public:
    SlowReader(const fs::path& path, int microsPerLine) : m_path(path), m_cost(microsPerLine) {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
        timeval wait{0, 100000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        m_thread = std::thread([this] { Run(); });
    }
    ~SlowReader() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
        std::error_code ignored;
        fs::remove(m_path, ignored);
    }
    long long Received() const { return m_received.load(std::memory_order_acquire); }

private:
    void Run() {
        char buffer[8192];
        while (!m_stop.load(std::memory_order_relaxed)) {
            if (::recv(m_fd, buffer, sizeof buffer, 0) <= 0) continue;
            const auto until = Clock::now() + m_cost;
            while (Clock::now() < until) {
            }
            m_received.fetch_add(1, std::memory_order_release);
        }
    }

    fs::path m_path;
    std::chrono::microseconds m_cost;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<long long> m_received{0};
    std::thread m_thread;
};

void BM_TraceBurst(benchmark::State& state) {
    const int lines = static_cast<int>(state.range(0));
    const int readerMicros = static_cast<int>(state.range(1));
    const int threads = static_cast<int>(state.range(2));
    char pattern[] = "/tmp/veyra-syslog-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const fs::path directory(pattern);
    std::vector<double> bursts;
    double cpu = 0;
    long long written = 0;
    {
        SlowReader reader(directory / "log", readerMicros);
        veyra::platform::SyslogSystemLog log((directory / "log").string());
        std::vector<double> wall(static_cast<std::size_t>(threads));
        std::vector<double> used(static_cast<std::size_t>(threads));
        for (auto _ : state) {
            std::vector<std::thread> tracers;
            for (int t = 0; t < threads; ++t) {
                tracers.emplace_back([&, t] {
                    const double cpuStart = ThreadCpuMicros();
                    const auto start = Clock::now();
                    for (int i = 0; i < lines; ++i)
                        log.WriteTraceLine("INFO", "TransparentProxy.cpp", "HandleAccept", i,
                                           "Accepted connection 10.0.0.2:51234 -> 203.0.113.7:443 for pid 4242");
                    wall[static_cast<std::size_t>(t)] = std::chrono::duration<double>(Clock::now() - start).count();
                    used[static_cast<std::size_t>(t)] = ThreadCpuMicros() - cpuStart;
                });
            }
            for (auto& tracer : tracers) tracer.join();
            const double longest = *std::max_element(wall.begin(), wall.end());
            state.SetIterationTime(longest);
            bursts.push_back(longest * 1e6);
            for (const double u : used) cpu += u;
            written += static_cast<long long>(lines) * threads;
            // The next burst starts with an idle reader.
            const auto deadline = Clock::now() + std::chrono::seconds(2);
            while (reader.Received() < written && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            if (reader.Received() < written) {
                state.SkipWithError("the reader did not get every line");
                break;
            }
        }
    }
    fs::remove_all(directory);
    if (bursts.empty()) return;
    std::sort(bursts.begin(), bursts.end());
    state.counters["burst_p50_us"] = bursts[bursts.size() / 2];
    state.counters["burst_p99_us"] = bursts[std::min(bursts.size() - 1, bursts.size() * 99 / 100)];
    state.counters["cpu_us_per_burst"] = cpu / static_cast<double>(bursts.size() * static_cast<std::size_t>(threads));
}

BENCHMARK(BM_TraceBurst)
    ->ArgNames({"lines", "reader_us", "threads"})
    ->Args({12, 0, 1})
    ->Args({12, 20, 1})
    ->Args({12, 20, 4})
    ->Args({50, 20, 1})
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
