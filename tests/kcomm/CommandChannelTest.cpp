#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include "kcomm/ChannelEnds.h"
#include "kcomm/CommandPayloads.h"
#include "kcomm/InterceptorCommNxt.h"
#include "support/TraceCapture.h"
#include "tests/kcomm/RecordingRelay.h"
#include "util/error_us/ApplicationCategory.h"

namespace veyra::kcomm {
namespace {

using util::AutoBuffer;

// A provider end that records what reaches it and signals after n commands.
class Provider : public test::RecordingRelay {};

class Core : public CoreCommandHandler {
public:
    void HandleAvailableCmd(Command command, AutoBuffer* payload) override {
        std::lock_guard lock(m_mutex);
        received.emplace_back(command, payload ? std::optional<AutoBuffer>(*payload) : std::nullopt);
        m_changed.notify_all();
    }
    void WaitFor(std::size_t n) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return received.size() >= n; });
    }
    std::vector<std::pair<Command, std::optional<AutoBuffer>>> received;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

TEST(CommandChannelTest, CoreCommandsReachTheProviderInOrderWithTheirOwnCopy) {
    auto channel = CommandChannel::Create();
    auto provider = std::make_shared<Provider>();
    auto core = std::make_shared<Core>();
    channel->SetProvider(provider);
    channel->SetCore(core);
    provider->SetChannel(channel);
    provider->useChannel = true;
    auto coreEnd = app::InterceptorCommNxt::Create(channel, {});

    AutoBuffer packet(40);
    std::memset(packet.Data(), 0xAA, 40);
    ASSERT_FALSE(coreEnd->SendCommand(eInjectIntoOutbound, &packet));
    std::memset(packet.Data(), 0x00, 40);  // the provider sees the bytes as they were posted
    ASSERT_FALSE(coreEnd->SendCommand(eClearSplitDns, nullptr));
    const AutoBuffer hook = MakeHookInbound({IpAddr(boost::asio::ip::make_address("10.0.0.1")), 80});
    ASSERT_FALSE(coreEnd->SendCommand(eHookInbound, &hook));
    // The hook reply crosses back to the core on the other queue.
    core->WaitFor(1);
    EXPECT_EQ(core->received[0].first, eHookInbound);
    ASSERT_TRUE(core->received[0].second.has_value());
    EXPECT_EQ(*core->received[0].second, hook);
    // Rules keep their order; a packet may be overtaken by them (and by the hook's reply) but
    // arrives as posted.
    const auto packetCall = [](const std::vector<std::string>& list) {
        return std::find(list.begin(), list.end(), "SendPacketToDriver 40 3") != list.end();
    };
    for (int i = 0; i < 400 && !packetCall(provider->Calls()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto calls = provider->Calls();
    ASSERT_GE(calls.size(), 3u);
    const auto at = [&](const std::string& call) {
        return std::find(calls.begin(), calls.end(), call) - calls.begin();
    };
    EXPECT_LT(at("SendPacketToDriver 40 3"), static_cast<std::ptrdiff_t>(calls.size()));
    EXPECT_LT(at("ClearSplitDns"), at("AddInboundIntercept 10.0.0.1 80"));
    channel->Stop();
}

// A core end that holds every command until released, so that the queues fill.
class BlockedCore : public CoreCommandHandler {
public:
    void HandleAvailableCmd(Command command, AutoBuffer*) override {
        std::unique_lock lock(m_lock);
        m_changed.wait(lock, [this] { return m_open; });
        m_seen.push_back(command);
        m_changed.notify_all();
    }
    void Open() {
        std::lock_guard lock(m_lock);
        m_open = true;
        m_changed.notify_all();
    }
    // The commands seen, once count arrived (within 5 s).
    std::vector<Command> WaitFor(std::size_t count) {
        std::unique_lock lock(m_lock);
        m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_seen.size() >= count; });
        return m_seen;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_open = false;
    std::vector<Command> m_seen;
};

TEST(CommandChannelTest, PacketsBeyondTheByteBoundAreDroppedAndCountedAndRulesGoFirst) {
    CommandChannel::Limits limits;
    limits.packetBytes = 64 * 1024;
    auto channel = CommandChannel::Create(limits);
    auto core = std::make_shared<BlockedCore>();
    channel->SetCore(core);
    AutoBuffer packet(1400);
    std::memset(packet.Data(), 0x45, packet.Size());
    std::size_t accepted = 0, refused = 0;
    for (int i = 0; i < 10000; ++i) {
        const auto error = channel->PostToCore(eSendPacket, &packet);
        if (!error) {
            ++accepted;
        } else {
            EXPECT_EQ(error, util::MakeErrorCode(util::eCommandQueueFull));
            ++refused;
        }
    }
    // About 64 KiB of packets wait (one may be running); the rest were refused and counted.
    EXPECT_LE(accepted, 64u * 1024 / 1400 + 2);
    EXPECT_EQ(channel->ToCore().droppedPackets, refused);
    EXPECT_LE(channel->ToCore().queuedBytes, limits.packetBytes);
    // A rule posted behind the full packet queue is accepted and runs before the waiting packets.
    const AutoBuffer mode = MakeDriverOperationMode(3);
    EXPECT_FALSE(channel->PostToCore(eSetDriverOperationMode, &mode));
    core->Open();
    const auto seen = core->WaitFor(3);
    ASSERT_GE(seen.size(), 3u);
    // At most the one packet already taken when the queue filled runs before it.
    EXPECT_TRUE(seen[0] == eSetDriverOperationMode || seen[1] == eSetDriverOperationMode);
    EXPECT_EQ(core->WaitFor(accepted + 1).size(), accepted + 1);
    channel->Stop();
}

TEST(CommandChannelTest, PostsAfterStopAreRefusedWithNotInitialized) {
    veyra::test::TraceCapture trace;
    auto channel = CommandChannel::Create();
    auto provider = std::make_shared<Provider>();
    auto core = std::make_shared<Core>();
    channel->SetProvider(provider);
    channel->SetCore(core);
    provider->SetChannel(channel);
    provider->useChannel = true;
    auto coreEnd = app::InterceptorCommNxt::Create(channel, {});
    channel->Stop();
    const AutoBuffer flag = MakeFlag(true);
    EXPECT_EQ(coreEnd->SendCommand(eSetAuthenticated, &flag), util::MakeErrorCode(util::eNotInitialized));
    EXPECT_EQ(provider->SendCommand(eSendPacket, &flag), util::MakeErrorCode(util::eNotInitialized));
    EXPECT_EQ(trace.Count("InterceptorCommNxt::SendCommand failed as ComponentCoordinator Instance not available."),
              1u);
    EXPECT_EQ(trace.Count("CommandRelayOSX::SendCommand failed as ComponentCoordinator Instance not available."), 1u);
    channel.reset();
    EXPECT_EQ(coreEnd->SendCommand(eSetAuthenticated, &flag), util::MakeErrorCode(util::eNotInitialized));
    EXPECT_TRUE(core->received.empty());
    EXPECT_TRUE(provider->Calls().size() == 1u);  // only the refused send itself
}

TEST(CommandChannelTest, ListenReturnsOnceStoppedForEveryWaiter) {
    auto end = app::InterceptorCommNxt::Create({}, {});
    auto first = std::async(std::launch::async, [&] { return end->Run(); });
    auto second = std::async(std::launch::async, [&] { return end->Listen(); });
    end->Stop();
    EXPECT_FALSE(first.get());
    EXPECT_FALSE(second.get());
    EXPECT_FALSE(end->IsRunning());
    // Stopped before listening: returns at once.
    EXPECT_FALSE(end->Listen());
    EXPECT_EQ(&end->GetApplicationPaths(), &end->GetApplicationPaths());
    EXPECT_EQ(end->GetApplicationPaths().size(), 2u);
    EXPECT_EQ(end->GetPlatformType(), "PC");
}

TEST(CommandChannelTest, TunnelBindingFailsVisiblyWithoutAnInterface) {
    veyra::test::TraceCapture trace;
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    std::string name;
    auto end = app::InterceptorCommNxt::Create({}, {.tunnelInterface = [&] { return name; }});
    EXPECT_EQ(end->BindToTunnelInterface(s), boost::system::error_code(ENODEV, boost::system::system_category()));
    name = "veyr-missing9";
    EXPECT_TRUE(end->BindToTunnelInterface(s));
    name = "lo";
    EXPECT_FALSE(end->BindToTunnelInterface(s));
    char bound[IFNAMSIZ] = {};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, bound, &length), 0);
    EXPECT_STREQ(bound, "lo");
    EXPECT_EQ(trace.Count("Setting socket option to Interface: lo"), 1u);
    ::close(s);
}

