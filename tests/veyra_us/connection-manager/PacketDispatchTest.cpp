// Outbound packets reach the tunnel of the user who owns the sending process; the drops and their
// reasons; packets keep flowing while another tunnel connects.

#include <functional>
#include <thread>

#include "ManagerFakes.h"

namespace veyra::test {
namespace {

// An IPv4 packet with a TCP, UDP or ICMP header.
util::AutoBuffer MakePacket(uint8_t protocol, uint16_t sourcePort, const char* destination = "203.0.113.5",
                            uint8_t tcpFlags = 0x10) {
    std::vector<uint8_t> bytes(40, 0);
    bytes[0] = 0x45;
    bytes[3] = 40;
    bytes[8] = 64;
    bytes[9] = protocol;
    const uint8_t source[4] = {10, 4, 0, 102};
    std::copy(source, source + 4, bytes.begin() + 12);
    unsigned a, b, c, d;
    std::sscanf(destination, "%u.%u.%u.%u", &a, &b, &c, &d);
    bytes[16] = static_cast<uint8_t>(a);
    bytes[17] = static_cast<uint8_t>(b);
    bytes[18] = static_cast<uint8_t>(c);
    bytes[19] = static_cast<uint8_t>(d);
    bytes[20] = static_cast<uint8_t>(sourcePort >> 8);
    bytes[21] = static_cast<uint8_t>(sourcePort);
    bytes[22] = 0x01;
    bytes[23] = 0xBB;
    if (protocol == 6) {
        bytes[32] = 0x50;
        bytes[33] = tcpFlags;
    } else if (protocol == 17) {
        bytes[24] = 0;
        bytes[25] = 20;
    }
    return util::AutoBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

class PacketDispatchTest : public ManagerTest {
protected:
    void Connect() {
        settings->Set("enableUDP", "false");
        Make();
        EnterRetry();
        manager->RunMonitorPass();
        ASSERT_EQ(manager->GetTunnelMode(), eTunnelConnected);
    }
    error_code Send(uint8_t protocol, uint16_t port, const char* destination = "203.0.113.5", uint8_t flags = 0x10) {
        auto packet = MakePacket(protocol, port, destination, flags);
        return manager->SendPacket(packet, util::IP::IpAddr_t());
    }
    // A packet of the port's owner asks for that user's tunnel (the packet is dropped); the tunnel's
    // connect runs on the returned thread and is held until the factory's gate opens.
    std::thread StartBlockedUserTunnel(uint16_t port) {
        factory->CloseGate();
        EXPECT_EQ(Send(6, port), AgentError(util::eTunnelClosed));
        EXPECT_EQ(posted.size(), 1u);
        if (posted.empty()) return std::thread([] {});
        std::thread connecting([work = std::move(posted.front())] { work(); });
        posted.clear();
        factory->WaitForWaiter();
        return connecting;
    }
};

TEST_F(PacketDispatchTest, PacketsOfTwoUsersGoToTheirOwnTunnels) {
    const auto alice = identity->defaultUser;
    const auto bob = MakeUser(2, "bob");
    identity->owners[40001] = alice;
    identity->owners[40002] = bob;
    Connect();
    const auto system = factory->Created(0);

    EXPECT_FALSE(Send(6, 40001));
    EXPECT_EQ(system->PacketsSent(), 1);
    // Bob's first packet starts his tunnel and is dropped; the next goes through it.
    EXPECT_EQ(Send(17, 40002), AgentError(util::eTunnelClosed));
    EXPECT_FALSE(Send(17, 40002));
    const auto bobTunnel = manager->Pool().GetTunnelForUser(2).lock();
    ASSERT_TRUE(bobTunnel);
    EXPECT_EQ(bobTunnel->GetUserName(), "bob");
    EXPECT_EQ(static_cast<FakeTunnel&>(*bobTunnel).PacketsSent(), 1);
    EXPECT_EQ(system->PacketsSent(), 1);
    EXPECT_TRUE(recorder->Contains("DoCheckAuthRequest Tunnel#2"));
}

TEST_F(PacketDispatchTest, DropsAndTheirReasons) {
    identity->owners[40001] = identity->defaultUser;
    settings->Set("enableUDP", "false");
    Make();
    EnterRetry();
    EXPECT_EQ(Send(6, 40001), AgentError(util::eCloudConnectionClosed));
    manager->RunMonitorPass();
    const auto system = factory->Created(0);

    EXPECT_EQ(Send(1, 40001), AgentError(util::eUnsupportedProtocol));
    EXPECT_EQ(Send(6, 40001, "192.0.2.10"), error_code(52, util::GetApplicationCategory()));
    // An RST of an unknown process is swallowed; other packets of unknown owners use the default user,
    // and so does the RST of a process known without a user (a relay the agent resets).
    EXPECT_FALSE(Send(6, 40999, "203.0.113.5", 0x04));
    EXPECT_EQ(system->PacketsSent(), 0);
    EXPECT_FALSE(Send(6, 40999));
    EXPECT_EQ(system->PacketsSent(), 1);
    identity->processes[40998] = "/usr/sbin/veyra-sysext";
    EXPECT_FALSE(Send(6, 40998, "203.0.113.5", 0x04));
    EXPECT_EQ(system->PacketsSent(), 2);
    system->acceptPackets = false;
    EXPECT_EQ(Send(6, 40001), error_code(52, util::GetApplicationCategory()));
}

TEST_F(PacketDispatchTest, NoConsoleUserRestartsTheConnection) {
    Connect();
    identity->defaultUser.reset();
    recorder->Take();
    EXPECT_EQ(Send(6, 40999), AgentError(util::eNotFound));
    EXPECT_TRUE(
        recorder->Contains("DIAG No console user logged in. A new connection attempt will be made after login."));
    EXPECT_TRUE(recorder->Contains("RequestTolkCheck"));
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelRetry);
}

TEST_F(PacketDispatchTest, AssignedUserWithoutTunnelIsNotFound) {
    Connect();
    manager->Pool().Clear();
    settings->Set("x-assignedUser", "kiosk");
    identity->owners[40001] = identity->defaultUser;
    EXPECT_EQ(Send(6, 40001), AgentError(util::eNotFound));
}

TEST_F(PacketDispatchTest, UnknownOwnersUseTheSystemTunnelWithSeveralUsers) {
    settings->Set("multipleConcurrentUsers", "true");
    identity->defaultUser = MakeUser(1, "alice");
    Connect();
    const auto system = factory->Created(0);
    // alice sits at the console, but a packet whose owner is unknown is not hers.
    EXPECT_FALSE(Send(6, 40999));
    EXPECT_EQ(system->PacketsSent(), 1);
    EXPECT_FALSE(manager->Pool().GetTunnelForUser(1).lock());
    // A failed system tunnel closes everything.
    system->SetStatus(AgentError(util::eTunnelClosed));
    EXPECT_EQ(Send(6, 40999), AgentError(util::eNotFound));
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelRetry);
}

// A tunnel stores its failure before it reports it. A packet in between finds the system tunnel of
// several users failed and closes every tunnel; the report that follows is still the loss of the
// connected tunnel: it is told, a lookup is asked for, and the round goes on past its datapod,
// which stopped answering. A set-up refused after that is no loss.
TEST_F(PacketDispatchTest, TheSystemTunnelsFailureSeenByAPacketFirstIsStillItsLoss) {
    settings->Set("multipleConcurrentUsers", "true");
    Connect();
    const auto system = factory->Created(0);
    system->signOnName = "non-interactive-user";
    ASSERT_EQ(manager->GetEndpointIndex(), 0);
    const error_code refused{ECONNREFUSED, boost::system::system_category()};
    system->SetStatus(refused);
    recorder->Take();
    EXPECT_EQ(Send(6, 40999), AgentError(util::eNotFound));
    ASSERT_EQ(manager->GetTunnelMode(), eTunnelRetry);
    manager->HandleTunnelError(*system, refused, true);
    const auto lines = recorder->Take();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("DIAG Connection to Veyr lost", 0) == 0;
    }));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "RequestTolkCheck"), lines.end());
    // dp-a stopped answering: dp-b is next; it refuses, and its failure is no second loss.
    const std::size_t before = factory->Attempts().size();
    factory->results.push_back(refused);
    factory->reportFailure = [this](FakeTunnel& tunnel, const error_code& error) {
        tunnel.signOnName = "non-interactive-user";
        manager->HandleTunnelError(tunnel, error, true);
    };
    for (int pass = 0; pass < 3 && manager->GetTunnelMode() != eTunnelConnected; ++pass) manager->RunMonitorPass();
    factory->reportFailure = nullptr;
    ASSERT_EQ(manager->GetTunnelMode(), eTunnelConnected);
    const auto all = factory->Attempts();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              (std::vector<std::string>{"TCP 198.51.100.2 alice", "TCP 198.51.100.3 alice"}));
    for (const auto& line : recorder->Take())
        EXPECT_EQ(line.rfind("DIAG Connection to Veyr lost", 0), std::string::npos) << line;
}

