#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <thread>

#include "fake/sockowner/FakeSocketOwnerLookup.h"
#include "linux/sockowner/SockDiagOwnerLookup.h"
#include "providers/logic/PacketProvider.h"
#include "support/TraceCapture.h"
#include "tests/kcomm/RecordingRelay.h"
#include "tests/providers/logic/FakeProviderClock.h"
#include "tests/providers/logic/LoopbackConnection.h"

namespace veyra::provider {
namespace {

using util::AutoBuffer;
using Calls = std::vector<std::string>;

class RecordingHooks : public PacketTunnelHooks, public ProcessInfoSink {
public:
    void WriteInboundPacket(const AutoBuffer& packet, uint8_t protocol) override {
        lines.push_back("write " + std::to_string(packet.Size()) + " proto " + std::to_string(protocol));
    }
    bool ChangeTunnelSettings(bool include, uint16_t port) override {
        lines.push_back("settings " + std::to_string(include) + " " + std::to_string(port));
        return registered;
    }
    boost::system::error_code AddProcInfo(uint8_t protocol, const util::IP::IpAddr_t& a, uint16_t port,
                                          uint32_t pid) override {
        lines.push_back(std::string("proc ") + (protocol == 17 ? "udp " : "") + util::IP::IpAddrToString(a) + ":" +
                        std::to_string(port) + " " + std::to_string(pid));
        return {};
    }
    boost::system::error_code AddSocketOwner(uint8_t protocol, const util::IP::IpAddr_t& a, uint16_t port, uint32_t pid,
                                             uint32_t uid, bool) override {
        lines.push_back(std::string("proc ") + (protocol == 17 ? "udp " : "") + util::IP::IpAddrToString(a) + ":" +
                        std::to_string(port) + " " + std::to_string(pid) + " uid " + std::to_string(uid));
        return {};
    }
    boost::system::error_code RemoveProcInfo(uint8_t protocol, const util::IP::IpAddr_t& a, uint16_t port) override {
        lines.push_back(std::string("gone ") + (protocol == 17 ? "udp " : "") + util::IP::IpAddrToString(a) + ":" +
                        std::to_string(port));
        return {};
    }
    std::vector<std::string> lines;
    bool registered = false;
};

std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Packets crafted by scapy for a real loopback connection's ports.
std::map<std::string, std::vector<uint8_t>> Craft(uint16_t client, uint16_t server) {
    const std::string command = std::string("/usr/bin/python3 ") + VEYRA_CRAFT_SCRIPT + " " + std::to_string(client) +
                                " " + std::to_string(server);
    std::map<std::string, std::vector<uint8_t>> packets;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return packets;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        const auto space = text.find(' ');
        if (space == std::string::npos) continue;
        std::string hex = text.substr(space + 1);
        while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
        packets[text.substr(0, space)] = FromHex(hex);
    }
    ::pclose(pipe);
    return packets;
}

util::IP::IpAddr_t ProviderIp(const char* text) { return util::IP::IpAddr_t(boost::asio::ip::make_address(text)); }

// One real loopback connection and one scapy run for the whole suite (scapy starts slowly).
class PacketPathTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        connection = new test::LoopbackConnection;
        clientPort = connection->clientPort;
        serverPort = connection->serverPort;
        packets = new std::map<std::string, std::vector<uint8_t>>(Craft(clientPort, serverPort));
    }
    static void TearDownTestSuite() {
        delete packets;
        delete connection;
    }
    void SetUp() override {
        ASSERT_EQ(packets->size(), 10u) << "scapy did not craft the packets";
        relay = std::make_shared<kcomm::test::RecordingRelay>();
        relay->knownProxies.insert("10.0.0.9:3128");
        relay->inboundIntercepts.insert("10.0.0.9:8443");
        provider = std::make_unique<PacketProvider>(PacketProvider::Dependencies{
            .tunnel = &hooks, .identity = &hooks, .socketOwners = &owners, .clock = &clock});
        provider->SetRelay(relay);
    }
    // A provider that cannot ask the kernel for socket owners: the queue of flow decisions is all
    // it has.
    void WithoutKernelLookup() {
        provider = std::make_unique<PacketProvider>(
            PacketProvider::Dependencies{.tunnel = &hooks, .identity = &hooks, .clock = &clock});
        provider->SetRelay(relay);
    }
    void Eval(const std::string& name) {
        const auto& bytes = packets->at(name);
        provider->Eval(bytes.data(), bytes.size());
    }

    static inline test::LoopbackConnection* connection = nullptr;
    static inline uint16_t clientPort = 0, serverPort = 0;
    static inline std::map<std::string, std::vector<uint8_t>>* packets = nullptr;
    std::shared_ptr<kcomm::test::RecordingRelay> relay;
    RecordingHooks hooks;
    platform::SockDiagOwnerLookup owners;
    test::FakeProviderClock clock;
    std::unique_ptr<PacketProvider> provider;
};