TEST(CommandChannelTest, CoreEndAnswersThePlatformServices) {
    std::map<std::string, std::string> settings;
    std::vector<bool> reports;
    auto end = app::InterceptorCommNxt::Create(
        {}, {.appStartStatus = [&](bool started) { reports.push_back(started); },
             .configValue = [&](const std::string& key) { return settings.count(key) ? settings[key] : ""; }});
    EXPECT_EQ(end->GetAgentType(), "veyr-agent");
    settings["agentType"] = "lab-agent";
    EXPECT_EQ(end->GetAgentType(), "lab-agent");
    EXPECT_EQ(app::InterceptorCommNxt::Create({}, {})->GetAgentType(), "veyr-agent");
    EXPECT_FALSE(end->LoadInterceptor());
    EXPECT_TRUE(end->IsInterceptorActive());
    EXPECT_EQ(end->GetInterceptorVersion(), "");
    end->SetAppStartStatus(true);
    end->SetAppStartStatus(false);
    EXPECT_EQ(reports, (std::vector<bool>{true, false}));

    // Resolution through a tunnel: the resolver's first address and the port, unmapped.
    util::IP::IpAddr_t address;
    uint16_t port = 0;
    auto resolver = [](uint32_t tunnel, const std::string& host, uint16_t p, util::IP::IpAddr_t& a, uint16_t& out) {
        if (host != "pod.example" || tunnel != 3) return util::MakeErrorCode(util::eNotFound);
        a = util::IP::IpAddr_t(boost::asio::ip::make_address("198.51.100.7"));
        out = p;
        return boost::system::error_code();
    };
    EXPECT_FALSE(end->GetEndpointThroughTunnel(3, "pod.example", 443, address, port, resolver));
    EXPECT_EQ(util::IP::IpAddrToString(address), "198.51.100.7");
    EXPECT_EQ(port, 443);
    EXPECT_EQ(end->GetEndpointThroughTunnel(3, "other.example", 443, address, port, resolver),
              util::MakeErrorCode(util::eNotFound));
    EXPECT_EQ(end->GetEndpointThroughTunnel(3, "pod.example", 443, address, port, {}),
              util::MakeErrorCode(util::eNotFound));
}

