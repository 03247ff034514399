// The connection manager's adapters onto the service's components: the lookup client over a real
// TolkComm on a real configuration coordinator (temporary data directory), the identity cache, the
// orchestrator as the tunnels call it, the session documents and the console-user subscription.

#include <gtest/gtest.h>

#include <sstream>

#include "config/ConfigTestFixture.h"
#include "support/TunnelThreadsAtEnd.h"
#include "util/buffer_us/AutoBuffer.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/userinfo_us/UserInfo.h"
#include "veyra_us/component-wiring/ConnectionManagerWiring.h"
#include "veyra_us/component-wiring/CoordinatorConfigAccess.h"
#include "veyra_us/component-wiring/CoordinatorTolkConfig.h"
#include "veyra_us/component-wiring/ServiceForcedUpdater.h"
#include "veyra_us/connection-manager/VeyrConnectionManagerDelegate.h"
#include "veyra_us/identity-cache_dsk/IdentityCacheImpl_dsk.h"
#include "veyra_us/openvpn-comm/TunnelInterfaces.h"
#include "veyra_us/openvpn-comm/in-tunnel/ClientContextDocument.h"
#include "veyra_us/tolk-comm/TolkComm.h"

namespace veyra::wiring {
namespace {

// Exercises the thin adapters between the connection manager and the components around it, in both
// directions: calls going down to the lookup client, the identity cache and the updater, and
// tunnel events coming up to the orchestrator. The lookup and identity adapters take their
// component from a getter, the tunnel delegate from a raw pointer, so a test can hand in a real
// object, a recorder or nothing. The coordinator is built after the base fixture's set-up and
// released before its tear-down, because it works on the data directory that the base provides.
class ConnectionManagerWiringTest : public config::test::ConfigTestBase {
protected:
    void SetUp() override {
        ConfigTestBase::SetUp();
        m_coordinator = std::make_shared<config::ConfigCoordinator>();
    }
    void TearDown() override {
        m_coordinator.reset();
        ConfigTestBase::TearDown();
    }
    // A lookup client on the coordinator; it is never started, so it asks nobody.
    std::shared_ptr<TolkComm> MakeTolk() {
        TolkCommEnvironment environment;
        environment.config = std::make_shared<CoordinatorTolkConfig>(FixedCoordinator(m_coordinator));
        environment.dataDirectory = m_dataDir;
        // Differs from the host that the preference test sets, so reading "tolk.lab.test" there
        // proves that the preference won over this default.
        environment.defaultTolkHost = "tolk.built-in.test";
        return TolkComm::Create(std::move(environment));
    }
    std::shared_ptr<config::ConfigCoordinator> m_coordinator;
};

TEST_F(ConnectionManagerWiringTest, LookupAdapterPassesTheLookupClientsStateThrough) {
    // "tolkhost" counts only while tamper protection is off for good.
    config::ConfigCoordinator::InitializeConfigStoreWith(4711, true);
    // Replaces the coordinator from SetUp, which was created before the store was initialized
    // anew. MakeTolk hands on whatever m_coordinator holds when it is called, so this has to come
    // first.
    m_coordinator = std::make_shared<config::ConfigCoordinator>();
    SetPreference("tolkhost", "tolk.lab.test");
    const auto tolk = MakeTolk();
    const auto lookup = CreateTolkConnectionLookup([tolk] { return tolk; });
    EXPECT_EQ(lookup->GetTolkHost(), "tolk.lab.test");

    lookup->SetTolkState(2, "DPOverride is empty");
    std::vector<NotifierMessage> messages;
    lookup->GetTolkStates(messages);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, 2);
    EXPECT_EQ(messages[0].text, "DPOverride is empty");
    lookup->ClearTolkStates();
    // Emptied by hand, so that the check below does not depend on whether GetTolkStates appends to
    // the vector or overwrites it.
    messages.clear();
    lookup->GetTolkStates(messages);
    EXPECT_TRUE(messages.empty());

