// Runs the real rtnetlink notifier inside a network namespace made by the test (needs root).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fake/syslog/RecordingSystemLog.h"
#include "linux/netlink/LinuxDefaultRouteReader.h"
#include "linux/netlink/LinuxNetworkChangeNotifier.h"
#include "logging/TraceLog.h"
#include "tests/util/netchange_us/CountingHandler.h"
#include "tests/util/netchange_us/NetnsTestSupport.h"
#include "util/netchange_us/NetworkChangeSignaler.h"

namespace veyra::util {
namespace {

using namespace std::chrono_literals;

using test::CountingHandler;

class NetworkChangeNetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, but TearDown still runs and has to
        // cope with empty pointers.
        if (::geteuid() != 0) GTEST_SKIP() << "[needs root] for network namespaces";
        m_netns = std::make_unique<test::ScopedNetns>("veyra-nc");
        ASSERT_TRUE(m_netns->Ok());
        m_netns->DisableIpv6();  // best effort: fewer unrelated notifications
        ASSERT_TRUE(m_netns->Ip({"link", "set", "lo", "up"}));
        // A veth pair stands in for a network card and its cable; it lives inside the namespace
        // and goes away with it.
        ASSERT_TRUE(m_netns->Ip({"link", "add", "va", "type", "veth", "peer", "name", "vb"}));
        // The tests count trace lines, so without tracing switched on and sent to m_log every wait
        // would time out.
        logging::TraceEnabled() = true;
        logging::SetTraceSink(&m_log);
    }
    void TearDown() override {
        // The signaler goes first, while the log sink and the namespace it works with still exist.
        m_signaler.reset();
        logging::SetTraceSink(nullptr);
        logging::TraceEnabled() = false;
        m_netns.reset();  // deletes the namespace
    }

