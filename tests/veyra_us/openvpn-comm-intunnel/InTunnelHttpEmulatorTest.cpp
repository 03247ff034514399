// In-tunnel requests on sockets bound to an interface (SO_BINDTODEVICE), reaching the cloud
// emulator's pod-host services on 127.0.0.1.
#include <gtest/gtest.h>

#include "EmulatorHttp.h"
#include "ServicesFixture.h"
#include "netbind/InterfaceBinder.h"
#include "tests/fixtures/CloudEmulator.h"
#include "util/httpclient_us/TunnelClientTransport.h"
#include "veyra_us/openvpn-comm/in-tunnel/ClientContextMonitor.h"
#include "veyra_us/openvpn-comm/in-tunnel/ServiceHttpClients.h"

namespace veyra::openvpn::test {
namespace {

// Runs the real services against an emulator in the same process. Tests change settings, routes or
// the interface name first and then call MakeReal, so the services are created with those values
// in place.
struct InTunnelHttpEmulatorTest : ::testing::Test, ServicesFixture {
    veyra::test::TempDir dir;
    veyra::test::CloudEmulator emulator{dir, veyra::test::CloudEmulator::PlainHttp{}};

    InTunnelHttpEmulatorTest() {
        platform::SetTunnelInterfaceName("lo");
        interceptor->SetDomain("pod.test", {"127.0.0.1"});
        // Both hosts resolve to the same emulator, which tells the requests apart by their path.
        interceptor->SetDomain("cid.test", {"127.0.0.1"});
        settings->Set(kPodHostSetting, "pod.test");
        settings->Set(kClientIdHostSetting, "cid.test");
        settings->Set("debugTunnelRequests", "true");
    }
    // The interface name is global to the process and would otherwise carry over into the next
    // test.
    ~InTunnelHttpEmulatorTest() override { platform::SetTunnelInterfaceName(""); }

    // Takes the fixture's usual ports and replaces only the HTTP client, with a real one bound to
    // the tunnel interface whose port is redirected to the emulator.
    std::shared_ptr<InTunnelServices> MakeReal() {
        InTunnelPorts ports = Ports();
        ports.http =
            std::make_shared<EmulatorPort>(MakeServiceHttp(interceptor, facts.tunnelId, nullptr), emulator.Port());
        auto services = InTunnelServices::Create(facts, user, ports);
        services->SetAnswerWaitForTest(std::chrono::milliseconds(20000));  // loaded CI machines
        return services;
    }
};

TEST_F(InTunnelHttpEmulatorTest, PodDetailsThroughTheBoundSocket) {
    auto services = MakeReal();
    const auto result = services->RetrievePodStats();
    // The result is an error code, so false means success. The emulator's log is printed on
    // failure to show whether the request arrived.
    ASSERT_FALSE(result) << result.message() << " " << veyra::test::ReadFileText(dir / "requests.jsonl");
    EXPECT_EQ(services->GetRegion(), "emu-region1");
    const auto requests = emulator.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].at("path").as_string(), "/api/v1/");
    EXPECT_EQ(requests[0].at("query").as_string(), "");  // the key is not in the URL
    const auto& headers = requests[0].at("headers").as_object();
    EXPECT_EQ(headers.at("X-Veyr-Pod-Key").as_string(), kDefaultPodApiKey);
    // The emulator's port shows up here because it is swapped in below the services, before the
    // client builds the header.
    EXPECT_EQ(headers.at("Host").as_string(), "pod.test:" + std::to_string(emulator.Port()));
    ASSERT_EQ(reporter->RecordsOf<RTStatsComponent::PodStats>().size(), 0u);
    EXPECT_EQ(reporter->EventsOf<ConnectionEvent>().back().podDetails, "emu-pod-3");
}

TEST_F(InTunnelHttpEmulatorTest, AnInterfaceThatDoesNotExistSendsNothing) {
    // Replaces the loopback name set by the constructor. A socket cannot be bound to a device that
    // does not exist, so the request must fail and not fall back to an unbound one.
    platform::SetTunnelInterfaceName("veyrintunnel0");
    auto services = MakeReal();
    EXPECT_TRUE(services->RetrievePodStats());
    EXPECT_TRUE(emulator.Requests().empty());
}

