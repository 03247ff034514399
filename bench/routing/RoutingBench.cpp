// Packet decisions per second of the routing engine on one core, for a stream of packets against
// 10,000 address rules and 1,000 port rules, and DNS answers per second through the snooper
// (request, answer, decision, delivery). items_per_second is the figure; the goal for packet
// decisions is at least 10 million per second per core, for repeated and for new destinations
// alike; the program ends with one line per figure against that goal.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/address_v4.hpp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench/support/RatioReporter.h"
#include "config/routing/EndpointPolicy.h"
#include "config/routing/Router.h"
#include "kcomm/Command.h"

namespace {

using IpAddr_t = veyra::util::IP::IpAddr_t;
using veyra::config::Router;
using veyra::util::AutoBuffer;

IpAddr_t V4(uint32_t value) { return IpAddr_t(boost::asio::ip::address_v4(value)); }

AutoBuffer Rule(veyra::config::RuleAction action, uint32_t address, uint32_t prefix) {
    veyra::config::EndpointPolicy::Rules rules;
    (void)veyra::config::EndpointPolicy::AddIPRule(rules, V4(address), prefix, action);
    return *rules.front();
}

struct Flow {
    IpAddr_t source;
    IpAddr_t destination;
    uint16_t sourcePort;
    uint16_t destinationPort;
    bool udp;
};

// 10,000 address rules spread over the lists the decision consults, 1,000 bypass ports, and a
// stream of 4,096 flows: a third hit address rules, some hit bypass ports, the rest are public
// destinations that no rule decides (captured on the forward ports, or QUIC-blocked).
struct Fixture {
    Fixture() {
        std::mt19937 random(7);
        std::vector<uint32_t> ruleAddresses;
        for (int i = 0; i < 10000; ++i) {
            const uint32_t address = 0x20000000u + (random() % 0x40000000u);
            const uint32_t prefix = i % 4 == 0 ? 24 : 32;
            ruleAddresses.push_back(address);
            switch (i % 10) {
                case 0:
                    router.AddAlwaysTunnel(Rule(veyra::config::AlwaysTunnel, address, prefix));
                    break;
                case 1:
                    router.AddLocalSegment(Rule(veyra::config::LocalSegment, address, prefix));
                    break;
                case 2:
                    router.AddMarkIpAddr(Rule(veyra::config::MarkIp, address, prefix));
                    break;
                default:
                    router.AddNetBypass(Rule(veyra::config::Bypass, address, prefix));
                    break;
            }
        }
        AutoBuffer ports(4 + 2 * 1000);
        ports.Set32bitField(0, 1000, true);
        for (int i = 0; i < 1000; ++i) ports.Set16bitField(4 + 2 * i, static_cast<uint16_t>(20000 + i), true);
        router.AddBypassPorts(ports);
        for (int i = 0; i < 4096; ++i) {
            Flow flow;
            flow.source = V4(0x0A000005u);
            flow.sourcePort = static_cast<uint16_t>(40000 + i % 20000);
            flow.udp = i % 5 == 0;
            const int kind = i % 6;
            if (kind < 2) {
                flow.destination = V4(ruleAddresses[random() % ruleAddresses.size()]);
            } else {
                flow.destination = V4(0x60000000u + (random() % 0x10000000u));
            }
            flow.destinationPort = kind == 2 ? static_cast<uint16_t>(20000 + random() % 1000) : 443;
            flows.push_back(flow);
        }
    }
    Router router;
    std::vector<Flow> flows;
};

Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

void BM_PacketDecision(benchmark::State& state) {
    Fixture& fixture = Shared();
    AutoBuffer empty;
    std::size_t i = 0;
    uint64_t captured = 0;
    for (auto _ : state) {
        const Flow& flow = fixture.flows[i++ & 4095];
        IpAddr_t destination = flow.destination;
        bool ruleFlag = false;
        bool direct = false;
        veyra::config::RoutingReason reason = veyra::config::eReasonNone;
        const auto action =
            flow.udp ? fixture.router.ActionOnUDPPacket(flow.sourcePort, flow.source, flow.destinationPort, destination,
                                                        ruleFlag, 0, empty, direct, nullptr, 0, reason)
                     : fixture.router.ActionOnTCPPacket(flow.sourcePort, flow.source, flow.destinationPort, destination,
                                                        ruleFlag, empty, 0, direct, nullptr, reason);
        captured += action == veyra::config::eActionCapture;
        benchmark::DoNotOptimize(reason);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["captured"] = benchmark::Counter(static_cast<double>(captured), benchmark::Counter::kAvgIterations);
}
// items_per_second of the one-thread run is per CPU second of that core; the multi-thread runs show
// the combined rate against the wall clock.
BENCHMARK(BM_PacketDecision);
BENCHMARK(BM_PacketDecision)->ThreadRange(2, 4)->UseRealTime();

// The same rules, but every packet goes to a destination not seen for a long time (a stream of
// 1,048,576 distinct addresses), so each decision walks the lists.
void BM_PacketDecisionColdDestinations(benchmark::State& state) {
    Fixture& fixture = Shared();
    static const std::vector<IpAddr_t> destinations = [] {
        std::mt19937 random(11);
        std::vector<IpAddr_t> out;
        for (int i = 0; i < (1 << 20); ++i) out.push_back(V4(0x20000000u + (random() % 0x50000000u)));
        return out;
    }();
    AutoBuffer empty;
    const IpAddr_t source = V4(0x0A000005u);
    std::size_t i = 0;
    for (auto _ : state) {
        IpAddr_t destination = destinations[i++ & ((1 << 20) - 1)];
        bool ruleFlag = false;
        bool direct = false;
        veyra::config::RoutingReason reason = veyra::config::eReasonNone;
        benchmark::DoNotOptimize(fixture.router.ActionOnTCPPacket(40000, source, 443, destination, ruleFlag, empty, 0,
                                                                  direct, nullptr, reason));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PacketDecisionColdDestinations);

// A delegate that answers nothing and counts deliveries.
class CountingDelegate : public veyra::config::DnsDelegate {
public:
    std::shared_ptr<const std::string> GetServiceDomainBypass() override { return nullptr; }
    boost::system::error_code SendCommandFromDns(int command, const AutoBuffer* payload) override {
        if (command == veyra::kcomm::eCheckDomainBypass && payload) lastId = payload->Get16bitField(0, false);
        return {};
    }
    void SendPacketFromDns(const AutoBuffer&, int, uint64_t) override { ++delivered; }
    void SendDNSStreamToDriver(const AutoBuffer&, const IpAddr_t&, uint16_t, uint32_t) override { ++delivered; }
    void AddVeyrInternalAddr(const IpAddr_t&) override {}
    veyra::config::DriverOpMode GetDriverOpMode() override { return veyra::config::eModeNormal; }
    IpAddr_t DeNatDnsResponse(const IpAddr_t&, uint16_t, uint16_t, const IpAddr_t&) override { return {}; }
    bool IsNetBypass(const IpAddr_t&) override { return false; }
    bool GetInterceptMode() override { return false; }
    uint16_t lastId = 0;
    uint64_t delivered = 0;
};

// The DNS message for www.example.com: a query, and an answer with two A records.
std::string Message(uint16_t id, bool answer) {
    std::string m;
    auto u16 = [&m](uint16_t v) {
        m.push_back(static_cast<char>(v >> 8));
        m.push_back(static_cast<char>(v & 0xFF));
    };
    u16(id);
    u16(answer ? 0x8180 : 0x0100);
    u16(1);
    u16(answer ? 2 : 0);
    u16(0);
    u16(0);
    m += std::string(
        "\x03www\x07"
        "example\x03"
        "com\x00",
        17);
    u16(1);
    u16(1);
    for (int i = 0; answer && i < 2; ++i) {
        u16(0xC00C);
        u16(1);
        u16(1);
        u16(0);
        u16(300);
        u16(4);
        m += std::string("\x5d\xb8\xd8", 3) + static_cast<char>(34 + i);
    }
    return m;
}

void BM_DnsAnswer(benchmark::State& state) {
    Router router;
    CountingDelegate delegate;
    const IpAddr_t client = V4(0x0A000005u);
    const IpAddr_t server = V4(0x0A000035u);
    uint16_t id = 0;
    for (auto _ : state) {
        ++id;
        const std::string query = Message(id, false);
        const std::string answer = Message(id, true);
        AutoBuffer request(query.data(), static_cast<uint32_t>(query.size()));
        IpAddr_t requestServer = server;
        uint16_t transactionId = 0;
        router.SnoopDns(delegate, request, requestServer, true, 17, client, 40000, transactionId);
        AutoBuffer response(answer.data(), static_cast<uint32_t>(answer.size()));
        IpAddr_t responseServer = server;
        bool complete = true;
        router.HandleDnsResponse(delegate, response, responseServer, true, 17, 0, client, 40000, complete);
        router.RoutingDecision(delegate, delegate.lastId, true, false, false);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["delivered"] =
        benchmark::Counter(static_cast<double>(delegate.delivered), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DnsAnswer);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    veyra::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // CPU nanoseconds per decision on the one-thread runs.
    const struct {
        const char* name;
        const char* what;
    } figures[] = {{"BM_PacketDecision", "repeated destinations"},
                   {"BM_PacketDecisionColdDestinations", "a new destination per packet"}};
    for (const auto& figure : figures) {
        const double nanoseconds = reporter.Time(figure.name);
        if (nanoseconds <= 0) {
            std::printf("Packet decisions, %s: FAILED (the benchmark did not run)\n", figure.what);
            continue;
        }
        const double millions = 1e3 / nanoseconds;
        std::printf("Packet decisions, %s: %.1f M/s per core, %.2f of the goal of 10 M/s%s\n", figure.what, millions,
                    millions / 10.0, millions >= 10.0 ? "" : " (NOT met)");
    }
    benchmark::Shutdown();
    return 0;
}