TEST_F(PacketDispatchTest, ServiceStreamPacketsUseTheStreamTunnel) {
    Connect();
    auto stream = std::make_shared<FakeTunnel>(77, VeyrConnectionInfo{}, 0, MakeUser(5, "svc"), error_code(), recorder);
    identity->streams[40500] = stream;
    identity->owners[40500] = identity->defaultUser;
    EXPECT_FALSE(Send(6, 40500));
    EXPECT_EQ(stream->PacketsSent(), 1);
}

TEST_F(PacketDispatchTest, ConnectedTunnelsKeepSendingWhileAnotherTunnelConnects) {
    postInline = false;
    const auto bob = MakeUser(2, "bob");
    identity->owners[40001] = identity->defaultUser;
    identity->owners[40002] = bob;
    Connect();
    const auto system = factory->Created(0);
    posted.clear();

    std::thread connecting = StartBlockedUserTunnel(40002);

    // Bob's tunnel is connecting (its connect is blocked): alice's packets flow, bob's are dropped.
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(Send(6, 40001));
    EXPECT_EQ(Send(6, 40002), AgentError(util::eTunnelClosed));
    EXPECT_TRUE(posted.empty());
    // A status tick and a user-tunnel check are not held up either.
    manager->SendStatusToNotifier();
    EXPECT_EQ(system->PacketsSent(), 20);

    factory->OpenGate();
    connecting.join();
    EXPECT_FALSE(Send(6, 40002));
    EXPECT_EQ(static_cast<FakeTunnel&>(*manager->Pool().GetTunnelForUser(2).lock()).PacketsSent(), 1);
}

