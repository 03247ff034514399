// The IP rule lists and the split-DNS table as the core replaces them in the provider's routing
// engine, through the real command channel: the core's interceptor comm on one end, the provider's
// relay on the other. A flow to an address that the old and the new list both hold is decided
// against the list at every moment of the replacement; between a clear and the adds after it, it
// would be decided without it (in selective mode a flow to an intercepted address would pass in
// clear, also in fail-closed mode).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kcomm/CommandChannel.h"
#include "kcomm/InterceptorCommNxt.h"
#include "providers/logic/CommandRelayOSX.h"
#include "support/TraceCapture.h"
#include "veyra_us/interceptor-comm/InterceptorCommImpl.h"

namespace veyra::wiring {
namespace {

using RuleList = InterceptorCommImpl::RuleList;
using Clock = std::chrono::steady_clock;

util::IP::IpAddr_t Ip(const std::string& text) { return util::IP::IpAddr_t(boost::asio::ip::make_address(text)); }

// The routing engine's reason for a TCP flow to the address.
std::string Reason(config::Router& router, const std::string& address) {
    util::IP::IpAddr_t destination = Ip(address);
    util::AutoBuffer packet;
    bool ruleFlag = false;
    bool direct = false;
    config::RoutingReason reason = config::eReasonNone;
    (void)router.ActionOnTCPPacket(40000, Ip("10.0.0.5"), 8000, destination, ruleFlag, packet, 0, direct, nullptr,
                                   reason);
    return std::to_string(static_cast<int>(reason));
}

// The core end, the channel and the provider's relay; what Watch names is asked after every change of the
// routing policy (on the provider's thread) and its answers are kept.
//
// The hook runs after the change it follows: a look-up on the test's thread may find a replaced list in
// force before the hook of its last change has answered, so the answers are complete only once the hook
// itself has found the change the test waits for made (WaitForMade).
struct Wiring {
    explicit Wiring(kcomm::CommandChannel::Limits limits = {})
        : channel(kcomm::CommandChannel::Create(limits)), relay(std::make_shared<provider::CommandRelayOSX>()) {
        channel->SetProvider(relay);
        InterceptorCommDeps deps;
        deps.channel = app::InterceptorCommNxt::Create(channel, {});
        comm = InterceptorCommImpl::Create(std::move(deps));
        relay->SetPolicyChangeHook([this] {
            std::lock_guard lock(mutex);
            if (watch) answers.insert(watch());
            if (made && made()) madeSeen = true;
        });
    }
    ~Wiring() {
        relay->SetPolicyChangeHook(nullptr);
        channel->Stop();
    }
    // ask: the question after each change; changed: true once the awaited change is in force.
    void Watch(std::function<std::string()> ask, std::function<bool()> changed = nullptr) {
        std::lock_guard lock(mutex);
        watch = std::move(ask);
        made = std::move(changed);
        madeSeen = false;
    }
    // Waits until a run of the hook found the awaited change in force (at most 20 seconds); every answer
    // of the hook up to that run is kept by then.
    bool WaitForMade() {
        return WaitFor([this] {
            std::lock_guard lock(mutex);
            return madeSeen;
        });
    }
    std::set<std::string> TakeAnswers() {
        std::lock_guard lock(mutex);
        return std::exchange(answers, {});
    }
    // Waits until the condition holds (at most 20 seconds).
    static bool WaitFor(const std::function<bool()>& condition) {
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (!condition()) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    std::shared_ptr<kcomm::CommandChannel> channel;
    std::shared_ptr<provider::CommandRelayOSX> relay;
    std::shared_ptr<InterceptorCommImpl> comm;
    std::mutex mutex;
    std::function<std::string()> watch;
    std::function<bool()> made;
    bool madeSeen = false;
    std::set<std::string> answers;
};

// Many rules before the address of both lists, so that it comes late in the new one.
RuleList Rules(int32_t action, int fillers, const std::vector<std::string>& addresses) {
    RuleList rules;
    for (int i = 0; i < fillers; ++i)
        rules.push_back(InterceptorCommImpl::AddIPRule(
            Ip("44." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1"), 32, action));
    for (const std::string& address : addresses)
        rules.push_back(InterceptorCommImpl::AddIPRule(Ip(address), 32, action));
    return rules;
}

TEST(IpRulePushTest, AReplacedListNeverLetsAnAddressOfTheOldAndNewListOut) {
    struct Case {
        const char* name;
        int32_t action;
        bool selective;  // selective intercept mode
    };
    const Case cases[] = {
        {"IP bypass", 0, false},      {"always tunnel", 4, false}, {"mark IP", 5, false},
        {"local segments", 6, false}, {"IP intercept", 7, true},
    };
    const std::string kept = "93.184.216.34";
    const std::string dropped = "93.184.216.35";
    const std::string added = "93.184.216.36";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wiring wiring;
        wiring.relay->SetInterceptMode(c.selective);
        const std::string outside = Reason(*wiring.relay, kept);
        ASSERT_FALSE(wiring.comm->SendIPRules(Rules(c.action, 10, {kept, dropped}), false, false, c.action));
        ASSERT_TRUE(Wiring::WaitFor([&] { return Reason(*wiring.relay, dropped) != outside; }));
        const std::string listed = Reason(*wiring.relay, kept);
        ASSERT_NE(listed, outside) << "the list decides the flow";

        // The new list: the kept address after 2,000 others; a flow to it is decided against the
        // list after every change the provider makes, up to the one that puts the new list in force.
        wiring.Watch(
            [&] { return Reason(*wiring.relay, kept); },
            [&] { return Reason(*wiring.relay, dropped) == outside && Reason(*wiring.relay, added) == listed; });
        ASSERT_FALSE(wiring.comm->SendIPRules(Rules(c.action, 2000, {added, kept}), false, false, c.action));
        ASSERT_TRUE(wiring.WaitForMade());
        EXPECT_EQ(wiring.TakeAnswers(), std::set<std::string>{listed})
            << "reason " << outside << ": decided without it";

        // A clear sent alone acts at once.
        wiring.Watch(nullptr);
        ASSERT_FALSE(wiring.comm->SendClearIPRules(c.action));
        ASSERT_TRUE(Wiring::WaitFor([&] { return Reason(*wiring.relay, kept) == outside; }));
    }
}

TEST(IpRulePushTest, AReplacedSplitDnsTableNeverLosesADomainOfTheOldAndNewTable) {
    Wiring wiring;
    using Entries = std::vector<std::pair<std::string, util::IP::IpAddr_t>>;
    const auto table = [](int fillers, const std::vector<std::string>& domains) {
        Entries entries{{"", Ip("0.0.0.0")}};
        for (int i = 0; i < fillers; ++i) entries.emplace_back("host" + std::to_string(i) + ".example", Ip("10.1.1.1"));
        for (const std::string& domain : domains) entries.emplace_back(domain, Ip("10.9.9.9"));
        return entries;
    };
    const auto lookup = [&](const char* name) { return util::IP::IpAddrToString(wiring.relay->LookupSplitDns(name)); };
    wiring.comm->SendSplitDnsList(table(10, {"corp.example", "old.example"}));
    ASSERT_TRUE(Wiring::WaitFor([&] { return lookup("www.old.example") == "10.9.9.9"; }));
    EXPECT_EQ(lookup("www.corp.example"), "10.9.9.9");

    wiring.Watch([&] { return lookup("www.corp.example"); },
                 [&] { return lookup("www.old.example") == "0.0.0.0" && lookup("www.new.example") == "10.9.9.9"; });
    wiring.comm->SendSplitDnsList(table(2000, {"new.example", "corp.example"}));
    ASSERT_TRUE(wiring.WaitForMade());
    EXPECT_EQ(wiring.TakeAnswers(), std::set<std::string>{"10.9.9.9"});
}

// A list longer than the command queue's bound goes whole, and a reader on another thread finds
// the old or the new list, never a part; a list longer than a group may be is not sent at all,
// the old list stays in force, and the refusal is traced.
TEST(IpRulePushTest, ALongBypassListArrivesWholeOrNotAtAll) {
    // Room for about 760 rule commands waiting at once.
    kcomm::CommandChannel::Limits limits;
    limits.ruleBytes = 64 * 1024;
    Wiring wiring(limits);
    const std::string kept = "93.184.216.34";
    ASSERT_FALSE(wiring.comm->SendIPRules(Rules(0, 9, {kept}), false, false, 0));
    ASSERT_TRUE(Wiring::WaitFor([&] { return wiring.relay->Rules().NetBypassCount() == 10; }));

    std::atomic<bool> done{false};
    std::mutex mutex;
    std::set<uint32_t> counts;
    bool out = false;
    std::thread reader([&] {
        while (!done) {
            const uint32_t count = wiring.relay->Rules().NetBypassCount();
            const bool bypassed = wiring.relay->IsNetBypass(Ip(kept));
            std::lock_guard lock(mutex);
            counts.insert(count);
            out = out || !bypassed;
        }
    });
    const auto error = wiring.comm->SendIPRules(Rules(0, 4999, {kept}), false, false, 0);
    const bool arrived = Wiring::WaitFor([&] { return wiring.relay->Rules().NetBypassCount() == 5000; });
    done = true;
    reader.join();
    EXPECT_FALSE(error) << error.message();
    EXPECT_TRUE(arrived) << "the long list never arrived whole";
    EXPECT_FALSE(out) << "the kept address fell out of the bypass list";
    counts.erase(10);
    counts.erase(5000);
    EXPECT_TRUE(counts.empty()) << "a part of the list was in force: " << counts.size() << " counts between, the first "
                                << (counts.empty() ? 0 : *counts.begin());

    // Refused whole: a group of at most 64 KiB.
    limits.groupBytes = 64 * 1024;
    Wiring small(limits);
    ASSERT_FALSE(small.comm->SendIPRules(Rules(0, 9, {kept}), false, false, 0));
    ASSERT_TRUE(Wiring::WaitFor([&] { return small.relay->Rules().NetBypassCount() == 10; }));
    veyra::test::TraceCapture trace;
    EXPECT_EQ(small.comm->SendIPRules(Rules(0, 4999, {kept}), false, false, 0),
              util::MakeErrorCode(util::eCommandQueueFull));
    EXPECT_EQ(trace.Count("SendCommand failed, queue was full, 5000 rules for action 0 not sent"), 1u);
    EXPECT_EQ(trace.Count("0 bypass rules sent."), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(small.relay->Rules().NetBypassCount(), 10u);
    EXPECT_TRUE(small.relay->IsNetBypass(Ip(kept)));
}

}  // namespace
}  // namespace veyra::wiring