    lookup->ResetConnectList();
    // A real client without a list answers eTolkResultFailed, while an adapter without a client
    // answers eTolkResultNone (see the next test); the two cases stay distinct for the caller.
    EXPECT_EQ(lookup->GetTolkResult(), eTolkResultFailed);
    std::vector<config::DatapodConnectionListItem> list;
    lookup->GetConnectList(list);
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(lookup->GetProxyUsed());
    lookup->ResetProxyUsed();
    EXPECT_FALSE(lookup->GetProxyUsed());
    // A default time_point is the clock's epoch, which here means that no waiting period is set.
    EXPECT_EQ(lookup->GetDisabledUntil(), std::chrono::system_clock::time_point());
}

TEST_F(ConnectionManagerWiringTest, AdaptersWithoutTheirComponentAnswerNothing) {
    // The getter itself is valid but yields a null pointer, so each call below has to cope with a
    // missing component and return a neutral value.
    const auto lookup = CreateTolkConnectionLookup([] { return std::shared_ptr<TolkComm>(); });
    EXPECT_EQ(lookup->GetTolkHost(), "");
    EXPECT_EQ(lookup->GetTolkResult(), eTolkResultNone);
    EXPECT_FALSE(lookup->GetLastError());
    EXPECT_FALSE(lookup->HandleConsoleUserNotification(util::ConsoleUserInfo{}));
    std::vector<NotifierMessage> messages;
    lookup->AddTolkResultMessage(messages);
    EXPECT_TRUE(messages.empty());

    const auto identity = CreateCacheConnectionIdentity([] { return std::shared_ptr<IdentityCacheImpl_dsk>(); });
    boost::system::error_code error;
    EXPECT_FALSE(identity->GetDefaultUserInfo(error));
    EXPECT_TRUE(error);
    // Without this the error of the previous call would still be set, and the next check would
    // pass even if GetUserInfoForUser reported nothing.
    error.clear();
    EXPECT_FALSE(identity->GetUserInfoForUser("alice", error));
    EXPECT_TRUE(error);
    EXPECT_EQ(identity->GetProcInfo(6, util::IP::IpAddr_t(), 80), "");
    // There is no result to compare; the call only has to return without touching the missing
    // cache.
    identity->RemoveUserSessionTokens();

    // Outside a running service no component is found: the notifiers take nothing, and nothing fails.
    const auto services = CreateServiceConnectionServices();
    services->SendStatusJSON("{}", "");
    services->NotifyUser("title", "message");
    EXPECT_FALSE(services->SendLatestVersionInfo("1.2", "https://update.test/", false, ""));
    EXPECT_FALSE(services->GetAcceleratedModeState());
}

TEST_F(ConnectionManagerWiringTest, IdentityAdapterReadsTheIdentityCache) {
    IdentityCacheOptions options;
    options.config = std::make_shared<CoordinatorConfigAccess>(FixedCoordinator(m_coordinator));
    // Makes alice count as logged in without needing such an account on the machine that runs the
    // test.
    options.usersLoggedIn = [](std::set<std::string>& users) { users = {"alice"}; };
    const auto cache = IdentityCacheImpl_dsk::Create(options);
    const auto identity = CreateCacheConnectionIdentity([cache] { return cache; });
    // The user is added after the adapter was created, so finding her shows that the adapter reads
    // the live cache and not a copy taken at creation.
    cache->AddUserForDomain("alice", "lab.test");
    boost::system::error_code error;
    const auto alice = identity->GetUserInfoForUser("alice", error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->GetName(), "alice");
    identity->RemoveUserInfo("alice");
    // The error was asserted clear after the first look-up, so the one checked next can only come
    // from the calls after it. A removed user gives both a null result and an error.
    EXPECT_FALSE(identity->GetUserInfoForUser("alice", error));
    EXPECT_TRUE(error);
    EXPECT_FALSE(identity->GetStreamTunnel(util::IP::IpAddr_t(), 443));
}

// Plays the orchestrator: it stores what the adapter passes on and returns fixed answers, so the
// test can check both the arguments going in and the results coming back.
class RecordingDelegate final : public VeyrConnectionManagerDelegate {
public:
    void HandleCloudEvent(int kind, const util::AutoBuffer* buffer) override {
        kinds.push_back(kind);
        // A null buffer is recorded as size 0, the same as an empty one, which keeps both vectors
        // equally long with one entry per event.
        payloadSizes.push_back(buffer ? buffer->Size() : 0);
    }
    int32_t HandleClientAuthEvent(std::stringstream& response, uint32_t tunnelId,
                                  const std::string& tunnelUser) override {
        // Joins the three arguments into one string, so a single comparison covers their values
        // and their order: response "<x/>", tunnel 7 and user "pod" would give "<x/>/7/pod".
        responses.push_back(response.str() + "/" + std::to_string(tunnelId) + "/" + tunnelUser);
        return 2;
    }
    void HandleCloudError(const boost::system::error_code&) override {}
    void HandleProxyInfoChange(const util::AutoBuffer*) override {}
    int32_t GetConnectionStatus() override { return 0; }
    bool IsShuttingDown() override { return shuttingDown; }