TEST_F(PacketDispatchTest, UserTunnelWorkDroppedByAStoppingPoolIsAskedForAgain) {
    postInline = false;
    identity->owners[40002] = MakeUser(2, "bob");
    Connect();
    posted.clear();
    EXPECT_EQ(Send(6, 40002), AgentError(util::eTunnelClosed));
    ASSERT_EQ(posted.size(), 1u);
    posted.clear();  // the pool refused the work without running it
    EXPECT_EQ(Send(6, 40002), AgentError(util::eTunnelClosed));
    ASSERT_EQ(posted.size(), 1u);
    RunPosted();
    EXPECT_FALSE(Send(6, 40002));
}

TEST_F(PacketDispatchTest, SystemTunnelConnectDoesNotBlockOtherSetUpWork) {
    settings->Set("enableUDP", "false");
    Make();
    EnterRetry();
    factory->CloseGate();
    std::thread monitor([this] { manager->RunMonitorPass(); });
    factory->WaitForWaiter();
    // While the system tunnel connects, closing the pool and reading the pool do not wait for it.
    manager->CloseAllTunnels(false);
    EXPECT_FALSE(manager->IsTunnelConnectedForUser(1));
    factory->OpenGate();
    monitor.join();
    // The tunnel whose set-up began before the closing is discarded; the next pass connects anew.
    EXPECT_TRUE(manager->Pool().Empty());
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelRetry);
    manager->RunMonitorPass();
    EXPECT_EQ(manager->GetTunnelMode(), eTunnelConnected);
    EXPECT_EQ(factory->Attempts().size(), 2u);
}

TEST_F(PacketDispatchTest, AUserTunnelSetUpAcrossAClosingOfAllTunnelsIsDiscarded) {
    // Whatever closes the tunnels while a user's tunnel connects, that tunnel does not join the pool
    // afterwards: the user is not served (nor shown as connected) by a tunnel of before the change.
    struct Case {
        const char* name;
        std::function<void(VeyrConnectionManager&)> close;
        TunnelMode mode;
    };
    const std::vector<Case> cases{
        {"user disable", [](VeyrConnectionManager& m) { m.DisableByUser(1); }, eDisabledByUser},
        {"administrator's disable",
         [](VeyrConnectionManager& m) {
             m.SetTunnelMode(eDisabledByAdmin);
             m.CloseAllTunnels(true);
         },
         eDisabledByAdmin},
        {"network change",
         [](VeyrConnectionManager& m) {
             const util::IP::IpAddr_t outbound(boost::asio::ip::make_address("10.77.1.2"));
             m.HandleOutboundAddress(false, "tolk.lab.test", outbound, outbound, {});
         },
         eTunnelRetry},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        settings->Set("multipleConcurrentUsers", "true");
        identity->defaultUser = MakeUser(0, "non-interactive-user", false);
        identity->owners[40002] = MakeUser(2, "bob");
        postInline = false;
        Connect();
        posted.clear();

        std::thread connecting = StartBlockedUserTunnel(40002);
        c.close(*manager);
        factory->OpenGate();
        connecting.join();

        EXPECT_EQ(manager->GetTunnelMode(), c.mode);
        EXPECT_TRUE(manager->Pool().Empty());
        EXPECT_FALSE(manager->IsTunnelConnectedForUser(2));
        manager.reset();
    }
}

}  // namespace
}  // namespace veyra::test