TEST_F(PacketPathTest, EachPacketBecomesItsCommand) {
    veyra::test::TraceCapture trace;
    struct Case {
        const char* packet;
        std::string call;  // empty: nothing sent
    };
    const std::vector<Case> cases{
        {"ack4", "SendCommand 102 40"},
        {"dns4", "SendCommand 102 " + std::to_string(packets->at("dns4").size())},
        {"icmp4", ""},
        {"proxy4", "SendCommand 301 " + std::to_string(packets->at("proxy4").size())},
        {"intercept4", "SendCommand 110 40"},
        {"dns6ext", "SendCommand 102 " + std::to_string(packets->at("dns6ext").size())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packet);
        const auto before = relay->Calls().size();
        Eval(c.packet);
        const auto calls = relay->Calls();
        if (c.call.empty()) {
            EXPECT_EQ(calls.size(), before);
        } else {
            ASSERT_EQ(calls.size(), before + 1);
            EXPECT_EQ(calls.back(), c.call);
        }
    }
    EXPECT_EQ(
        trace.Count("Hijacking TCP outbound proxy packet to send to the cloud: 10.4.0.102:40002 => 10.0.0.9:3128"), 1u);
    // The packet trace describes IPv4 TCP and UDP packets only.
    EXPECT_EQ(trace.Count("KQO"), 3u);
    EXPECT_EQ(trace.Count("KNO"), 4u);
}

TEST_F(PacketPathTest, ARealLocalSocketIsAttributedToItsProcess) {
    Eval("synack4");  // answers someone else's connection: no attribution
    EXPECT_TRUE(hooks.lines.empty());
    Eval("syn4");
    const std::string expected = "proc 127.0.0.1:" + std::to_string(clientPort) + " " + std::to_string(::getpid()) +
                                 " uid " + std::to_string(::getuid());
    ASSERT_EQ(hooks.lines, std::vector<std::string>{expected});
    Eval("syn4");  // a retransmission is not attributed twice
    EXPECT_EQ(hooks.lines.size(), 1u);
    EXPECT_EQ(relay->Calls().back(), "SendCommand 102 40");
}

TEST_F(PacketPathTest, IPv6ExtensionHeadersAreWalkedToTheTcpHeader) {
    // There is no IPv6 loopback socket for these ports: the pid comes from the queue.
    WithoutKernelLookup();
    provider->AddDstPid(ProviderIp("::1"), serverPort, 4321);
    Eval("syn6ext");
    ASSERT_EQ(hooks.lines.size(), 1u);
    EXPECT_EQ(hooks.lines[0], "proc ::1:" + std::to_string(clientPort) + " 4321");
    EXPECT_EQ(relay->Calls().back(), "SendCommand 102 " + std::to_string(packets->at("syn6ext").size()));
}