    std::vector<int> kinds;
    std::vector<size_t> payloadSizes;
    std::vector<std::string> responses;
    bool shuttingDown = false;
};

TEST_F(ConnectionManagerWiringTest, TunnelDelegateReachesTheOrchestrator) {
    RecordingDelegate orchestrator;
    // The orchestrator lives on the stack and is declared first, so it outlives the delegate,
    // which must not try to delete it.
    const auto delegate = CreateTunnelDelegate(&orchestrator);
    util::AutoBuffer packet;
    const uint8_t bytes[] = {0x45, 0, 0, 20};
    packet.Append(bytes, sizeof bytes);
    delegate->HandleCloudEvent(openvpn::eCloudEventInboundPacket, packet);
    ASSERT_EQ(orchestrator.kinds.size(), 1u);
    // The tunnel side and the orchestrator name this event in different enumerations; the adapter
    // has to deliver the orchestrator's kind.
    EXPECT_EQ(orchestrator.kinds[0], eInjectInboundPacket);
    EXPECT_EQ(orchestrator.payloadSizes[0], 4u);
    EXPECT_EQ(delegate->HandleClientAuthEvent("<ClientAuthResponse/>", 7, "pod-1"), 2);
    EXPECT_EQ(orchestrator.responses, std::vector<std::string>{"<ClientAuthResponse/>/7/pod-1"});
    EXPECT_FALSE(delegate->IsShuttingDown());
    // Changed after the delegate was created and already asked once, so the adapter must ask the
    // orchestrator on each call and not keep the first answer.
    orchestrator.shuttingDown = true;
    EXPECT_TRUE(delegate->IsShuttingDown());

    const auto orphan = CreateTunnelDelegate(nullptr);
    EXPECT_EQ(orphan->HandleClientAuthEvent("<x/>", 1, "pod"), openvpn::eCANotHandled);
    // With no orchestrator left, a tunnel is told that shutdown is under way.
    EXPECT_TRUE(orphan->IsShuttingDown());
}

TEST_F(ConnectionManagerWiringTest, SessionMessagesSignOnTheAssignedUser) {
    const auto messages = CreateServiceSessionMessages();
    // No client-authentication data: the document cannot be built, which is an error of the set-up
    // (an empty text), not a datapod that takes no client authentication (no value).
    const auto request = messages->GetClientAuthRequestXML("10.0.0.2", "token");
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(*request, "");
    util::UserInfo user(501, "", "bob", "bob", true);
    // The user is named bob, so "lab-user" can reach the document only through the second
    // argument.
    const auto document = messages->GetUserSignedOnXML(user, "lab-user", 0);
    ASSERT_TRUE(document);
    EXPECT_NE(document->find("lab-user"), std::string::npos) << *document;
}

// The client context carries the geolocation the lookup returned, as the coordinator holds it.
TEST_F(ConnectionManagerWiringTest, ClientContextCarriesTheCoordinatorsGeolocation) {
    // The client context is given no coordinator, so the test sets the geolocation on the
    // process-wide instance instead of on m_coordinator.
    const auto coordinator = config::ConfigCoordinator::GetInstance(false);
    ASSERT_TRUE(coordinator);
    const auto system = openvpn::MakeSystemClientContext(std::make_shared<openvpn::MapTunnelSettings>());
    // Starts from a known empty state; the same context object must then pick up the later value
    // without being rebuilt.
    coordinator->SetGeoInfo(std::nullopt);
    EXPECT_FALSE(system->Geo());
    config::GeoStruct geo;
    geo.countryCode = "DE";
    geo.city = "Köln";
    coordinator->SetGeoInfo(geo);
    const auto read = system->Geo();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->countryCode, std::optional<std::string>("DE"));
    EXPECT_FALSE(read->regionCode);
    EXPECT_EQ(read->city, std::optional<std::string>("Köln"));
    openvpn::ClientContextData data;
    data.geo = read;
    const std::string json = openvpn::WriteClientContextJson(data);
    // The closing brace right after the city shows that the unset regionCode is left out
    // altogether, not written as null or empty, and that "Köln" is written unescaped.
    EXPECT_NE(json.find(R"("geo":{"countryCode":"DE","city":"Köln"})"), std::string::npos) << json;
    // The instance is shared by the whole process; dropping it keeps this geolocation out of later
    // tests.
    config::ConfigCoordinator::ResetInstance();
}

TEST_F(ConnectionManagerWiringTest, ConsoleUserSubscriptionKeepsTheInnerSubscriptions) {
    int subscribed = 0;
    int ended = 0;
    auto subscribe = WithConsoleUserSubscription([&](const std::shared_ptr<VeyrConnectionManager>&) {
        ++subscribed;
        return std::function<void()>([&] { ++ended; });
    });
    // The inner subscription ignores its manager, so null is enough to check that the wrapper
    // calls it exactly once and does not end it early.
    auto end = subscribe(nullptr);
    EXPECT_EQ(subscribed, 1);
    EXPECT_EQ(ended, 0);
    // Ending the combined subscription must also run the function that the inner one returned.
    end();
    EXPECT_EQ(ended, 1);
}

// Without an announced image nothing is downloaded (and no request is made); an updater without an
// image refuses to start.
TEST_F(ConnectionManagerWiringTest, ForcedUpdaterRefusesWithoutAnAnnouncedImage) {
    AgentUpdaterEnvironment environment;
    environment.config = std::make_shared<CoordinatorConfigAccess>(FixedCoordinator(m_coordinator));
    environment.dataDirectory = m_dataDir;
    const auto updater = CreateServiceForcedUpdater(environment);
    // A marker value: if it is still there after the refusal, Download left its output parameter
    // alone.
    std::string path = "unchanged";
    EXPECT_EQ(updater->Download(path), util::MakeErrorCode(util::ApplicationError::eInvalidDownloadFile));
    EXPECT_EQ(path, "unchanged");
    EXPECT_EQ(updater->Start(""), util::MakeErrorCode(util::ApplicationError::eInvalidParameter));
}

}  // namespace
}  // namespace veyra::wiring