// A group of commands runs together on the provider: the forward ports its clear and rules give
// are put in force as the group ends (here after the other command between them), where commands
// posted one by one take effect one by one. A group that does not fit is refused whole.
TEST(CommandChannelTest, AGroupPutsItsForwardPortsInForceAsItEndsAndIsQueuedWhole) {
    const AutoBuffer port = MakeForwardPortRecord({config::RuleAction::ForwardPort, 81, 0});
    // (The command between them changes no list: a list's clear in a group would be held too.)
    const KCommBase::CommandGroup commands{
        {eClearForwardPortRules, nullptr}, {eCSSettingChanged, nullptr}, {eAddForwardPortRule, &port}};
    const std::vector<std::string> oneByOne{"ClearForwardPortRanges 1", "CSSettingChanged", "AddForwardPortRange 6"};
    const std::vector<std::string> grouped{"CSSettingChanged", "ClearForwardPortRanges 1", "AddForwardPortRange 6"};
    for (const bool group : {false, true}) {
        auto channel = CommandChannel::Create();
        auto provider = std::make_shared<Provider>();
        channel->SetProvider(provider);
        auto coreEnd = app::InterceptorCommNxt::Create(channel, {});
        if (group) {
            ASSERT_FALSE(coreEnd->SendCommandGroup(commands));
        } else {
            for (const auto& [command, payload] : commands) ASSERT_FALSE(coreEnd->SendCommand(command, payload));
        }
        for (int i = 0; i < 400 && provider->Calls().size() < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(provider->Calls(), group ? grouped : oneByOne);
        channel->Stop();
    }

    // Room for two commands of the group's three (a group may hold no more either): none is queued.
    auto small = CommandChannel::Create(CommandChannel::Limits{1024, 150, 150});
    auto provider = std::make_shared<Provider>();
    small->SetProvider(provider);
    EXPECT_EQ(small->PostGroupToProvider(commands), util::MakeErrorCode(util::eCommandQueueFull));
    EXPECT_EQ(small->PostGroupToProvider({{eInjectIntoOutbound, &port}}), util::MakeErrorCode(util::eInvalidParameter))
        << "packets are never grouped";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(provider->Calls().empty());
    small->Stop();
}

// A provider whose change of the operation mode takes a while (its rules being installed).
class SlowModeProvider : public Provider {
public:
    void SetDriverOperationMode(uint8_t mode) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Provider::SetDriverOperationMode(mode);
    }
};