TEST_F(PacketPathTest, QueuedPidsAreTakenOldestFirstAndExpire) {
    veyra::test::TraceCapture trace;
    WithoutKernelLookup();
    provider->AddDstPid(ProviderIp("93.184.216.34"), 443, 100);
    provider->AddDstPid(ProviderIp("93.184.216.34"), 443, 200);
    Eval("syn_queued4");
    EXPECT_EQ(hooks.lines, Calls{"proc 10.4.0.102:40001 100"});
    EXPECT_EQ(provider->PendingPidCount(), 1u);
    clock.Advance(PacketProvider::kPidEntryLifetimeMs + 1);
    EXPECT_EQ(provider->PendingPidCount(), 0u);
    // A new connection from another local port finds nothing left.
    auto other = packets->at("syn_queued4");
    other[21] = 0x42;  // TCP source port low byte
    provider->Eval(other.data(), other.size());
    EXPECT_EQ(hooks.lines.size(), 1u);
    EXPECT_EQ(trace.Count("m_dstPidMap doesn't have pid for 93.184.216.34:443"), 1u);
}

TEST_F(PacketPathTest, ACopiersRegisteredSocketIsChargedToItsFlowNotToTheQueueOrder) {
    // Two users' flows to one destination, decided in one order; their copiers' SYNs arrive in
    // the other. Each connection goes to the process its copier registered, and the queue of
    // decisions is left empty.
    provider->AddDstPid(ProviderIp("93.184.216.34"), 443, 100);
    provider->AddDstPid(ProviderIp("93.184.216.34"), 443, 200);
    provider->RegisterFlowSocket(6, ProviderIp("0.0.0.0"), 40001, 200);
    provider->RegisterFlowSocket(6, ProviderIp("0.0.0.0"), 40002, 100);
    EXPECT_TRUE(hooks.lines.empty());  // the address is known only from the SYN
    auto second = packets->at("syn_queued4");
    second[21] = 0x42;  // TCP source port 40002
    Eval("syn_queued4");
    provider->Eval(second.data(), second.size());
    Eval("syn_queued4");  // a retransmission changes nothing
    EXPECT_EQ(hooks.lines, (Calls{"proc 10.4.0.102:40001 200", "proc 10.4.0.102:40002 100"}));
    EXPECT_EQ(provider->PendingPidCount(), 0u);

    // A connection that ends takes its identity record with it, once its closing handshake has had
    // the time to leave through the same tunnel.
    provider->UnregisterFlowSocket(6, ProviderIp("0.0.0.0"), 40001);
    EXPECT_EQ(provider->FlowSocketCount(), 1u);
    EXPECT_EQ(hooks.lines.size(), 2u);
    clock.Advance(PacketProvider::kFlowSocketLingerMs / 2);
    provider->UnregisterFlowSocket(6, ProviderIp("0.0.0.0"), 40002);
    EXPECT_EQ(provider->FlowSocketCount(), 0u);
    EXPECT_EQ(hooks.lines.size(), 2u);
    clock.Advance(PacketProvider::kFlowSocketLingerMs / 2);
    provider->RegisterFlowSocket(6, ProviderIp("0.0.0.0"), 40002, 500);  // the port is used again
    EXPECT_EQ(hooks.lines.back(), "gone 10.4.0.102:40001");
    clock.Advance(PacketProvider::kFlowSocketLingerMs / 2);
    provider->RegisterFlowSocket(6, ProviderIp("0.0.0.0"), 40003, 300);
    EXPECT_EQ(hooks.lines.back(), "gone 10.4.0.102:40001");  // the new connection of 40002 keeps its record
}

