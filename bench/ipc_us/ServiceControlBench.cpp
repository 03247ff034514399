// The service-control interface: request round trip (p50/p99, through the UI comm's checks and its
// hand-off to the pool), notifications published to 10 subscribers each on a user's own publish
// socket, and the time the interface takes to stop.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "ipc_us/uicomm_dsk/UICommImpl_dsk.h"
#include "util/threading_us/ThreadPool.h"

namespace {

using Clock = std::chrono::steady_clock;

// Stands in for the agent behind the UI comm: every handler does nothing and the default user name
// is empty, so a measured round trip contains no delegate work. The comm gets a raw pointer to it,
// so it is declared before the comm and destroyed after it.
class NoDelegate final : public veyra::UICommDelegate {
public:
    void HandleNotifierLogin(const std::string&, const std::string&, const veyra::UIRequestPeer&) override {}
    void HandleRequestForSettings(const std::string&, const veyra::UIRequestPeer&) override {}
    void HandleReconnect(const std::string&, const veyra::UIRequestPeer&) override {}
    void HandleUpdaterDownloaded_dsk(const std::string&, const std::string&, const std::string&,
                                     const veyra::UIRequestPeer&) override {}
    void HandleLogMessage(const std::string&, const std::string&) override {}
    void HandleDisableService(const std::string&, const std::string&, const std::string&,
                              const veyra::UIRequestPeer&) override {}
    void HandleDisableAccelMode(const std::string&, const std::string&, const veyra::UIRequestPeer&) override {}
    void HandleDisableZTNA(const std::string&, const std::string&, const veyra::UIRequestPeer&) override {}
    std::string GetDefaultUserName() override { return {}; }
};

// Owns a temporary directory for one benchmark. Each benchmark declares it first, so it is
// destroyed last, after the interface and sockets that use paths below it.
struct Directory {
    std::string path;
    Directory() {
        // A writable array, because mkdtemp replaces the six X characters in place.
        char pattern[] = "/tmp/vsci-bench-XXXXXX";
        if (::mkdtemp(pattern)) path = pattern;
    }
    ~Directory() {
        std::error_code ignored;
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::filesystem::remove_all(path, ignored);
    }
};

// Copies the four bytes in host order, not as decimal text: 2002 (0x07D2) becomes D2 07 00 00 on a
// little-endian machine.
std::string Int32(int32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

void BM_RequestRoundTrip(benchmark::State& state) {
    Directory directory;
    NoDelegate delegate;
    auto pool = std::make_shared<veyra::util::ThreadPool>("SciBench", 10);
    veyra::UICommOptions options;
    options.sci.directory = directory.path + "/run";
    auto ui = veyra::UICommImpl_dsk::Create(&delegate, pool, options);
    zmq::context_t context(1);
    zmq::socket_t req(context, zmq::socket_type::req);
    // Bounds the wait for a reply to one second, so a missing answer ends the benchmark with an
    // error instead of hanging it.
    req.set(zmq::sockopt::rcvtimeo, 1000);
    req.connect(ui->Interface().ReplyEndpoint());
    const std::string id = Int32(2002);
    const std::string user = "root";
    std::vector<double> micros;
    for (auto _ : state) {
        const auto started = Clock::now();
        std::array<zmq::const_buffer, 2> parts{zmq::buffer(id), zmq::buffer(user)};
        zmq::send_multipart(req, parts);
        std::vector<zmq::message_t> reply;
        if (!zmq::recv_multipart(req, std::back_inserter(reply))) {
            state.SkipWithError("no reply");
            // A REQ socket must receive its reply before it may send again, so the loop cannot go
            // on after a missing one.
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        // Indexes into the sorted samples: with 20000 of them, p50 is element 10000 and p99
        // element 19800.
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    }
    pool->Stop();
}
BENCHMARK(BM_RequestRoundTrip)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_PublishToTenSubscribers(benchmark::State& state) {
    constexpr int kSubscribers = 10;
    constexpr int kBatch = 1000;
    Directory directory;
    veyra::ServiceControlOptions options;
    options.directory = directory.path + "/run";
    // A whole batch is published before anything is read, so the queue limit is set to the batch
    // size. Raise both together.
    options.maxQueuedNotifications = kBatch;
    veyra::ServiceControlInterface sci(options);
    zmq::context_t context(1);
    std::vector<zmq::socket_t> subscribers;
    // Ten users, each with a publish socket of their own; every notification to "ALL" goes to each.
    for (int i = 0; i < kSubscribers; ++i) {
        const std::string endpoint = sci.PublishEndpointFor(static_cast<uid_t>(61000 + i));
        subscribers.emplace_back(context, zmq::socket_type::sub);
        subscribers.back().set(zmq::sockopt::subscribe, "");
        subscribers.back().set(zmq::sockopt::rcvtimeo, 2000);
        // Zero means no limit on the receiving side. ZeroMQ applies this option to later
        // connections only, so it has to precede connect.
        subscribers.back().set(zmq::sockopt::rcvhwm, 0);
        subscribers.back().connect(endpoint);
    }
    // Connecting and subscribing finish in the background, and a publish socket drops messages for
    // subscribers it does not know yet. Without this wait the first batch could lose some.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string document(400, 'x');
    int64_t delivered = 0;
    for (auto _ : state) {
        for (int n = 0; n < kBatch; ++n) {
            zmqcpp::Message message;
            message.Add("ALL").Add<int32_t>(veyra::sci::eStatusJSON).Add(document);
            sci.PublishDataToSubscribers(message);
        }
        // Draining every subscriber before the next batch keeps at most 1000 notifications
        // outstanding for each. One iteration therefore covers 1000 publishes and 10,000
        // deliveries.
        for (auto& subscriber : subscribers) {
            for (int n = 0; n < kBatch; ++n) {
                std::vector<zmq::message_t> parts;
                if (!zmq::recv_multipart(subscriber, std::back_inserter(parts))) {
                    state.SkipWithError("a notification was lost");
                    return;
                }
                ++delivered;
            }
        }
    }
    // Each notification is counted once per subscriber, so dividing by ten turns deliveries back
    // into notifications: 200,000 deliveries over 20 iterations are 20,000 notifications.
    state.counters["notifications_per_s"] =
        benchmark::Counter(static_cast<double>(delivered) / kSubscribers, benchmark::Counter::kIsRate);
    state.counters["deliveries_per_s"] =
        benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
}
// Wall-clock time also covers waiting for work done on other threads, which this thread's CPU time
// would miss; the rate counters are divided by it too.
BENCHMARK(BM_PublishToTenSubscribers)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Stop(benchmark::State& state) {
    Directory directory;
    veyra::ServiceControlOptions options;
    options.directory = directory.path + "/run";
    for (auto _ : state) {
        auto sci = std::make_unique<veyra::ServiceControlInterface>(options);
        sci->PublishEndpointFor(0);
        const auto started = Clock::now();
        // Only the destructor is timed; construction and the endpoint request stay outside. It
        // also ends this instance before the next iteration creates one in the same directory.
        sci.reset();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    }
}
// Manual time makes the benchmark use the value passed to SetIterationTime rather than the length
// of the whole loop body.
BENCHMARK(BM_Stop)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
