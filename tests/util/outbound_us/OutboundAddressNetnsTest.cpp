// The outbound-address signaler over the real platform inside a network namespace made by the test
// (needs root): its threads are started from a thread that entered the namespace, so that the route
// lookups, sockets, interface addresses and netlink notifications all belong to it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "fake/syslog/RecordingSystemLog.h"
#include "logging/TraceLog.h"
#include "netlink/DefaultRouteReader.h"
#include "tests/util/netchange_us/NetnsTestSupport.h"
#include "tests/util/outbound_us/OutboundTestSupport.h"
#include "util/netstate_us/NetworkState.h"

namespace veyra::util {
namespace {

using namespace std::chrono_literals;

// Runs the function on a thread of its own that first enters the namespace.
template <typename F>
void RunInNamespace(const std::string& path, F function) {
    std::packaged_task<void()> task([&] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
        ::close(fd);
        function();
    });
    auto done = task.get_future();
    std::thread thread(std::move(task));
    thread.join();
    done.get();
}

TEST(OutboundAddressNetnsTest, FollowsTheRouteAndTheSegments) {
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root] for network namespaces";
    test::ScopedNetns netns("veyra-ob");
    ASSERT_TRUE(netns.Ok());
    ASSERT_TRUE(netns.Ip({"link", "set", "lo", "up"}));
    ASSERT_TRUE(netns.Ip({"link", "add", "va", "type", "veth", "peer", "name", "vb"}));
    ASSERT_TRUE(netns.Ip({"link", "set", "va", "up"}));
    ASSERT_TRUE(netns.Ip({"link", "set", "vb", "up"}));
    ASSERT_TRUE(netns.Ip({"addr", "add", "10.77.0.1/24", "dev", "va"}));
    ASSERT_TRUE(netns.Ip({"route", "add", "default", "via", "10.77.0.254", "dev", "va"}));

    platform::RecordingSystemLog log;
    logging::TraceEnabled() = true;
    logging::SetTraceSink(&log);
    SetNetworkStateRouteReader(platform::CreateDefaultRouteReader(netns.Path()));
    SetCaptiveProbeHost("127.0.0.1", test::ClosedLoopbackPort());
    ResetNetworkStateForTesting();

    auto addresses = std::make_shared<test::AddressRecorder>();
    auto segments = std::make_shared<test::SegmentRecorder>();
    std::unique_ptr<OutboundAddressSignaler> signaler;
    RunInNamespace(netns.Path(), [&] {
        OutboundAddressSignaler::Options options;
        options.delayUnit = 200ms;  // a delay of 1 "second" is 200 ms here
        signaler = std::make_unique<OutboundAddressSignaler>("10.88.0.1", 3600, 1, nullptr, options);
        signaler->Connect(addresses);
        signaler->Connect(segments);
        signaler->Start();
    });
    ASSERT_TRUE(addresses->WaitFor(1));
    ASSERT_TRUE(segments->WaitFor(1));
    EXPECT_EQ(IP::IpAddrToString(addresses->Events()[0].address), "10.77.0.1");
    EXPECT_EQ(segments->Events()[0], (std::set<std::string>{"10.77.0.1/24"}));

    // The machine moves to another network: new address, new default route.
    ASSERT_TRUE(netns.Ip({"addr", "add", "10.66.5.9/16", "dev", "vb"}));
    ASSERT_TRUE(netns.Ip({"route", "replace", "default", "via", "10.66.0.1", "dev", "vb"}));
    ASSERT_TRUE(addresses->WaitFor(2));
    ASSERT_TRUE(segments->WaitFor(2));
    const auto event = addresses->Events()[1];
    EXPECT_FALSE(event.initial);
    EXPECT_EQ(IP::IpAddrToString(event.address), "10.66.5.9");
    EXPECT_EQ(segments->Events()[1], (std::set<std::string>{"10.66.5.9/16", "10.77.0.1/24"}));

    // The default route goes: Disconnected, the empty address.
    ASSERT_TRUE(netns.Ip({"route", "del", "default"}));
    ASSERT_TRUE(addresses->WaitFor(3));
    EXPECT_FALSE(addresses->Events()[2].address.IsValid());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(addresses->Events().size(), 3u);  // one event per change, not per notification

    signaler.reset();
    SetNetworkStateRouteReader(nullptr);
    SetCaptiveProbeHost(kDefaultCaptiveProbeHost);
    ResetNetworkStateForTesting();
    logging::SetTraceSink(nullptr);
    logging::TraceEnabled() = false;
}

}  // namespace
}  // namespace veyra::util