    // The count covers the whole test so far and is never reset, so each step notes it before
    // making its change.
    size_t Triggered(const char* kind) {
        return m_log.LinesContaining(std::string("Triggering (") + kind + ")").size();
    }
    // Waits until the count of "Triggering (<kind>)" lines exceeds before.
    bool WaitTriggered(const char* kind, size_t before) {
        // Polls every 10 ms for at most five seconds and returns at the first new line. One change
        // may cause several, which is why callers settle before taking the next count.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Triggered(kind) > before) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Lets the notifications of the previous step arrive before the next one is counted.
    static void Settle() { std::this_thread::sleep_for(200ms); }

    platform::RecordingSystemLog m_log;
    std::unique_ptr<test::ScopedNetns> m_netns;
    std::shared_ptr<NetworkChangeSignaler> m_signaler;
};

// These texts must match the kind printed in the trace line. In these tests the first covers link
// and default route changes, the second global addresses.
constexpr const char* kReach = "Reachability Changed";
constexpr const char* kStore = "Dynamic Store Changed";

TEST_F(NetworkChangeNetnsTest, LinkAddressAndDefaultRouteChangesAreSignalled) {
    m_signaler = NetworkChangeSignaler::Create(std::make_shared<platform::LinuxNetworkChangeNotifier>(m_netns->Path()));
    auto handler = std::make_shared<CountingHandler>();
    m_signaler->Connect(handler);
    m_signaler->Start();
    platform::LinuxDefaultRouteReader routes(m_netns->Path());
    platform::ReachabilityFlags flags;
    // ReadFlags returns an error that is false on success. Having no default route is a normal
    // result, reported through flags.reachable.
    ASSERT_FALSE(routes.ReadFlags(flags));
    EXPECT_FALSE(flags.reachable);

    // Link up.
    size_t reach = Triggered(kReach);
    ASSERT_TRUE(m_netns->Ip({"link", "set", "va", "up"}));
    // A veth end has a carrier only while its peer is up too, so both ends are raised.
    ASSERT_TRUE(m_netns->Ip({"link", "set", "vb", "up"}));
    EXPECT_TRUE(WaitTriggered(kReach, reach));
    Settle();

    // A global address added: the global state changes, nothing else.
    reach = Triggered(kReach);
    size_t store = Triggered(kStore);
    ASSERT_TRUE(m_netns->Ip({"addr", "add", "10.77.0.1/24", "dev", "va"}));
    EXPECT_TRUE(WaitTriggered(kStore, store));
    Settle();
    EXPECT_EQ(Triggered(kReach), reach);

    // A link-local address is not global: no event.
    store = Triggered(kStore);
    ASSERT_TRUE(m_netns->Ip({"addr", "add", "169.254.9.9/16", "scope", "link", "dev", "vb"}));
    Settle();
    EXPECT_EQ(Triggered(kStore), store);

    // Default route added, replaced and removed.
    reach = Triggered(kReach);
    ASSERT_TRUE(m_netns->Ip({"route", "add", "default", "via", "10.77.0.254", "dev", "va"}));
    EXPECT_TRUE(WaitTriggered(kReach, reach));
    Settle();
    ASSERT_FALSE(routes.ReadFlags(flags));
    EXPECT_TRUE(flags.reachable);
    // The route goes through a gateway, so it is not direct; the replacement below names just the
    // device and turns the flag on.
    EXPECT_FALSE(flags.isDirect);

    reach = Triggered(kReach);
    ASSERT_TRUE(m_netns->Ip({"route", "replace", "default", "dev", "va"}));
    EXPECT_TRUE(WaitTriggered(kReach, reach));
    Settle();
    ASSERT_FALSE(routes.ReadFlags(flags));
    EXPECT_TRUE(flags.isDirect);

    reach = Triggered(kReach);
    ASSERT_TRUE(m_netns->Ip({"route", "del", "default"}));
    EXPECT_TRUE(WaitTriggered(kReach, reach));
    Settle();
    ASSERT_FALSE(routes.ReadFlags(flags));
    EXPECT_FALSE(flags.reachable);

    // A route that is not the default route: no event.
    reach = Triggered(kReach);
    ASSERT_TRUE(m_netns->Ip({"route", "add", "10.99.0.0/16", "via", "10.77.0.254", "dev", "va"}));
    Settle();
    EXPECT_EQ(Triggered(kReach), reach);

    // Global address removed.
    store = Triggered(kStore);
    ASSERT_TRUE(m_netns->Ip({"addr", "del", "10.77.0.1/24", "dev", "va"}));
    EXPECT_TRUE(WaitTriggered(kStore, store));
    Settle();

    // Link down.
    reach = Triggered(kReach);
    ASSERT_TRUE(m_netns->Ip({"link", "set", "va", "down"}));
    EXPECT_TRUE(WaitTriggered(kReach, reach));
    Settle();

    // Every "Triggering" line was one emission to the handler.
    EXPECT_EQ(static_cast<size_t>(handler->Count()), Triggered(kReach) + Triggered(kStore));

    // After Stop nothing is registered: changes bring no event.
    m_signaler->Stop();
    // Taken after Stop, so events from the earlier steps are already included.
    const int count = handler->Count();
    ASSERT_TRUE(m_netns->Ip({"link", "set", "va", "up"}));
    // Goes unreported while stopped, and leaves an address in place whose removal can be observed
    // after the restart.
    ASSERT_TRUE(m_netns->Ip({"addr", "add", "10.77.0.2/24", "dev", "va"}));
    Settle();
    EXPECT_EQ(handler->Count(), count);

    // A new Start registers both sources again.
    m_signaler->Start();
    store = Triggered(kStore);
    ASSERT_TRUE(m_netns->Ip({"addr", "del", "10.77.0.2/24", "dev", "va"}));
    EXPECT_TRUE(WaitTriggered(kStore, store));
}

TEST_F(NetworkChangeNetnsTest, MissingNamespaceFailsRegistration) {
    m_signaler = NetworkChangeSignaler::Create(
        std::make_shared<platform::LinuxNetworkChangeNotifier>("/run/netns/" + m_netns->Name() + "-absent"));
    m_signaler->Start();
    // One line for each of the two sources: a failure of the first does not keep the second from
    // being tried.
    EXPECT_EQ(m_log.LinesContaining("Error setting callback: ").size(), 2u);
    m_signaler->Stop();
    platform::LinuxDefaultRouteReader routes("/run/netns/" + m_netns->Name() + "-absent");
    platform::ReachabilityFlags flags;
    // A namespace that cannot be opened has to be an error; otherwise it would look like a host
    // without a default route.
    EXPECT_TRUE(routes.ReadFlags(flags));
}

}  // namespace
}  // namespace veyra::util

namespace veyra::util {
namespace {

TEST_F(NetworkChangeNetnsTest, GlobalIpv6AddressChangesAreSignalled) {
    // SetUp tries to switch IPv6 off for the namespace before va is created, so it is turned on
    // again for this one interface. This must precede the address command, which would fail
    // otherwise.
    ASSERT_EQ(
        test::RunCommand({"ip", "netns", "exec", m_netns->Name(), "sysctl", "-qw", "net.ipv6.conf.va.disable_ipv6=0"}),
        0);
    ASSERT_TRUE(m_netns->Ip({"link", "set", "va", "up"}));
    m_signaler = NetworkChangeSignaler::Create(std::make_shared<platform::LinuxNetworkChangeNotifier>(m_netns->Path()));
    m_signaler->Start();
    // Raising the link with IPv6 on brings notifications of its own, such as for the automatic
    // link-local address. They should pass before the first count is taken.
    Settle();
    size_t store = Triggered(kStore);
    // nodad skips duplicate address detection, so the address is usable at once and does not pass
    // through a tentative state that would bring a second notification.
    ASSERT_TRUE(m_netns->Ip({"-6", "addr", "add", "2001:db8:77::1/64", "dev", "va", "nodad"}));
    EXPECT_TRUE(WaitTriggered(kStore, store));
    Settle();
    // Counted afresh, so that a late line from adding the address is not taken for the removal.
    store = Triggered(kStore);
    ASSERT_TRUE(m_netns->Ip({"-6", "addr", "del", "2001:db8:77::1/64", "dev", "va"}));
    EXPECT_TRUE(WaitTriggered(kStore, store));
}

}  // namespace
}  // namespace veyra::util
