// Decisions and DNS handling on several threads while the command thread changes rules, modes,
// the split-DNS table and the service-domain list (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "config/routing/Router.h"
#include "tests/config/routing/RoutingTestSupport.h"

namespace veyra::config {
namespace {

using test::Ip;
using test::Rule;

// Three worker threads run a TCP decision, a UDP port 53 decision and a DNS request with its
// answer in a loop, while the test thread adds and removes the rules those calls read. They share
// one router, delegate and clock; packets and out-parameters are local to an iteration. The
// decisions themselves are not compared, because a rule can change between two calls. What is
// checked is that the workers get through at least 300 iterations.
TEST(RouterConcurrencyTest, DecisionsWhileRulesChange) {
    ManualSecondsClock clock(10);
    Router router(&clock);
    test::RecordingDelegate delegate;
    delegate.router = &router;
    // Skips the 20-byte IPv4 header and the 8-byte UDP header, so the workers pass bare DNS
    // messages.
    const std::string query = test::DnsPackets().at("q_a").substr(28);
    const std::string answer = test::DnsPackets().at("r_two_a").substr(28);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> decisions{0};

    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t) {
        workers.emplace_back([&, t] {
            uint32_t i = 0;
            while (!stop.load()) {
                IpAddr_t destination = Ip(i % 2 ? "93.184.216.34" : "10.20.1.1");
                util::AutoBuffer empty;
                bool ruleFlag = false;
                bool direct = false;
                RoutingReason reason = eReasonNone;
                router.ActionOnTCPPacket(static_cast<uint16_t>(1000 + t), Ip("10.0.0.5"), 443, destination, ruleFlag,
                                         empty, 0, direct, nullptr, reason);
                IpAddr_t dns = Ip("10.0.0.53");
                router.ActionOnUDPPacket(static_cast<uint16_t>(2000 + t), Ip("10.0.0.5"), 53, dns, ruleFlag, 0, empty,
                                         direct, nullptr, 7, reason);
                // A DNS exchange from this thread's own client port.
                util::AutoBuffer request = test::Bytes(query);
                IpAddr_t server = Ip("10.0.0.53");
                uint16_t id = 0;
                router.SnoopDns(delegate, request, server, true, 17, Ip("10.0.0.5"), static_cast<uint16_t>(3000 + t),
                                id);
                util::AutoBuffer response = test::Bytes(answer);
                IpAddr_t responseServer = Ip("10.0.0.53");
                bool complete = true;
                router.HandleDnsResponse(delegate, response, responseServer, true, 17, 0, Ip("10.0.0.5"),
                                         static_cast<uint16_t>(3000 + t), complete);
                ++i;
                decisions.fetch_add(1);
            }
        });
    }

    // A 17-byte address, then the 11 characters of the domain and its terminating zero.
    util::AutoBuffer split(17 + 12);
    split.SerializeIpAddr(0, Ip("10.53.0.1"));
    split.SetData(17, "example.com", 12);
    // At least 200 rounds, and more if the workers started late and have not yet made 300
    // iterations.
    for (int round = 0; round < 200 || decisions.load() < 300; ++round) {
        router.AddNetBypass(Rule(Bypass, "93.184.0.0", 16));
        router.AddAlwaysTunnel(Rule(AlwaysTunnel, "10.20.0.0", 16));
        router.AddServiceDomainBypass(test::Bytes(std::string("svc.example,other.example\0", 26)));
        router.AddSplitDns(split);
        router.SetDriverOpMode(round % 3 == 0 ? eModeBlock : eModeNormal);
        router.SetIPv6Blocking(round % 2 == 0);
        router.RoutingDecision(delegate, delegate.LastCheckId(), round % 2 == 0, false, false);
        router.RemoveNetBypass(Rule(Bypass, "93.184.0.0", 16));
        router.ClearAlwaysTunnelTrie();
        router.ClearSplitDns();
        router.AddServiceDomainBypass(test::Bytes(std::string("www.example.com\0", 16)));
        router.AddDomainBypassIp(Ip("93.184.216.34"));
        router.ClearDomainBypass();
        clock.Advance(1);
        router.Snooper().ReleaseExpired(delegate);
        // Ends the loop when the workers make too little progress, so that the count below fails
        // instead of the test spinning forever.
        if (round > 100000) break;
    }
    // Must come before the joins: the workers leave their loop only when they see it.
    stop = true;
    for (auto& worker : workers) worker.join();
    EXPECT_GE(decisions.load(), 300u);
}

}  // namespace
}  // namespace veyra::config