// The core reports what a mode means ("connected", blocked) only once the provider has it in force:
// the post of a mode change returns after the provider has run it. Other commands are only queued.
TEST(CommandChannelTest, AModeChangeIsInForceOnTheProviderWhenItsPostReturns) {
    auto channel = CommandChannel::Create();
    auto provider = std::make_shared<SlowModeProvider>();
    channel->SetProvider(provider);
    auto coreEnd = app::InterceptorCommNxt::Create(channel, {});
    for (const uint8_t mode : {uint8_t{2}, uint8_t{1}}) {
        const AutoBuffer payload(&mode, 1);
        ASSERT_FALSE(coreEnd->SendCommand(eSetDriverOperationMode, &payload));
        const std::vector<std::string> calls = provider->Calls();
        ASSERT_FALSE(calls.empty()) << "mode " << int(mode) << " not in force yet";
        EXPECT_EQ(calls.back(), "SetDriverOperationMode " + std::to_string(mode));
    }
    const uint8_t block = 3;
    const AutoBuffer payload(&block, 1);
    ASSERT_FALSE(channel->PostToProvider(eSetDriverOperationMode, &payload));
    EXPECT_EQ(provider->Calls().size(), 2u) << "a plain post does not wait";
    // A stopped channel ends a wait at once.
    channel->Stop();
    bool ran = true;
    EXPECT_TRUE(
        channel->PostGroupToProviderAndWait({{eSetDriverOperationMode, &payload}}, std::chrono::seconds(30), ran));
    EXPECT_FALSE(ran);
}

// A group that finds no room now waits for it and then goes whole; one larger than the rule
// bound goes whole once nothing else waits; one larger than the group bound, or one that finds no
// room in time, is refused whole.
TEST(CommandChannelTest, AGroupWaitsForRoomAndALongGroupGoesWhole) {
    // Each command costs 64 bytes besides its payload: room for four waiting commands.
    auto channel = CommandChannel::Create(CommandChannel::Limits{1024, 256, 64 * 1024, std::chrono::seconds(20)});
    auto provider = std::make_shared<Provider>();
    channel->SetProvider(provider);
    const AutoBuffer mtu = MakeTunnelMtu(1400);
    // The provider's thread is held in the first command while three more wait behind it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    provider->onCall = [&, released](const std::string& call) {
        if (call == "SetTunnelMtu 1400") {
            entered.set_value();
            released.wait();
        }
    };
    ASSERT_FALSE(channel->PostToProvider(eSetTunnelMtu, &mtu));
    entered.get_future().wait();
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(channel->PostToProvider(eClearSplitDns, nullptr));
    const AutoBuffer port = MakeForwardPortRecord({config::RuleAction::ForwardPort, 81, 0});
    KCommBase::CommandGroup group{{eClearForwardPortRules, nullptr}};
    for (int i = 0; i < 200; ++i) group.emplace_back(eAddForwardPortRule, &port);
    auto posted = std::async(std::launch::async, [&] { return channel->PostGroupToProvider(group); });
    EXPECT_EQ(posted.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "the group waits while other commands fill the queue";
    release.set_value();
    EXPECT_FALSE(posted.get());
    for (int i = 0; i < 2000 && provider->Calls().size() < 205; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::vector<std::string> calls = provider->Calls();
    ASSERT_EQ(calls.size(), 205u) << "the 201 commands of the group run, as one replacement";
    EXPECT_EQ(calls[4], "ClearForwardPortRanges 1");
    EXPECT_EQ(calls[204], "AddForwardPortRange 6");

    // Larger than the group bound: refused at once; no room in time: refused after the wait.
    auto tight = CommandChannel::Create(CommandChannel::Limits{1024, 256, 1024, std::chrono::milliseconds(50)});
    auto held = std::make_shared<Provider>();
    tight->SetProvider(held);
    std::promise<void> free;
    std::shared_future<void> freed = free.get_future().share();
    std::promise<void> busy;
    held->onCall = [&, freed](const std::string& call) {
        if (call == "SetTunnelMtu 1400") {
            busy.set_value();
            freed.wait();
        }
    };
    EXPECT_EQ(tight->PostGroupToProvider(group), util::MakeErrorCode(util::eCommandQueueFull));
    ASSERT_FALSE(tight->PostToProvider(eSetTunnelMtu, &mtu));
    busy.get_future().wait();
    ASSERT_FALSE(tight->PostToProvider(eClearSplitDns, nullptr));
    const KCommBase::CommandGroup four(4, {eClearSplitDns, nullptr});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tight->PostGroupToProvider(four), util::MakeErrorCode(util::eCommandQueueFull));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    free.set_value();
    for (int i = 0; i < 400 && held->Calls().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(held->Calls(), (std::vector<std::string>{"SetTunnelMtu 1400", "ClearSplitDns"}));
    tight->Stop();
    channel->Stop();
}

}  // namespace
}  // namespace veyra::kcomm