TEST_F(InTunnelHttpEmulatorTest, SamlRedirectFromThePodHost) {
    settings->Set("samlAuth", "true");
    emulator.SetRoute("/api/v1/check_auth", {veyra::test::TextAnswer(302, "")});
    auto services = MakeReal();
    services->DoCheckAuthRequest();
    EXPECT_FALSE(services->IsSamlAuthSatisfied());
    // The address carries no emulator port: the services build it themselves, above the layer that
    // swaps the port.
    EXPECT_EQ(interceptor->Lines().back(), "AuthRequired http://pod.test/api/v1/check_auth alice");
}

TEST_F(InTunnelHttpEmulatorTest, ClientContextDecodedByTheServiceAndWhoamiApplied) {
    auto services = MakeReal();
    std::string header;
    ASSERT_TRUE(services->GetClientInfoJSON(header));
    // The monitor sends the header made by the services, and the answer comes back through the
    // same objects: the token lands in the user, the name and groups in the services.
    auto monitor = ClientContextMonitor::Create(facts.tunnelId, services, header);
    EXPECT_FALSE(monitor->RunOnce());
    EXPECT_EQ(user->GetSessionToken(), "emu-session-token");
    EXPECT_EQ(services->GetServiceUserName(), "alice");
    EXPECT_EQ(services->GetGroupsOfInterest(), (std::vector<std::string>{"Engineering", "Staff"}));
    const auto requests = emulator.Requests();
    ASSERT_FALSE(requests.empty());
    // The emulator logs the context as it decoded it, so these checks cover the encoding as well
    // as the values.
    const auto& context = requests.back().at("clientContext").as_object();
    std::vector<std::string> keys;
    for (const auto& member : context) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"tenant-id", "user-id", "client-ip", "device-id", "device-name",
                                              "device-type", "agent-type", "os", "client-sw"}));
    EXPECT_EQ(context.at("tenant-id").as_string(), "4294967295");
    EXPECT_EQ(context.at("user-id").as_string(), "alice");
    EXPECT_EQ(context.at("device-type").as_string(), "PC");
}

TEST_F(InTunnelHttpEmulatorTest, TelemetryPost) {
    settings->Set("eventReceiver", "pod.test");
    auto services = MakeReal();
    // Starts as true so that the check below proves the call clears it.
    bool timedOut = true;
    EXPECT_TRUE(services->TryToPostReportableEvents(R"([{"event":"x"}])", timedOut));
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(emulator.Requests().back().at("body").as_string(), R"([{"event":"x"}])");
}

// A service that takes its time still answers: the request lives until its answer, not only as long
// as the call that started it.
TEST_F(InTunnelHttpEmulatorTest, ASlowAnswerArrivesAndOneStalledServiceHoldsNoOtherBack) {
    settings->Set("eventReceiver", "pod.test");
    // Slow, but well within the 20 seconds MakeReal allows.
    emulator.SetRoute("/api/v1/telemetry/", {boost::json::object{{"status", 200}, {"body", ""}, {"delay", 1.5}}});
    auto services = MakeReal();
    EXPECT_EQ(services->PostReportableEvents("{}"), EventPostResult::accepted);
    // A receiver that never answers: the caller gives up, and the pod details still come at once.
    emulator.SetRoute("/api/v1/telemetry/", {boost::json::object{{"hang", true}}});
    // Shortened so that giving up on the hanging receiver takes half a second and not 20.
    services->SetAnswerWaitForTest(std::chrono::milliseconds(500));
    EXPECT_EQ(services->PostReportableEvents("{}"), EventPostResult::timedOut);
    // Restored before the next request, which would otherwise have only 500 ms on a loaded
    // machine.
    services->SetAnswerWaitForTest(std::chrono::milliseconds(20000));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(services->RetrievePodStats());
    // Had the pod request queued behind the one still hanging, it could not finish within this
    // limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace veyra::openvpn::test
