// Cloud events from their command payloads to the connection status and the commands sent to the
// provider side; connection errors, client-authentication responses and proxy changes.

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <vector>

#include "OrchestratorFixture.h"
#include "util/buffer_us/AutoBuffer.h"
#include "util/error_us/ApplicationCategory.h"

namespace veyra::test {
namespace {

// The vector is taken by value so that a braced list can be passed. It is gone on return, so the
// tests rely on the buffer holding its own copy of the bytes.
util::AutoBuffer Bytes(std::vector<uint8_t> bytes) {
    return util::AutoBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// A 20-byte IPv4 header (UDP, 10.0.0.1 -> 10.0.0.2).
std::vector<uint8_t> Ipv4Packet() {
    // The total length 0x0014 equals the 20 bytes given, so the header is a complete packet with
    // no payload. The checksum is left zero. kPacketHex spells out the same bytes and must change
    // with them.
    return {0x45, 0x00, 0x00, 0x14, 0x12, 0x34, 0x00, 0x00, 0x40, 0x11,
            0x00, 0x00, 0x0a, 0x00, 0x00, 0x01, 0x0a, 0x00, 0x00, 0x02};
}

// One row of the table below. The rows are filled by position, so the order of the fields matters.
struct EventCase {
    // Becomes the suffix of the test's name, so it must be unique in the table and made of letters
    // and digits.
    const char* name;
    int kind;
    // No value means that a null buffer is passed; an empty vector means a buffer of size zero.
    // The handler has to cope with both, and the table has a row for each with the driver mode.
    std::optional<std::vector<uint8_t>> payload;
    // Matters for kind 5, where mode 9 gives eConnecting, 5 gives eDisabledByUserStatus and 7
    // gives eNotConnected, and for a sign-on result of 0, which sets eConnecting in mode 9 but
    // changes nothing in mode 7. For other kinds it has no influence on the expected result.
    int32_t tunnelMode;              // what the connection manager reports
    int32_t status;                  // the connection status afterwards
    std::vector<std::string> calls;  // what reached the components, in order
};

// Serves both the table test and the single tests further down. Those use TEST_F and have no
// parameter, so they must not call GetParam().
class CloudEventTest : public OrchestratorTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(CloudEventTest, SetsStatusAndSendsCommands) {
    const EventCase& c = GetParam();
    // Set before Create() and Start(), so that the components made there already report this mode.
    m_factory->tunnelMode = c.tunnelMode;
    ASSERT_FALSE(Create().Start(m_interceptor));
    // A row that expects eAuthenticating therefore states that the event left the status alone.
    m_orchestrator->SetConnectionStatus(eAuthenticating);  // a value no event sets
    // Starting makes calls of its own; they are dropped so that the comparison below sees just
    // those of the event.
    m_factory->Log()->Clear();
    if (c.payload) {
        const util::AutoBuffer buffer = Bytes(*c.payload);
        m_orchestrator->HandleCloudEvent(c.kind, &buffer);
    } else {
        m_orchestrator->HandleCloudEvent(c.kind, nullptr);
    }
    EXPECT_EQ(m_orchestrator->GetConnectionStatus(), c.status);
    // Compares the complete list in order, so an extra call fails the test as much as a missing
    // one.
    EXPECT_EQ(Calls(), c.calls);
}

// The bytes of Ipv4Packet() as the log prints them: first the 12 bytes up to the checksum, then
// the two addresses.
const std::string kPacketHex =
    "450000141234000040110000"
    "0a0000010a000002";
using Calls = std::vector<std::string>;

// A sign-on result (kind 13) starts with a big-endian 32-bit code: 0 0 0 5 is 5 and connects,
// while 5 0 0 0 is a different number and is ignored. Code 11 is followed by the user name, which
// ends at a NUL or with the payload; without a name no message is sent. Fewer than four bytes do
// nothing. Driver modes 1 and 3 are forwarded as command 202, 0 and 7 are not. Kinds 0, 21 and -4
// lie outside the known range and must have no effect, even with a payload.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CloudEventTest,
    ::testing::Values(
        EventCase{"InjectInbound", 1, Ipv4Packet(), 0, eAuthenticating,
                  Calls{"InterceptorComm.SendCommand 101 " + kPacketHex}},
        EventCase{"InjectOutbound", 2, Ipv4Packet(), 0, eAuthenticating,
                  Calls{"InterceptorComm.SendCommand 100 " + kPacketHex}},
        EventCase{"Initializing", 3, std::nullopt, 0, eInitializing, {}},
        EventCase{"Connected", 4, std::nullopt, 7, eConnected,
                  Calls{"BypassComponent.RequestBypassListCheck", "InterceptorComm.AddConnectListToIPBypasses"}},
        EventCase{"FromTunnelModeRetry", 5, std::nullopt, 9, eConnecting, {}},
        EventCase{"FromTunnelModeDisabled", 5, std::nullopt, 5, eDisabledByUserStatus, {}},
        EventCase{"FromTunnelModeOther", 5, std::nullopt, 7, eNotConnected, {}},
        EventCase{"FailOpen", 6, std::nullopt, 0, eFailureModeOpen, {}},
        EventCase{"FailClosed", 7, std::nullopt, 0, eFailureModeClosed, {}},
        EventCase{"Passive", 8, std::nullopt, 0, ePassive, {}},
        EventCase{"NoNetwork", 9, std::nullopt, 0, eNoNetworkConnection, {}},
        EventCase{"DisabledByAdmin", 10, std::nullopt, 0, eDisabledByAdministrator, {}},
        EventCase{"PassiveFailure", 11, std::nullopt, 0, ePassiveDueToFailure, {}},
        EventCase{"DisabledByUser", 12, std::nullopt, 0, eDisabledByUserStatus, {}},
        EventCase{"SignOnSuccessWhileRetrying", 13, std::vector<uint8_t>{0, 0, 0, 0}, 9, eConnecting, {}},
        EventCase{"SignOnSuccessWhileConnected", 13, std::vector<uint8_t>{0, 0, 0, 0}, 7, eAuthenticating, {}},
        EventCase{"SignOnConnected", 13, std::vector<uint8_t>{0, 0, 0, 5}, 0, eConnected, {}},
        EventCase{"SignOnRestricted", 13, std::vector<uint8_t>{0, 0, 0, 11, 'b', 'o', 'b', 0, 'x'}, 0, eAuthenticating,
                  Calls{"InterceptorComm.NotifyUser Authentication Failure | Account restricted. Please contact your "
                        "system administrator. | bob"}},
        // The user name ends with the payload when no NUL follows.
        EventCase{"SignOnRestrictedUnterminated", 13, std::vector<uint8_t>{0, 0, 0, 11, 'e', 'v', 'e'}, 0,
                  eAuthenticating,
                  Calls{"InterceptorComm.NotifyUser Authentication Failure | Account restricted. Please contact your "
                        "system administrator. | eve"}},
        EventCase{"SignOnRestrictedWithoutName", 13, std::vector<uint8_t>{0, 0, 0, 11}, 0, eAuthenticating, {}},
        EventCase{"SignOnShortPayload", 13, std::vector<uint8_t>{0, 0, 5}, 0, eAuthenticating, {}},
        EventCase{"SignOnWithoutPayload", 13, std::nullopt, 0, eAuthenticating, {}},
        EventCase{"SignOnLittleEndianFive", 13, std::vector<uint8_t>{5, 0, 0, 0}, 0, eAuthenticating, {}},
        EventCase{"DriverModeCapture", 14, std::vector<uint8_t>{1}, 0, eAuthenticating,
                  Calls{"InterceptorComm.SendCommand 202 01"}},
        EventCase{"DriverModeBlock", 14, std::vector<uint8_t>{3}, 0, eAuthenticating,
                  Calls{"InterceptorComm.SendCommand 202 03"}},
        EventCase{"DriverModeInvalid", 14, std::vector<uint8_t>{7}, 0, eAuthenticating, {}},
        EventCase{"DriverModeZero", 14, std::vector<uint8_t>{0}, 0, eAuthenticating, {}},
        EventCase{"DriverModeEmptyPayload", 14, std::vector<uint8_t>{}, 0, eAuthenticating, {}},
        EventCase{"DriverModeWithoutPayload", 14, std::nullopt, 0, eAuthenticating, {}},
        EventCase{"Connecting", 15, std::nullopt, 0, eConnecting, {}},
        EventCase{"TunnelFailed", 16, std::nullopt, 0, eTunnelFailed, {}},
        EventCase{"ConfigCorrupted", 17, std::nullopt, 0, eConfigurationCorrupted, {}},
        EventCase{"AccessDenied", 18, std::nullopt, 0, eAccessDenied, {}},
        EventCase{"TolkAccessDenied", 19, std::nullopt, 0, eAccessDeniedTolk, {}},
        EventCase{"SendAllTraffic", 20, std::vector<uint8_t>{1}, 0, eAuthenticating,
                  Calls{"InterceptorComm.SendCommand 208 01"}},
        EventCase{"KindZero", 0, std::vector<uint8_t>{1}, 0, eAuthenticating, {}},
        EventCase{"Kind21", 21, std::vector<uint8_t>{1}, 0, eAuthenticating, {}},
        EventCase{"NegativeKind", -4, std::vector<uint8_t>{1}, 0, eAuthenticating, {}}),
    [](const ::testing::TestParamInfo<EventCase>& info) { return std::string(info.param.name); });

// Differs from the "Connected" row by its settings: intercept mode drops the
// AddConnectListToIPBypasses call, and the crash setting adds a notice to the user.
TEST_F(CloudEventTest, ConnectedInInterceptModeAddsNoBypassRulesButChecksCrashReports) {
    TempDir crashes;
    crashes.Write("veyrad_2024-01-01.crash", "x");
    // The directories and both settings are in place before Create() and Start(), so the
    // orchestrator is built with them.
    m_crashDirectories = {crashes.Path().string()};
    m_config->Put("interceptMode", "true");
    m_config->Put("notifyOnNewCrashes", "true");
    ASSERT_FALSE(Create().Start(m_interceptor));
    m_factory->Log()->Clear();
    m_orchestrator->HandleCloudEvent(eStatusConnected, nullptr);
    EXPECT_EQ(m_orchestrator->GetConnectionStatus(), eConnected);
    const auto calls = Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "BypassComponent.RequestBypassListCheck");
    // Tests for a prefix: rfind with position 0 can match only at the start. The rest of the
    // message is left open.
    EXPECT_EQ(calls[1].rfind("InterceptorComm.NotifyUser Crash Dump Found", 0), 0u);
}

// The same packet is sent twice, first accepted and then refused by the interceptor. Each outcome
// has its own trace text, so the counts tell the two apart.
TEST_F(CloudEventTest, RefusedInboundPacketIsTracedAsDropped) {
    ASSERT_FALSE(Create().Start(m_interceptor));
    const util::AutoBuffer packet = Bytes(Ipv4Packet());
    {
        TraceCapture traces;
        m_orchestrator->HandleCloudEvent(eInjectInboundPacket, &packet);
        EXPECT_EQ(traces.Count("SQI"), 1u);
        // From here on the fake fails its SendCommand, which stands for an interceptor that does
        // not take the packet.
        m_interceptor->sendCommandError = util::MakeErrorCode(util::eTunnelInvalidState);
        m_orchestrator->HandleCloudEvent(eInjectInboundPacket, &packet);
        EXPECT_EQ(traces.Count("SDI"), 1u);
        // Still one, from the first packet: a refused packet must not be traced as delivered as
        // well.
        EXPECT_EQ(traces.Count("SQI"), 1u);
    }
}

// Mode 7 is traced as invalid and goes no further. Mode 2, which the table leaves out, follows as
// the valid counterpart.
TEST_F(CloudEventTest, InvalidDriverModeIsTracedAndNotForwarded) {
    ASSERT_FALSE(Create().Start(m_interceptor));
    m_factory->Log()->Clear();
    const util::AutoBuffer mode = Bytes({7});
    TraceCapture traces;
    m_orchestrator->HandleCloudEvent(eDriverOperationMode, &mode);
    EXPECT_EQ(traces.Count("Driver operation mode was invalid."), 1u);
    const util::AutoBuffer passthru = Bytes({2});
    m_orchestrator->HandleCloudEvent(eDriverOperationMode, &passthru);
    EXPECT_EQ(traces.Count("Changing driver operation mode to Passthru"), 1u);
    // A single command in the log shows both that 2 was forwarded and that 7 was not.
    EXPECT_EQ(Calls(), std::vector<std::string>{"InterceptorComm.SendCommand 202 02"});
}

// Code 12 is followed by the name a, newline, b, with no NUL, so the name ends with the payload.
// The newline is traced as \x0a, since a raw one would let a received name break the trace into
// two lines.
TEST_F(CloudEventTest, UserNameOfAReceivedErrorIsBoundedAndEscaped) {
    ASSERT_FALSE(Create().Start(m_interceptor));
    const util::AutoBuffer payload = Bytes({0, 0, 0, 12, 'a', '\n', 'b'});
    TraceCapture traces;
    m_orchestrator->HandleCloudEvent(eUserSignOnResult, &payload);
    EXPECT_EQ(traces.Count("Received eUSOReceivedError for user:a\\x0ab"), 1u);
}

// The event must work before Start() has made the components. The status is set to another value
// first, so that the change can be seen.
TEST_F(CloudEventTest, InitializingIsSetWithoutAConnectionManager) {
    Create();  // not started: no components
    m_orchestrator->SetConnectionStatus(eConnected);
    m_orchestrator->HandleCloudEvent(eStatusInitializing, nullptr);
    EXPECT_EQ(m_orchestrator->GetConnectionStatus(), eInitializing);
}

// After Stop() the four entry points for events, errors, proxy changes and client authentication
// must all return without reaching a component. The last one also has to answer its caller, which
// it does with kClientAuthNotHandled.
TEST_F(CloudEventTest, NothingHappensWhileShuttingDown) {
    ASSERT_FALSE(Create().Start(m_interceptor));
    ASSERT_TRUE(m_orchestrator->Stop());
    // Stopping makes calls too, which would hide the empty list expected at the end.
    m_factory->Log()->Clear();
    const util::AutoBuffer packet = Bytes(Ipv4Packet());
    m_orchestrator->HandleCloudEvent(eInjectOutboundPacket, &packet);
    m_orchestrator->HandleCloudError(util::MakeErrorCode(util::eTunnelInvalidState));
    m_orchestrator->HandleProxyInfoChange(&packet);
    std::stringstream response("<x/>");
    EXPECT_EQ(m_orchestrator->HandleClientAuthEvent(response, 3, "bob"), kClientAuthNotHandled);
    EXPECT_TRUE(Calls().empty());
}

// The log shows title, text and user separated by bars. The user is empty here, which addresses
// the message to everyone, so the expected line ends with a bar and a space.
TEST_F(CloudEventTest, CloudErrorIsPublishedToAllUsers) {
    ASSERT_FALSE(Create().Start(m_interceptor));
    m_factory->Log()->Clear();
    const auto error = util::MakeErrorCode(util::eTunnelInvalidState);
    m_orchestrator->HandleCloudError(error);
    EXPECT_EQ(Calls(), std::vector<std::string>{"InterceptorComm.NotifyUser Connection to Veyr Cloud failed | " +
                                                error.message() + " | "});
}

// The list ends in a zero byte, which must arrive as well: the payload is passed on by its length
// and not as a text that stops at NUL.
TEST_F(CloudEventTest, ProxyChangeIsForwardedUnchanged) {
    ASSERT_FALSE(Create().Start(m_interceptor));
    m_factory->Log()->Clear();
    const util::AutoBuffer list = Bytes({0xde, 0xad, 0x00});
    m_orchestrator->HandleProxyInfoChange(&list);
    EXPECT_EQ(Calls(), std::vector<std::string>{"InterceptorComm.SendCommand 300 dead00"});
}

// One result of the client-authentication handler together with what the orchestrator does because
// of it.
struct ClientAuthCase {
    int32_t result;
    std::vector<std::string> after;  // calls after the handler's own
};

class ClientAuthEventTest : public OrchestratorTest, public ::testing::WithParamInterface<ClientAuthCase> {};

// The handler's result is returned to the caller unchanged, whatever follow-up it causes.
TEST_P(ClientAuthEventTest, ResultDecidesTheFollowUp) {
    m_factory->clientAuthResult = GetParam().result;
    ASSERT_FALSE(Create().Start(m_interceptor));
    m_factory->Log()->Clear();
    std::stringstream response("<resp/>");
    EXPECT_EQ(m_orchestrator->HandleClientAuthEvent(response, 7, "alice"), GetParam().result);
    // The handler comes first and gets the whole response text, the number and the user name; the
    // follow-up calls of the row are added behind it.
    std::vector<std::string> expected{"ClientAuthData.HandleClientAuthResponse <resp/> 7 alice"};
    expected.insert(expected.end(), GetParam().after.begin(), GetParam().after.end());
    EXPECT_EQ(Calls(), expected);
}

// Result 0 leads to a request for the cloud proxy address and 4 to a message for all users, as its
// user part is empty. Results 1, 2 and 3 have no follow-up.
INSTANTIATE_TEST_SUITE_P(
    Results, ClientAuthEventTest,
    ::testing::Values(ClientAuthCase{0, {"InterceptorComm.GetCloudProxyAddress"}}, ClientAuthCase{1, {}},
                      ClientAuthCase{2, {}}, ClientAuthCase{3, {}},
                      ClientAuthCase{4,
                                     {"InterceptorComm.NotifyUser Orvalle Veyr Agent | Connection to Veyr Cloud "
                                      "failed (concentrator error) | "}}));

// Create() without Start() leaves the orchestrator without its ClientAuthData. A response that
// arrives then must be answered as not handled, with a trace, and must not use the absent object.
TEST_F(CloudEventTest, MissingClientAuthDataFailsTheConnection) {
    Create();
    std::stringstream response("<resp/>");
    TraceCapture traces;
    EXPECT_EQ(m_orchestrator->HandleClientAuthEvent(response, 1, "alice"), kClientAuthNotHandled);
    EXPECT_EQ(traces.Count("ClientAuthData does not exist - failing connection"), 1u);
}

}  // namespace
}  // namespace veyra::test
