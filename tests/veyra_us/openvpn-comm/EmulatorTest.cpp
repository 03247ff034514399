// The session set-up against the datapod emulator: client authentication, push request and
// reply, user sign-on with each of their answers, answers split over several control packets;
// and the emulator itself checked against a stock OpenVPN 2.6 client.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "logging/DiagnosticLogUS.h"
#include "support/TestSupport.h"
#include "support/TraceCapture.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/stats-collector_us/StatsCollector.h"
#include "util/threading_us/BatchScope.h"
#include "util/tls_us/ChildProcess.h"
#include "veyra_us/openvpn-comm/EmulatorSupport.h"
#include "veyra_us/openvpn-comm/PacketStatsQueue.h"
#include "veyra_us/openvpn-comm/SendPacer.h"
#include "veyra_us/openvpn-comm/TunnelTestSupport.h"
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelPorts.h"

namespace veyra::openvpn {
namespace {

using test::CanRunEmulator;
using test::ChildProcess;
using test::DatapodPki;
using test::Emulator;
using test::EmulatorHarness;
using test::RecordingDelegate;
using util::MakeErrorCode;

uint32_t Count(const std::vector<uint32_t>& events, uint32_t code) {
    return static_cast<uint32_t>(std::count(events.begin(), events.end(), code));
}

TEST(EmulatorSessionTest, FullSetUpToConnectedWithAnswersSplitOverSeveralControlPackets) {
    if (!CanRunEmulator()) GTEST_SKIP() << "[needs package] python3-cryptography";
    Emulator emulator({"--pieces", "3", "--ignore-push", "2"});
    ASSERT_NE(emulator.Port(), 0) << emulator.Seen();
    EmulatorHarness harness(emulator.Port());
    harness.settings->Set("tunnelConnectionTimeoutUDP", "10");
    std::atomic<int> signedOn{0};
    harness.context.onSignedOn = [&signedOn](const std::shared_ptr<OpenVPNComm>&) { ++signedOn; };
    auto tunnel = harness.Connect();
    ASSERT_TRUE(tunnel);
    ASSERT_FALSE(tunnel->GetStatus()) << tunnel->GetStatus().message() << "\n" << emulator.Seen();
    EXPECT_EQ(tunnel->GetState(), eStateConnected);
    EXPECT_TRUE(tunnel->IsConnected());
    EXPECT_FALSE(tunnel->IsDenied());
    EXPECT_GE(tunnel->PushRequestsSent(), 3u);  // the first two were ignored
    EXPECT_EQ(tunnel->GetTunnelAddress(), "10.8.0.2");
    // The sign-on hook runs on the tunnel's thread just after the connect is signalled.
    for (int i = 0; i < 500 && signedOn.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(signedOn.load(), 1);
    const TunnelFacts facts = tunnel->GetServiceFacts();
    EXPECT_EQ(facts.tunnelId, tunnel->GetTunnelId());
    EXPECT_EQ(facts.natAddress, "10.8.0.2");
    EXPECT_FALSE(facts.localAddress.empty());
    EXPECT_TRUE(emulator.Saw("AUTH ok"));
    EXPECT_TRUE(emulator.Saw("<client-ip>127.0.0.1</client-ip>"));
    EXPECT_TRUE(emulator.Saw("SIGN-ON <UserSignedOn><user>alice</user>"));
    const auto responses = harness.delegate->ClientAuthResponses();
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_NE(responses[0].find("status=\"SUCCESS\""), std::string::npos);
    EXPECT_EQ(Count(harness.delegate->Events(), eTunnelEventSignOnSuccess), 1u);
    EXPECT_TRUE(test::PingThroughTunnel(*tunnel, *harness.delegate, "10.8.0.1"));
}

TEST(EmulatorSessionTest, DuplicatedControlPacketsAreAcknowledgedAndDropped) {
    if (!CanRunEmulator()) GTEST_SKIP() << "[needs package] python3-cryptography";
    Emulator emulator({"--duplicate", "--pieces", "2"});
    ASSERT_NE(emulator.Port(), 0);
    EmulatorHarness harness(emulator.Port());
    auto tunnel = harness.Connect();
    ASSERT_TRUE(tunnel);
    ASSERT_FALSE(tunnel->GetStatus()) << tunnel->GetStatus().message() << "\n" << emulator.Seen();
    EXPECT_EQ(harness.delegate->ClientAuthResponses().size(), 1u);
    EXPECT_EQ(Count(harness.delegate->Events(), eTunnelEventSignOnSuccess), 1u);
}

TEST(EmulatorSessionTest, NoTokenOrCredentialReachesTheTrace) {
    if (!CanRunEmulator()) GTEST_SKIP() << "[needs package] python3-cryptography";
    Emulator emulator({"--credential", "secret-key-credential"});
    ASSERT_NE(emulator.Port(), 0);
    EmulatorHarness harness(emulator.Port());
    harness.settings->Set("keyExchangeCredential", "secret-key-credential");
    test::TraceCapture trace;
    auto tunnel = harness.Connect();
    ASSERT_TRUE(tunnel);
    ASSERT_FALSE(tunnel->GetStatus()) << tunnel->GetStatus().message();
    // The datapod receives both tokens ...
    EXPECT_TRUE(emulator.Saw("<bearer-token>secret-bearer-token</bearer-token>"));
    EXPECT_TRUE(emulator.Saw("<agent-session-token>secret-session-token</agent-session-token>"));
    // ... the trace shows the request with both emptied, and no secret the test put in.
    EXPECT_GE(trace.Count("Sending OOB_MSG"), 2u);
    EXPECT_GE(trace.Count("<bearer-token></bearer-token><agent-session-token></agent-session-token>"), 1u);
    for (const char* secret : {"secret-session-token", "secret-bearer-token", "secret-key-credential"})
        EXPECT_EQ(trace.Count(secret), 0u) << secret;
}

// SIGTERM ends the emulator wherever Python runs its handler, also in a finalizer or a weak
// reference's callback, where what the handler raises is dropped: each test ends its emulator and
// waits for it. The emulator runs with its first wait replaced: it drops an object whose finalizer
// raises SIGTERM, so that the handler runs in the finalizer.
TEST(EmulatorProcessTest, EndsOnSigtermAlsoWhenTheHandlerRunsInAFinalizer) {
    if (!CanRunEmulator()) GTEST_SKIP() << "[needs package] python3-cryptography";
    const std::string wrapper = R"py(import importlib.util, select, signal, sys
found = importlib.util.spec_from_file_location("datapod_emulator", sys.argv[1])
emulator = importlib.util.module_from_spec(found)
found.loader.exec_module(emulator)
wait = select.select
class Finalized:
    def __del__(self):
        signal.raise_signal(signal.SIGTERM)
def first_wait(*args):
    select.select = wait
    Finalized()
    return wait(*args)
select.select = first_wait
sys.argv = sys.argv[1:]
emulator.main()
)py";
    ChildProcess emulator({"/usr/bin/python3", "-c", wrapper, test::EmulatorScript(), "--listen", "127.0.0.1", "--cert",
                           DatapodPki() / "server.pem", "--key", DatapodPki() / "server.key"},
                          true);
    ASSERT_TRUE(emulator.WaitForLine("LISTENING")) << emulator.Seen();
    const auto status = emulator.WaitForEnd(std::chrono::seconds(10));
    if (!status) emulator.WaitForLine("SystemExit", std::chrono::seconds(1));
    ASSERT_TRUE(status.has_value()) << "the emulator goes on after SIGTERM:\n" << emulator.Seen();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// A request that cannot be built is an error of the set-up: the tunnel does not go on without it.
TEST(EmulatorSessionTest, AClientAuthenticationThatCannotBeBuiltEndsTheSetUp) {
    if (!CanRunEmulator()) GTEST_SKIP() << "[needs package] python3-cryptography";
    Emulator emulator({});
    ASSERT_NE(emulator.Port(), 0);
    EmulatorHarness harness(emulator.Port());
    harness.messages->m_cannotBuild = true;
    auto tunnel = harness.Connect();
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(tunnel->GetStatus(), MakeErrorCode(util::eTunnelInvalidState)) << tunnel->GetStatus().message();
    EXPECT_FALSE(tunnel->IsConnected());
    EXPECT_EQ(tunnel->PushRequestsSent(), 0u);
    EXPECT_FALSE(emulator.Saw("PUSH_REQUEST", std::chrono::milliseconds(500)));
    EXPECT_FALSE(emulator.Saw("CLIENT-AUTH", std::chrono::milliseconds(0)));
}

struct NestedAnswerCase {
    const char* name;
    std::vector<std::string> options;
    util::ApplicationError expected;
};

class EmulatorNestedAnswerTest : public ::testing::TestWithParam<NestedAnswerCase> {};

// A hostile datapod's answer of deeply nested elements ends the set-up with an error; it never
// reaches a recursive parser. Run in a child so that a stack overflow fails this test only.
TEST_P(EmulatorNestedAnswerTest, IsRefusedWithoutParsing) {
    if (!CanRunEmulator()) GTEST_SKIP() << "[needs package] python3-cryptography";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto& param = GetParam();
    EXPECT_EXIT(
        {
            bool ok = false;
            {
                // Ended before the child exits: the emulator holds the child's output open.
                Emulator emulator(param.options);
                EmulatorHarness harness(emulator.Port());
                harness.settings->Set("tunnelConnectionTimeoutUDP", "30");
                auto tunnel = harness.Connect();
                ok = emulator.Port() != 0 && tunnel && tunnel->GetStatus() == MakeErrorCode(param.expected) &&
                     !tunnel->IsConnected();
                if (!ok) std::fprintf(stderr, "status: %s\n", tunnel ? tunnel->GetStatus().message().c_str() : "none");
            }
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, EmulatorNestedAnswerTest,
    ::testing::Values(
        NestedAnswerCase{"ClientAuthentication700KB", {"--ca-nested", "716800"}, util::eUnexpectedResponse},
        NestedAnswerCase{"SignOn700KB", {"--uso-nested", "716800", "--uso-status", "DENY"}, util::eUnexpectedResponse},
        // Small enough to be taken, too deep to be parsed: a response that does not parse denies.
        NestedAnswerCase{"ClientAuthentication8KB", {"--ca-nested", "8000"}, util::eClientAuthDeny}),
    [](const auto& info) { return std::string(info.param.name); });

struct ClientAuthCase {
    const char* name;
    const char* status;                 // the emulator's answer
    std::optional<int> delegateResult;  // overrides the evaluation of the answer
    util::ApplicationError expected;
    std::vector<std::pair<int, int>> modes;
    std::vector<std::pair<int, int>> errors;
};

class EmulatorClientAuthTest : public ::testing::TestWithParam<ClientAuthCase> {};

TEST_P(EmulatorClientAuthTest, EachResultEndsTheSetUpWithItsError) {
    if (!CanRunEmulator()) GTEST_SKIP() << "[needs package] python3-cryptography";
    const auto& param = GetParam();
    Emulator emulator({"--ca-status", param.status, "--pieces", "2"});
    ASSERT_NE(emulator.Port(), 0);
    EmulatorHarness harness(emulator.Port());
    harness.delegate->m_clientAuthResult = param.delegateResult;
    auto tunnel = harness.Connect();
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(tunnel->GetStatus(), MakeErrorCode(param.expected)) << tunnel->GetStatus().message();
    EXPECT_FALSE(tunnel->IsConnected());
    EXPECT_EQ(tunnel->PushRequestsSent(), 0u);
    EXPECT_EQ(harness.manager->modes, param.modes);
    EXPECT_EQ(harness.manager->errors, param.errors);
}

INSTANTIATE_TEST_SUITE_P(
    Results, EmulatorClientAuthTest,
    ::testing::Values(
        ClientAuthCase{"Deny", "DENY", std::nullopt, util::eClientAuthDeny, {{eTunnelDenied, 31}}, {}},
        ClientAuthCase{"Retry", "RETRY", std::nullopt, util::eClientAuthRetry, {}, {{32, 0}}},
        ClientAuthCase{"Passive", "PASSIVE", std::nullopt, util::eServicePassive, {{ePassiveByLocation, 0}}, {}},
        ClientAuthCase{"Error", "ERROR", std::nullopt, util::eClientAuthError, {}, {{33, 0}}},
        ClientAuthCase{"InvalidState", "SUCCESS", eCANotHandled, util::eTunnelInvalidState, {}, {{28, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct SignOnCase {
    const char* name;
    std::vector<std::string> options;
    util::ApplicationError expected;  // eOK: connected
    bool denied;
    std::optional<uint32_t> event;
};

class EmulatorSignOnTest : public ::testing::TestWithParam<SignOnCase> {};

TEST_P(EmulatorSignOnTest, EachAnswerHasItsEffect) {
    if (!CanRunEmulator()) GTEST_SKIP() << "[needs package] python3-cryptography";
    const auto& param = GetParam();
    Emulator emulator(param.options);
    ASSERT_NE(emulator.Port(), 0);
    EmulatorHarness harness(emulator.Port());
    auto tunnel = harness.Connect();
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(tunnel->GetStatus(), MakeErrorCode(param.expected)) << tunnel->GetStatus().message();
    EXPECT_EQ(tunnel->IsConnected(), param.expected == util::eOK);
    EXPECT_EQ(tunnel->IsDenied(), param.denied);
    const auto events = harness.delegate->Events();
    if (param.event) {
        const auto payloads = harness.delegate->EventPayloads();
        const auto at = std::find(events.begin(), events.end(), *param.event);
        ASSERT_NE(at, events.end());
        EXPECT_EQ(payloads[static_cast<size_t>(at - events.begin())], std::string("alice") + '\0');
    }
    if (param.expected == util::eOK && !param.denied) {
        EXPECT_EQ(Count(events, eTunnelEventSignOnSuccess), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, EmulatorSignOnTest,
    ::testing::Values(
        SignOnCase{"Success", {"--uso-status", "SUCCESS", "--pieces", "4"}, util::eOK, false, std::nullopt},
        SignOnCase{"Failed", {"--uso-status", "FAILED"}, util::eTunnelClosed, false, eTunnelEventSignOnFailed},
        SignOnCase{"Retry", {"--uso-status", "RETRY"}, util::eTunnelClosed, false, std::nullopt},
        SignOnCase{"Deny", {"--uso-status", "DENY"}, util::eOK, true, eTunnelEventSignOnDeny},
        SignOnCase{"Error",
                   {"--uso-status", "ERROR", "--info", "directory down"},
                   util::eTunnelClosed,
                   false,
                   eTunnelEventSignOnError},
        SignOnCase{"Unrecognised",
                   {"--uso-raw", "<UserSignedOnResponse>maybe</UserSignedOnResponse>"},
                   util::eTunnelFailed,
                   false,
                   std::nullopt},
        // The XML status decides: a DENY whose reason mentions success does not connect the user.
        SignOnCase{"DenyWithSuccessInItsReason",
                   {"--uso-status", "DENY", "--info", "SUCCESS elsewhere"},
                   util::eOK,
                   true,
                   eTunnelEventSignOnDeny},
        // Not XML: the word search decides, SUCCESS first.
        SignOnCase{"NotXmlSearchesWords",
                   {"--uso-raw", "<UserSignedOnResponse><a>ERROR or success</UserSignedOnResponse>"},
                   util::eOK,
                   false,
                   std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EmulatorDataPathTest, ReplayedTruncatedTamperedAndTooOldPacketsAreDroppedAndCounted) {
    if (!CanRunEmulator()) GTEST_SKIP() << "[needs package] python3-cryptography";
    Emulator emulator({"--mischief", "--server-ping"});
    ASSERT_NE(emulator.Port(), 0);
    EmulatorHarness harness(emulator.Port());
    auto tunnel = harness.Connect();
    ASSERT_TRUE(tunnel);
    ASSERT_FALSE(tunnel->GetStatus()) << tunnel->GetStatus().message() << "\n" << emulator.Seen();
    // One echo only (a second would change the counts below). The reply is waited for, not a time: the
    // limit only bounds a lost one (a loaded machine's emulator has taken more than 5 s).
    ASSERT_TRUE(test::PingThroughTunnel(*tunnel, *harness.delegate, "10.8.0.1", 1, std::chrono::seconds(30)))
        << "the emulator " << (emulator.Saw("PING ", std::chrono::milliseconds(0)) ? "saw" : "never saw")
        << " the echo request\n"
        << emulator.Seen();
    // The reply and the two reordered later ones arrive; the keepalive is not delivered.
    int replies = 1;
    while (harness.delegate->WaitForPacket(std::chrono::seconds(2))) ++replies;
    EXPECT_EQ(replies, 3);
    EXPECT_EQ(tunnel->ReplayedPackets(), 2u);  // the replay and the packet that fell out of the window
    EXPECT_EQ(tunnel->DroppedPackets(), 4u);   // those two, the truncated and the tampered one
    EXPECT_EQ(Count(harness.delegate->Events(), eTunnelEventPingReceived), 1u);
    EXPECT_TRUE(tunnel->IsConnected());
}

TEST(EmulatorDataPathTest, PacketsOverTheMtuOrOfADeniedUserAreNotSentButASoftResetLetsThemThrough) {
    if (!CanRunEmulator()) GTEST_SKIP() << "[needs package] python3-cryptography";
    Emulator emulator({});
    ASSERT_NE(emulator.Port(), 0);
    EmulatorHarness harness(emulator.Port());
    auto tunnel = harness.Connect();
    ASSERT_TRUE(tunnel);
    ASSERT_FALSE(tunnel->GetStatus()) << tunnel->GetStatus().message();
    ASSERT_GT(tunnel->GetTunMtu(), 0);
    const uint32_t mtu = tunnel->GetTunMtu();
    std::vector<uint8_t> bytes(mtu + 1, 0);
    bytes[0] = 0x45;
    EXPECT_FALSE(tunnel->SendPacket(util::AutoBuffer(bytes.data(), mtu + 1)));
    EXPECT_EQ(tunnel->DroppedPackets(), 1u);
    EXPECT_TRUE(tunnel->SendPacket(util::AutoBuffer(bytes.data(), mtu)));
    // During a renegotiation the current keys still carry the data.
    tunnel->SetSoftResetInProgressForTest(true);
    EXPECT_TRUE(tunnel->SendPacket(test::IcmpEcho("10.8.0.2", "10.8.0.1", 1)));
    tunnel->SetSoftResetInProgressForTest(false);
    tunnel->SetDeniedForTest(true);
    EXPECT_FALSE(tunnel->SendPacket(test::IcmpEcho("10.8.0.2", "10.8.0.1", 2)));
    tunnel->SetDeniedForTest(false);
    EXPECT_TRUE(test::PingThroughTunnel(*tunnel, *harness.delegate, "10.8.0.1"));
}

// The hooks of the send and receive paths as the service attaches them; they record what they saw.
class RecordingHooks final : public TunnelPacketHooks {
public:
    bool CheckForSaml(const util::AutoBuffer&) override { return Add("saml"), allowSaml.load(); }
    void CheckForSpeedtest(const util::AutoBuffer&) override { Add("speedtest"); }
    bool IsMarkIpAddress(const util::AutoBuffer&) override { return Add("mark?"), mark.load(); }
    bool OnInboundPacket(util::AutoBuffer&) override { return Add("inbound"), takeInbound.load(); }
    void CapturePacket(const util::AutoBuffer&) override { Add("capture"); }
    std::vector<std::string> Calls() {
        std::lock_guard lock(m_lock);
        return m_calls;
    }
    void Clear() {
        std::lock_guard lock(m_lock);
        m_calls.clear();
    }
    std::atomic<bool> allowSaml{true}, mark{false}, takeInbound{false};

private:
    void Add(const char* call) {
        std::lock_guard lock(m_lock);
        m_calls.emplace_back(call);
    }
    std::mutex m_lock;
    std::vector<std::string> m_calls;
};

// A UDP packet of 8 payload bytes (IPv4 header checksum set).
util::AutoBuffer UdpTo(uint16_t port) {
    std::vector<uint8_t> p(20 + 8 + 8, 0);
    p[0] = 0x45;
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = 17;
    ::inet_pton(AF_INET, "10.8.0.2", &p[12]);
    ::inet_pton(AF_INET, "10.8.0.1", &p[16]);
    const uint16_t sum = test::InternetChecksum(p.data(), 20);
    p[10] = static_cast<uint8_t>(sum >> 8);
    p[11] = static_cast<uint8_t>(sum);
    p[20] = 0x30;
    p[21] = 0x39;
    p[22] = static_cast<uint8_t>(port >> 8);
    p[23] = static_cast<uint8_t>(port);
    p[25] = 16;
    return util::AutoBuffer(p.data(), static_cast<uint32_t>(p.size()));
}

TEST(EmulatorDataPathTest, PacketHooksGateMarkAndSeeEveryPacketInTheirOrder) {
    if (!CanRunEmulator()) GTEST_SKIP() << "[needs package] python3-cryptography";
    Emulator emulator({});
    ASSERT_NE(emulator.Port(), 0);
    EmulatorHarness harness(emulator.Port());
    auto tunnel = harness.Connect();
    ASSERT_TRUE(tunnel);
    ASSERT_FALSE(tunnel->GetStatus()) << tunnel->GetStatus().message();
    auto hooks = std::make_shared<RecordingHooks>();
    tunnel->SetPacketHooks(hooks);

    // The SAML gate comes first and drops the packet before anything else looks at it.
    hooks->allowSaml = false;
    EXPECT_FALSE(tunnel->SendPacket(test::IcmpEcho("10.8.0.2", "10.8.0.1", 1)));
    EXPECT_EQ(hooks->Calls(), std::vector<std::string>{"saml"});
    // Allowed: the speed-test check, then the mark test, then the capture copy of the packet as it
    // goes out; the echo's answer reaches the capture, then the inbound hook.
    hooks->allowSaml = true;
    hooks->Clear();
    EXPECT_TRUE(test::PingThroughTunnel(*tunnel, *harness.delegate, "10.8.0.1")) << emulator.Seen();
    EXPECT_EQ(hooks->Calls(),
              (std::vector<std::string>{"saml", "speedtest", "mark?", "capture", "capture", "inbound"}));
    // A packet the inbound hook takes is not delivered.
    hooks->takeInbound = true;
    tunnel->SendPacket(test::IcmpEcho(tunnel->GetTunnelAddress(), "10.8.0.1", 7));
    EXPECT_FALSE(harness.delegate->WaitForPacket(std::chrono::seconds(2)));
    hooks->takeInbound = false;

    // The mark on a user's tunnel: the top bit of byte 6 and the header checksum, nothing else.
    util::AutoBuffer packet = UdpTo(443);
    const util::AutoBuffer before(packet.Data(), packet.Size(), true);
    ASSERT_TRUE(tunnel->SetMarkIpAddressBit(packet));
    EXPECT_EQ(packet.Data()[6], before.Data()[6] | 0x80);
    EXPECT_EQ(test::InternetChecksum(packet.Data(), 20), 0);
    for (uint32_t i = 0; i < packet.Size(); ++i) {
        if (i != 6 && i != 10 && i != 11) {
            EXPECT_EQ(packet.Data()[i], before.Data()[i]) << i;
        }
    }
    tunnel.reset();

    // The system tunnel marks DNS only, and only with "allowSystemDNSToZTNA".
    harness.user = std::make_shared<util::UserInfo>(0, "", "non-interactive-user", "root", false);
    auto system = harness.Connect();
    ASSERT_TRUE(system);
    ASSERT_FALSE(system->GetStatus()) << system->GetStatus().message();
    util::AutoBuffer https = UdpTo(443);
    EXPECT_FALSE(system->SetMarkIpAddressBit(https));
    util::AutoBuffer dns = UdpTo(53);
    EXPECT_FALSE(system->SetMarkIpAddressBit(dns));
    harness.settings->Set("allowSystemDNSToZTNA", "true");
    EXPECT_TRUE(system->SetMarkIpAddressBit(dns));
    EXPECT_EQ(dns.Data()[6] & 0x80, 0x80);
}

// The messages of full-size datagrams the emulator noted with --bursts: the datagrams each
// carried and its arrival (kernel time, ns). Short ones (a keepalive) are left out.
std::vector<std::pair<unsigned, long long>> FullBursts(const std::string& seen) {
    std::vector<std::pair<unsigned, long long>> bursts;
    std::istringstream lines(seen);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("BURST ");
        if (at == std::string::npos) continue;
        std::istringstream fields(line.substr(at + 6));
        unsigned datagrams = 0;
        long long stamp = 0;
        std::size_t size = 0;
        if (fields >> datagrams >> stamp >> size && size >= 1000) bursts.emplace_back(datagrams, stamp);
    }
    return bursts;
}

TEST(EmulatorDataPathTest, ABatchOfFullDatagramsLeavesInPacedBurstsOfBoundedSize) {
    // A device read of one offloaded segment hands the tunnel some 45 full packets at once; the
    // datapod's kernel sees them arrive in messages of at most SendPacer::kBurst datagrams, spread
    // in time, not as the whole batch in a few messages of up to 32 at once: at any upload rate,
    // whatever rate the settings count as fast (by default 250 Mbit/s, which this upload is far
    // below).
    if (!CanRunEmulator()) GTEST_SKIP() << "[needs package] python3-cryptography";
    for (const char* fastAbove : {"", "0", "1000"}) {
        SCOPED_TRACE(std::string("udpPaceAboveMbps ") + (*fastAbove != 0 ? fastAbove : "unset"));
        Emulator emulator({"--bursts"});
        ASSERT_NE(emulator.Port(), 0);
        EmulatorHarness harness(emulator.Port());
        if (*fastAbove != 0) harness.settings->Set("udpPaceAboveMbps", fastAbove);
        auto tunnel = harness.Connect();
        ASSERT_TRUE(tunnel);
        ASSERT_FALSE(tunnel->GetStatus()) << tunnel->GetStatus().message() << "\n" << emulator.Seen();
        constexpr unsigned kCount = 75;
        const uint32_t size = std::min<uint32_t>(1400, tunnel->GetTunMtu());
        ASSERT_GE(size, 1000u);
        std::vector<uint8_t> bytes(size, 0);
        bytes[0] = 0x45;
        bytes[2] = static_cast<uint8_t>(size >> 8);
        bytes[3] = static_cast<uint8_t>(size);
        {
            util::BatchScope batch;
            for (unsigned i = 0; i < kCount; ++i) ASSERT_TRUE(tunnel->SendPacket(util::AutoBuffer(bytes.data(), size)));
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        unsigned arrived = 0;
        std::vector<std::pair<unsigned, long long>> bursts;
        while (arrived < kCount && std::chrono::steady_clock::now() < deadline) {
            (void)emulator.Saw("BURST-NOT-PRINTED", std::chrono::milliseconds(100));
            bursts = FullBursts(emulator.Seen());
            arrived = 0;
            for (const auto& burst : bursts) arrived += burst.first;
        }
        ASSERT_EQ(arrived, kCount) << emulator.Seen();
        unsigned largest = 0;
        for (const auto& burst : bursts) largest = std::max(largest, burst.first);
        EXPECT_LE(largest, SendPacer::kBurst) << emulator.Seen();
        // In the pacer's first window (at its starting rate) at most the bucket and a window's
        // worth go: the batch is larger, so its last message leaves a window or more after its
        // first.
        const double firstWindow = static_cast<double>(SendPacer::kBucketBytes) +
                                   SendPacer::kFloorRate * std::chrono::duration<double>(SendPacer::kWindow).count();
        ASSERT_GT(static_cast<double>(kCount) * size, firstWindow);
        const auto spread = std::chrono::nanoseconds(bursts.back().second - bursts.front().second);
        EXPECT_GE(spread, SendPacer::kWindow) << emulator.Seen();
        EXPECT_EQ(tunnel->DroppedPackets(), 0u);
    }
}

// The statistics' samples of one tunnel and direction as they reach the statistics component.
class TrafficRecorder {
public:
    struct Sums {
        uint64_t bytes = 0;
        uint64_t packets = 0;
        bool operator==(const Sums&) const = default;
        friend std::ostream& operator<<(std::ostream& out, const Sums& sums) {
            return out << sums.packets << " packets, " << sums.bytes << " bytes";
        }
    };
    template <typename Time>
    void operator()(const Time&, const RTStatsComponent::TunPacketStats& sample) {
        std::lock_guard lock(m_mutex);
        Sums& sums = m_sums[{sample.tunnelId, sample.direction}];
        sums.bytes += sample.size;
        sums.packets += sample.packets;
    }
    Sums Of(uint32_t tunnelId, int32_t direction) {
        std::lock_guard lock(m_mutex);
        return m_sums[{static_cast<int32_t>(tunnelId), direction}];
    }
    // The tunnel's release, with what was counted sent for it by then.
    template <typename Time>
    void operator()(const Time&, const RTStatsComponent::TunnelReleasedStats& record) {
        std::lock_guard lock(m_mutex);
        m_atRelease.emplace(record.tunnelId, m_sums[{static_cast<int32_t>(record.tunnelId), 1}]);
    }
    std::optional<Sums> SentAtRelease(uint32_t tunnelId) {
        std::lock_guard lock(m_mutex);
        const auto found = m_atRelease.find(tunnelId);
        return found != m_atRelease.end() ? std::optional<Sums>(found->second) : std::nullopt;
    }

private:
    std::mutex m_mutex;
    std::map<std::pair<int32_t, int32_t>, Sums> m_sums;
    std::map<uint32_t, Sums> m_atRelease;
};

TEST(EmulatorDataPathTest, TheStatisticsCountEveryPacketOfABatchBothWays) {
    // A thread handling a batch counts its packets in one sample per direction: a batch larger
    // than the statistics ring (1,024 samples) loses none of them, and what the replies brought in
    // is counted as it reached the delegate.
    if (!CanRunEmulator()) GTEST_SKIP() << "[needs package] python3-cryptography";
    auto recorder = std::make_shared<TrafficRecorder>();
    const auto collector = util::MakeStatsCollector<RTStatsComponent::TunPacketStats>(recorder);
    Emulator emulator({});
    ASSERT_NE(emulator.Port(), 0);
    EmulatorHarness harness(emulator.Port());
    auto tunnel = harness.Connect();
    ASSERT_TRUE(tunnel);
    ASSERT_FALSE(tunnel->GetStatus()) << tunnel->GetStatus().message() << "\n" << emulator.Seen();
    ASSERT_TRUE(tunnel->GetStatsQueue());
    constexpr uint64_t kCount = 3 * PacketStatsQueue::kCapacity;
    TrafficRecorder::Sums sent;
    {
        util::BatchScope batch;
        for (uint64_t i = 0; i < kCount; ++i) {
            const auto packet = test::IcmpEcho(tunnel->GetTunnelAddress(), "10.8.0.1", static_cast<uint16_t>(i + 1));
            ASSERT_TRUE(tunnel->SendPacket(packet));
            sent.bytes += packet.Size();
            ++sent.packets;
        }
    }
    const uint32_t id = tunnel->GetTunnelId();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (recorder->Of(id, 1) != sent && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(recorder->Of(id, 1), sent) << "every packet of the batch is counted once";
    // The replies: what reached the delegate is what the statistics counted coming in. Replies are
    // taken until none has come for a second and the counts agree (a slow machine may pause
    // between replies; one taken after the comparison would be counted but not compared).
    TrafficRecorder::Sums received;
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto lastReply = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        if (const auto packet = harness.delegate->WaitForPacket(std::chrono::milliseconds(100))) {
            received.bytes += packet->size();
            ++received.packets;
            lastReply = std::chrono::steady_clock::now();
            continue;
        }
        if (received.packets > 0 && std::chrono::steady_clock::now() - lastReply >= std::chrono::seconds(1) &&
            recorder->Of(id, 0) == received)
            break;
    }
    ASSERT_GT(received.packets, 0u) << emulator.Seen();
    EXPECT_EQ(recorder->Of(id, 0), received);
}

TEST(EmulatorDataPathTest, ATunnelsReleaseReachesTheStatisticsAfterEverySampleItQueued) {
    // Released right after a batch: the samples still in the statistics queue are counted before
    // the statistics let go of the tunnel's row, not after (when they would count for no row).
    if (!CanRunEmulator()) GTEST_SKIP() << "[needs package] python3-cryptography";
    auto recorder = std::make_shared<TrafficRecorder>();
    const auto packets = util::MakeStatsCollector<RTStatsComponent::TunPacketStats>(recorder);
    const auto releases = util::MakeStatsCollector<RTStatsComponent::TunnelReleasedStats>(recorder);
    Emulator emulator({});
    ASSERT_NE(emulator.Port(), 0);
    EmulatorHarness harness(emulator.Port());
    auto tunnel = harness.Connect();
    ASSERT_TRUE(tunnel);
    ASSERT_FALSE(tunnel->GetStatus()) << tunnel->GetStatus().message() << "\n" << emulator.Seen();
    TrafficRecorder::Sums sent;
    {
        util::BatchScope batch;
        for (uint16_t i = 0; i < 200; ++i) {
            const auto packet = test::IcmpEcho(tunnel->GetTunnelAddress(), "10.8.0.1", static_cast<uint16_t>(i + 1));
            ASSERT_TRUE(tunnel->SendPacket(packet));
            sent.bytes += packet.Size();
            ++sent.packets;
        }
    }
    const uint32_t id = tunnel->GetTunnelId();
    tunnel.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!recorder->SentAtRelease(id) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(recorder->SentAtRelease(id)) << "the tunnel was released";
    // (and the exit message that tells the datapod the client is gone, sent before the release)
    sent.bytes += 17;
    ++sent.packets;
    EXPECT_EQ(*recorder->SentAtRelease(id), sent);
}

TEST(EmulatorDataPathTest, ASilentServerIsDeclaredDeadAfterPingRestart) {
    if (!CanRunEmulator()) GTEST_SKIP() << "[needs package] python3-cryptography";
    Emulator emulator({"--silent", "--ping", "1", "--ping-restart", "3"});
    ASSERT_NE(emulator.Port(), 0);
    test::TempDir logs;
    logging::DiagnosticLogUS::Initialize(logs.Path().string(), "veyr-agent-log");
    struct LogShutdown {
        ~LogShutdown() { logging::DiagnosticLogUS::Shutdown(); }
    } logShutdown;
    EmulatorHarness harness(emulator.Port());
    auto tunnel = harness.Connect();
    ASSERT_TRUE(tunnel);
    ASSERT_FALSE(tunnel->GetStatus()) << tunnel->GetStatus().message();
    std::mutex eventsMutex;
    std::vector<std::string> events;
    tunnel->SetDisconnectEventPoster([&](const std::string& info, const std::string& uiUser,
                                         const std::string& disconnectReason, const std::string& disableReason,
                                         bool immediately) {
        std::lock_guard lock(eventsMutex);
        events.push_back(info + "|" + uiUser + "|" + disconnectReason + "|" + disableReason + "|" +
                         (immediately ? "now" : "later"));
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!tunnel->GetStatus() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(tunnel->GetStatus(), MakeErrorCode(util::eTimeout));
    EXPECT_GE(tunnel->PingsSent(), 1u);
    {
        std::lock_guard lock(harness.manager->m_lock);
        ASSERT_FALSE(harness.manager->errors.empty());
        EXPECT_EQ(harness.manager->errors.front(), std::make_pair(static_cast<int>(util::eTimeout), 1));
    }
    // The disconnect event and the diagnostic line of a dead peer.
    {
        std::lock_guard lock(eventsMutex);
        EXPECT_EQ(events, (std::vector<std::string>{"Dead peer (Last seen 3 seconds ago)||Dead peer||later"}));
    }
    const std::string expected = "Server has not sent a packet to " + tunnel->GetTunnelName() + " for 3 secs";
    std::string log;
    const auto logDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (log.find(expected) == std::string::npos && std::chrono::steady_clock::now() < logDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log.clear();
        for (const auto& entry : std::filesystem::directory_iterator(logs.Path())) {
            std::ifstream in(entry.path());
            log.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    EXPECT_NE(log.find("Closing dead tunnel."), std::string::npos) << log;
}

TEST(EmulatorCertificateTest, OnlyRootOwnedPreferencesTurnTheCertificateCheckOff) {
    if (!CanRunEmulator()) GTEST_SKIP() << "[needs package] python3-cryptography";
    Emulator emulator({});
    ASSERT_NE(emulator.Port(), 0);
    {
        EmulatorHarness harness(emulator.Port());
        harness.context.tls.caFile = DatapodPki() / "rogue.pem";
        harness.settings->Set("skipVeyrCertValidation", "true");  // from the cloud or a user: ignored
        auto tunnel = harness.Connect();
        ASSERT_TRUE(tunnel);
        EXPECT_EQ(tunnel->GetStatus(), MakeErrorCode(util::eInvalidServerCertificate));
    }
    {
        EmulatorHarness harness(emulator.Port());
        harness.context.tls.caFile = DatapodPki() / "rogue.pem";
        harness.settings->SetRootSkipCertValidation(true);
        test::TraceCapture trace;
        auto tunnel = harness.Connect();
        ASSERT_TRUE(tunnel);
        EXPECT_FALSE(tunnel->GetStatus()) << tunnel->GetStatus().message();
        // Every connect without the check says so.
        EXPECT_EQ(trace.Count("skipVeyrCertValidation is set"), 1u);
    }
}

// With the checks off by the root-owned preference a datapod whose certificate does not verify is
// still reached (a real handshake against a certificate of another CA), but gets no token; one
// that verifies gets both.
TEST(EmulatorCertificateTest, TokensAreWithheldFromADatapodWhoseCertificateDidNotVerify) {
    if (!CanRunEmulator()) GTEST_SKIP() << "[needs package] python3-cryptography";
    for (const bool verifies : {false, true}) {
        SCOPED_TRACE(verifies ? "verified" : "not verified");
        Emulator emulator({});
        ASSERT_NE(emulator.Port(), 0);
        EmulatorHarness harness(emulator.Port());
        if (!verifies) harness.context.tls.caFile = DatapodPki() / "rogue.pem";
        harness.settings->SetRootSkipCertValidation(true);
        test::TraceCapture trace;
        auto tunnel = harness.Connect();
        ASSERT_TRUE(tunnel);
        EXPECT_FALSE(tunnel->GetStatus()) << tunnel->GetStatus().message();
        ASSERT_TRUE(emulator.Saw("CLIENT-AUTH")) << emulator.Seen();
        EXPECT_TRUE(emulator.Saw("<client-ip>127.0.0.1</client-ip>", std::chrono::milliseconds(0)));
        EXPECT_EQ(emulator.Seen().find("secret-bearer-token") != std::string::npos, verifies) << emulator.Seen();
        EXPECT_EQ(emulator.Seen().find("secret-session-token") != std::string::npos, verifies);
        EXPECT_EQ(emulator.Seen().find("bearer-token") != std::string::npos, verifies);
        EXPECT_EQ(trace.Count("the client authentication goes without tokens"), verifies ? 0u : 1u);
    }
}

// The emulator carries a stock OpenVPN 2.6 client to its push reply and answers a ping sent
// through the client's data channel, so it speaks the protocol as OpenVPN does.
TEST(EmulatorStockClientTest, CarriesAStockClientToPushReplyAndAPing) {
    if (!test::CanRunStockServer() || !CanRunEmulator()) GTEST_SKIP() << "[needs root] (with openvpn and python3)";
    const std::string dir = DatapodPki().Path().string();
    const std::string ns = "vte" + std::to_string(::getpid() % 100000);
    const int octet = 10 + static_cast<int>((::getpid() * 13) % 240);
    const std::string host = "172.29." + std::to_string(octet) + ".1";
    const std::string client = "172.29." + std::to_string(octet) + ".2";
    struct Cleanup {
        std::string ns, dir;
        ~Cleanup() {
            test::RunCommand("[ -s " + dir + "/" + ns + ".pid ] && kill $(cat " + dir + "/" + ns +
                             ".pid); ip link del h" + ns + " 2>/dev/null; ip netns del " + ns + " 2>/dev/null");
        }
    } cleanup{ns, dir};
    ASSERT_EQ(
        test::RunCommand("set -e; ip netns add " + ns + "; ip link add h" + ns + " type veth peer name p" + ns +
                         "; ip link set p" + ns + " netns " + ns + "; ip addr add " + host + "/24 dev h" + ns +
                         "; ip link set h" + ns + " up; ip netns exec " + ns + " ip addr add " + client + "/24 dev p" +
                         ns + "; ip netns exec " + ns + " ip link set p" + ns + " up; ip netns exec " + ns +
                         " ip link set lo up; printf 'tamrivex\\ntamrivex\\n' > " + dir + "/" + ns + ".up")
            .exitCode,
        0);
    Emulator emulator({}, host);
    ASSERT_NE(emulator.Port(), 0);
    const auto started = test::RunCommand(
        "ip netns exec " + ns + " openvpn --client --dev tun --proto udp --remote " + host + " " +
        std::to_string(emulator.Port()) + " --nobind --ca " + dir + "/ca.pem --auth-user-pass " + dir + "/" + ns +
        ".up --data-ciphers AES-128-CBC --data-ciphers-fallback AES-128-CBC --auth SHA1 --disable-dco --verb 4 --log " +
        dir + "/" + ns + ".client.log --writepid " + dir + "/" + ns + ".pid --daemon");
    ASSERT_EQ(started.exitCode, 0);
    EXPECT_TRUE(emulator.Saw("PUSH_REQUEST answered", std::chrono::seconds(15))) << emulator.Seen();
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i) {
        ready = test::ReadFile(dir + "/" + ns + ".client.log").find("Initialization Sequence Completed") !=
                std::string::npos;
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(ready) << test::ReadFile(dir + "/" + ns + ".client.log");
    const std::string log = test::ReadFile(dir + "/" + ns + ".client.log");
    EXPECT_NE(log.find("PUSH: Received control message: 'PUSH_REPLY"), std::string::npos);
    EXPECT_EQ(test::RunCommand("ip netns exec " + ns + " /usr/bin/python3 " + std::string(VEYRA_SOURCE_DIR) +
                               "/tests/veyra_us/openvpn-comm/icmp_ping.py 10.8.0.1 5")
                  .exitCode,
              0)
        << emulator.Seen();
    EXPECT_TRUE(emulator.Saw("PING 10.8.0.2"));
}

}  // namespace
}  // namespace veyra::openvpn