TEST_F(PacketPathTest, RegisteredSocketsAreKeptApartByProtocolAndAddress) {
    // A UDP socket is recorded when opened, under its own protocol; the TCP socket of that port
    // is someone else's.
    WithoutKernelLookup();
    provider->RegisterFlowSocket(17, ProviderIp("10.4.0.102"), 40001, 300);
    EXPECT_EQ(hooks.lines, Calls{"proc udp 10.4.0.102:40001 300"});
    provider->AddDstPid(ProviderIp("93.184.216.34"), 443, 100);
    Eval("syn_queued4");
    EXPECT_EQ(hooks.lines.back(), "proc 10.4.0.102:40001 100");
    provider->UnregisterFlowSocket(17, ProviderIp("10.4.0.102"), 40001);
    EXPECT_EQ(hooks.lines.back(), "gone udp 10.4.0.102:40001");

    // A registration for one address does not name a SYN from another.
    provider->RegisterFlowSocket(6, ProviderIp("10.9.9.9"), 40002, 400);
    EXPECT_EQ(hooks.lines.back(), "proc 10.9.9.9:40002 400");
    provider->AddDstPid(ProviderIp("93.184.216.34"), 443, 101);
    auto other = packets->at("syn_queued4");
    other[21] = 0x42;
    provider->Eval(other.data(), other.size());
    EXPECT_EQ(hooks.lines.back(), "proc 10.4.0.102:40002 101");
    // Without a pid nothing is registered.
    provider->RegisterFlowSocket(6, ProviderIp("0.0.0.0"), 40003, 0);
    EXPECT_EQ(provider->FlowSocketCount(), 1u);
}

TEST_F(PacketPathTest, AConnectionIsChargedToTheUserOfItsSocketAndNeverToAGuess) {
    veyra::test::TraceCapture trace;
    // Copiers' sockets of two users, to one destination: each SYN is charged to the uid its copier
    // registered (the pid is unknown for one of them), whatever was queued or attributed before
    // for the same addresses.
    provider->AddDstPid(ProviderIp("93.184.216.34"), 443, 100);
    provider->RegisterFlowSocket(6, ProviderIp("0.0.0.0"), 40001, 0, 1001);
    provider->RegisterFlowSocket(6, ProviderIp("0.0.0.0"), 40002, 200, 1002);
    auto second = packets->at("syn_queued4");
    second[21] = 0x42;  // TCP source port 40002
    Eval("syn_queued4");
    provider->Eval(second.data(), second.size());
    EXPECT_EQ(hooks.lines, (Calls{"proc 10.4.0.102:40001 0 uid 1001", "proc 10.4.0.102:40002 200 uid 1002"}));

    // The first connection ends and another copier socket of the other user gets its port.
    provider->UnregisterFlowSocket(6, ProviderIp("0.0.0.0"), 40001);
    provider->RegisterFlowSocket(6, ProviderIp("0.0.0.0"), 40001, 0, 1002);
    Eval("syn_queued4");
    EXPECT_EQ(hooks.lines.back(), "proc 10.4.0.102:40001 0 uid 1002");

    // A SYN from a socket the kernel does not know has no owner, even with a pid queued for its
    // destination; a record left for that endpoint goes.
    provider->UnregisterFlowSocket(6, ProviderIp("0.0.0.0"), 40001);
    hooks.lines.clear();
    Eval("syn_queued4");
    EXPECT_EQ(hooks.lines, Calls{"gone 10.4.0.102:40001"});
    EXPECT_EQ(trace.Count("Owner of 10.4.0.102:40001 unknown"), 1u);
    EXPECT_EQ(provider->PendingPidCount(), 1u);
}

TEST_F(PacketPathTest, InvalidPacketsAreDropped) {
    veyra::test::TraceCapture trace;
    provider->Eval(nullptr, 0);
    EXPECT_EQ(trace.Count("Dopping outbound packet because CopyPacketToData() failed"), 1u);
    const auto& syn = packets->at("syn4");
    provider->Eval(syn.data(), 30);  // cut inside the TCP header
    EXPECT_TRUE(relay->Calls().empty());
    EXPECT_TRUE(hooks.lines.empty());
}

