// The tunnel's client: every socket is bound to the tunnel interface before it connects.

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include "fake/netbind/RecordingInterfaceBinder.h"
#include "util/httpclient_us/BaseHttpClient.h"
#include "util/httpclient_us/PythonHttpServer.h"

namespace veyra::util {
namespace {

// One server process serves the whole suite, while each test gets a fresh recording binder, so
// Calls() starts out empty.
class TunnelClientTransportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_server = new test::PythonHttpServer(); }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(s_server->Port(), 0);
        m_binder = std::make_shared<platform::RecordingInterfaceBinder>();
        // The binder is process-wide, so it has to be installed before a test sends its first
        // request.
        platform::SetInterfaceBinder(m_binder);
    }
    void TearDown() override {
        // Both settings outlive the fixture, so they are put back here.
        // WithoutATunnelInterfaceNothingLeaves depends on no earlier test having left an interface
        // name behind.
        platform::SetInterfaceBinder(nullptr);
        platform::SetTunnelInterfaceName("");
    }
    TunnelHttpClient MakeClient() {
        return TunnelHttpClient(HttpProtocol::http, "127.0.0.1", s_server->Port(), nullptr, GetDefaultTicker());
    }

    static test::PythonHttpServer* s_server;
    std::shared_ptr<platform::RecordingInterfaceBinder> m_binder;
};

test::PythonHttpServer* TunnelClientTransportTest::s_server = nullptr;

TEST_F(TunnelClientTransportTest, BindsTheSocketBeforeTheRequestRuns) {
    platform::SetTunnelInterfaceName("veyr0");
    auto client = MakeClient();
    auto body = std::make_shared<std::string>();
    auto response = client("/pac", body).get();
    ASSERT_FALSE(response.error) << response.error.message();
    // The recording binder leaves the socket's routing alone, so the request still reaches the
    // loopback server although no interface veyr0 has to exist.
    EXPECT_EQ(*body, test::kPacScript);
    const auto calls = m_binder->Calls();
    // One request opens one socket, hence exactly one bind. The descriptor number is not known
    // here, so only the two ends of the entry are compared.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].starts_with("bind ")) << calls[0];
    EXPECT_TRUE(calls[0].ends_with(" to veyr0")) << calls[0];
}

TEST_F(TunnelClientTransportTest, ABindingFailurePassesToTheCaller) {
    platform::SetTunnelInterfaceName("gone0");
    m_binder->SetUnknownInterfaces({"gone0"});
    auto client = MakeClient();
    try {
        // The exception comes out of the call itself, before there is a future to wait on, so
        // get() is not needed.
        client("/pac");
        ADD_FAILURE() << "expected the binding failure";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::error_code(ENODEV, boost::system::system_category()));
    }
}

TEST_F(TunnelClientTransportTest, WithoutATunnelInterfaceNothingLeaves) {
    auto client = MakeClient();
    EXPECT_THROW(client("/pac"), boost::system::system_error);
    // The missing name is noticed before the binder is asked, unlike the failure in
    // ABindingFailurePassesToTheCaller, which comes from the binder.
    EXPECT_TRUE(m_binder->Calls().empty());
}

TEST_F(TunnelClientTransportTest, RefusedRequestsNeverReachTheBinder) {
    platform::SetTunnelInterfaceName("veyr0");
    auto client = MakeClient();
    // The interface name is set, so a missing name cannot be what stops this request. An
    // unsupported method is reported in the response, not thrown like a binding failure.
    auto response = client(HttpMethod::DELETE, "/x", HeaderMap{}).get();
    EXPECT_EQ(response.error, boost::system::errc::make_error_code(boost::system::errc::operation_not_supported));
    EXPECT_TRUE(m_binder->Calls().empty());
}

TEST_F(TunnelClientTransportTest, TheLinuxBinderCarriesARequestOverLoopback) {
    platform::SetInterfaceBinder(nullptr);  // the system's SO_BINDTODEVICE
    platform::SetTunnelInterfaceName("lo");
    auto client = MakeClient();
    auto body = std::make_shared<std::string>();
    auto response = client("/pac", body).get();
    ASSERT_FALSE(response.error) << response.error.message();
    EXPECT_EQ(*body, test::kPacScript);
}

}  // namespace
}  // namespace veyra::util