TEST(PacketProviderTest, PacketsFromTheCoreAreWrittenOnlyForTagZero) {
    veyra::test::TraceCapture trace;
    RecordingHooks hooks;
    PacketProvider provider({.tunnel = &hooks, .identity = &hooks});
    AutoBuffer packet(40);
    std::memset(packet.Data(), 0, 40);
    packet.Data()[0] = 0x45;
    packet.Data()[9] = 17;
    for (int tag : {0, 1, 3, 7}) provider.SendPacketToDriver(packet, tag);
    EXPECT_EQ(hooks.lines, Calls{"write 40 proto 17"});
    EXPECT_EQ(trace.Count("SendStreamData fn should be called."), 1u);
    EXPECT_EQ(trace.Count("CompletionTag 3 is not applicable yet in Extension implementation"), 1u);
    EXPECT_FALSE(provider.ChangeTunnelSettings(true));
    hooks.registered = true;
    EXPECT_TRUE(provider.ChangeTunnelSettings(false));
    EXPECT_EQ(hooks.lines.back(), "settings 0 0");
}

TEST(PacketProviderTest, StartWaitUsesTheReportOrGivesUpAfterThreeSeconds) {
    veyra::test::TraceCapture trace;
    test::FakeProviderClock clock;
    PacketProvider provider({.clock = &clock});
    provider.SetAppStartStatus(true);
    EXPECT_TRUE(provider.WaitForAppStart());
    // The report was consumed: the next wait runs until the clock passes 3 s.
    auto waiting = std::async(std::launch::async, [&] { return provider.WaitForAppStart(); });
    clock.AwaitWaiter();
    clock.Advance(2'999);
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    clock.Advance(1);
    EXPECT_FALSE(waiting.get());
    EXPECT_EQ(trace.Count("App failed to start"), 1u);
    // A failure report ends the wait at once.
    provider.SetAppStartStatus(false);
    EXPECT_FALSE(provider.WaitForAppStart());
    // A report during the wait ends it.
    auto second = std::async(std::launch::async, [&] { return provider.WaitForAppStart(); });
    clock.AwaitWaiter();
    provider.SetAppStartStatus(true);
    EXPECT_TRUE(second.get());
}

}  // namespace
}  // namespace veyra::provider

namespace veyra::provider {
namespace {

class RecordingConnection : public ConnectionControl {
public:
    bool HasSystemTunnel() override { return systemTunnel; }
    void RestartConnection(bool a, bool b) override {
        calls.push_back("restart " + std::to_string(a) + std::to_string(b));
    }
    void SetTunnelMode(int mode, int a, int b) override {
        calls.push_back("mode " + std::to_string(mode) + " " + std::to_string(a) + " " + std::to_string(b));
    }
    void SetNoPacketTunnelInterface() override { calls.push_back("no interface"); }
    bool systemTunnel = false;
    Calls calls;
};

TEST(PacketProviderTest, NoPacketTunnelInterfacePutsTheConnectionIntoFailureMode) {
    veyra::test::TraceCapture trace;
    RecordingConnection connection;
    PacketProvider::Dependencies deps;
    deps.connection = &connection;
    PacketProvider provider(deps);
    provider.HandleNoPacketTunnelInterface();
    EXPECT_EQ(connection.calls, (Calls{"mode 10 0 0", "no interface"}));
    connection.calls.clear();
    connection.systemTunnel = true;
    provider.HandleNoPacketTunnelInterface();  // every flow that finds no interface repeats it
    EXPECT_EQ(connection.calls, (Calls{"restart 00", "mode 10 0 0", "no interface"}));
    EXPECT_EQ(trace.Count("HandleNoPacketTunnelInterface called due to unavailbility of packet tunnel interface"), 2u);

    // Without a connection manager only the lines remain.
    PacketProvider alone({});
    alone.HandleNoPacketTunnelInterface();
    EXPECT_EQ(trace.Count("HandleNoPacketTunnelInterface called"), 3u);
}

}  // namespace
}  // namespace veyra::provider
