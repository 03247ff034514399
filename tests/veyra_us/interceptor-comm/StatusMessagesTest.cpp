// Messages to the status application, the settings JSON checked by an independent JSON reader.

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "InterceptorCommFixture.h"
#include "fake/netbind/RecordingInterfaceBinder.h"
#include "netbind/InterfaceBinder.h"

namespace veyra::test {
namespace {

// Event source that keeps just the UI settings handler, so a test can fire that event by hand. The
// handler is held weakly and can be locked only while its owner lives. The quotes in the second
// reason test the JSON escaping.
class TestReasons final : public ConfigEventSource {
public:
    void ConnectForwardPorts(std::weak_ptr<config::ForwardPortHandler>) override {}
    void ConnectCSSettings(std::weak_ptr<config::CSSettingsHandler>) override {}
    void ConnectSettingsUsedByUI(std::weak_ptr<config::SettingsUsedByUIHandler> h) override { handler = h; }
    std::vector<std::string> GetDisableReasonsList() override { return {"Travel", "Meeting \"x\""}; }
    std::weak_ptr<config::SettingsUsedByUIHandler> handler;
};

// Parses the text with python's json module and prints the members in order, one per line.
std::string PythonView(const std::string& json) {
    // The process id keeps test programs running at the same time from overwriting each other's
    // file.
    const auto path = std::filesystem::temp_directory_path() / ("settings-" + std::to_string(getpid()) + ".json");
    // The temporary stream is closed at the end of this statement, so the text is completely on
    // disk before python opens it.
    std::ofstream(path) << json;
    const std::string command =
        "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
        "print(\"\\n\".join(k+\"=\"+json.dumps(v) for k,v in d.items()))' " +
        path.string();
    std::string output;
    // Invalid JSON makes python fail without printing to the pipe, and a failed popen leaves the
    // output empty as well. Either way the caller's comparison fails.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
        pclose(pipe);
    }
    std::filesystem::remove(path);
    return output;
}

// Returns the JSON of the first recorded settings call, so a test that pushes twice must empty the
// calls in between. The prefix has 12 characters and the search for the next space starts there.
// With an empty user that space is at index 12 itself, and the JSON starts at 13.
std::string SettingsSent(FakePeers& peers) {
    for (const auto& call : peers.Calls())
        if (call.rfind("UI.Settings ", 0) == 0) return call.substr(call.find(' ', 12) + 1);
    return {};
}

TEST_F(InterceptorCommTest, DefaultSettingsJson) {
    m_peers->hasTolk = false;
    m_comm->SendSettingsUsedByUI("");
    const std::string json = SettingsSent(*m_peers);
    // The exact text pins member order and the lack of white space; the python view after it
    // proves that the same text is valid JSON.
    EXPECT_EQ(json, R"({"p":[false,true,true],"f":true,"dx":"","dr":[],"s":false,"aslu":""})");
    EXPECT_EQ(PythonView(json), "p=[false, true, true]\nf=true\ndx=\"\"\ndr=[]\ns=false\naslu=\"\"\n");
    EXPECT_TRUE(Traced("Sending settings:{\"p\""));
}

TEST_F(InterceptorCommTest, ConfiguredSettingsJson) {
    auto reasons = std::make_shared<TestReasons>();
    InterceptorCommDeps deps;
    deps.channel = m_channel;
    deps.peers = m_peers;
    deps.config = m_config;
    deps.configEvents = reasons;
    // The fixture's own object is not connected to these reasons, so a second one is built on the
    // same channel, peers and configuration.
    auto comm = InterceptorCommImpl::Create(deps);
    ASSERT_FALSE(comm->Initialize());
    m_peers->disabledUntil = "2026-12-24 18:00:00";
    // Each switch is moved away from its default with a different spelling: yes and enable turn
    // one on, 0 and off turn one off. The third flag in p is not touched and stays true.
    m_config->Put("allowUserDisable", "yes");
    m_config->Put("allowUsersToReconnect", "0");
    m_config->Put("failOpen", "off");
    m_config->Put("samlSystemBrowser", "enable");
    m_config->Put("autoSamlLoginUrl", "https://login.test/a?b=c");
    comm->SendSettingsUsedByUI("alice");
    // The last member stays empty although a login URL is configured, because QA mode is not on
    // yet.
    EXPECT_EQ(PythonView(SettingsSent(*m_peers)),
              "p=[true, false, true]\nf=false\ndx=\"2026-12-24 18:00:00\"\ndr=[\"Travel\", \"Meeting \\\"x\\\"\"]\n"
              "s=true\naslu=\"\"\n");
    EXPECT_EQ(m_peers->Calls()[0].rfind("UI.Settings alice ", 0), 0u);

    // QA mode hands out the automatic login URL; skipping the reasons, or no user disabling, empties them.
    m_peers->calls.clear();
    m_config->Put("qaa", "true");
    m_config->Put("skipDisableReason", "true");
    // Locking succeeds only because comm is still alive, and proves that it connected its handler
    // to the event source.
    auto handler = reasons->handler.lock();
    ASSERT_TRUE(handler);
    handler->Handle({});  // the settings event publishes to all users
    EXPECT_EQ(PythonView(SettingsSent(*m_peers)),
              "p=[true, false, true]\nf=false\ndx=\"2026-12-24 18:00:00\"\ndr=[]\ns=true\n"
              "aslu=\"https://login.test/a?b=c\"\n");
    // The two spaces enclose an empty user name, which addresses all users.
    EXPECT_EQ(m_peers->Calls()[0].rfind("UI.Settings  {", 0), 0u);
}

TEST_F(InterceptorCommTest, MessagesPassThroughOrReportAMissingUIComm) {
    m_config->Put("skipVeyrCertValidation", "true");
    m_comm->SendAuthRequired("https://check.test/", "bob");
    m_comm->SendStatusJSON("{\"cs\":3}", "bob");
    m_comm->NotifyUser("Authentication Required", "Veyr Agent is requesting SAML authentication", "", "bob");
    // The fake joins the notification's parts with bars, so the double bar marks the empty third
    // argument.
    EXPECT_EQ(m_peers->Calls(),
              (std::vector<std::string>{"UI.AuthRequired 1 bob", "UI.Status bob {\"cs\":3}",
                                        "UI.Notify Authentication Required|Veyr Agent is requesting SAML "
                                        "authentication||bob"}));
    m_peers->calls.clear();
    // Without a UI component each call must return quietly, reach no peer and leave its own trace
    // line.
    m_peers->hasUi = false;
    m_comm->SendSettingsUsedByUI("");
    m_comm->SendAuthRequired("", "");
    m_comm->SendStatusJSON("{}", "");
    m_comm->NotifyUser("a", "b", "c", "");
    EXPECT_TRUE(m_peers->Calls().empty());
    for (const char* line :
         {"Failed to send settings JSON as UIComm doesn't exist",
          "Unable to send auth required as UIComm doesn't exist", "Failed to send status JSON as UIComm doesn't exist",
          "Unable to NotifyUser as UIComm doesn't exist"}) {
        EXPECT_TRUE(Traced(line)) << line;
    }
}

TEST_F(InterceptorCommTest, SocketsAreBoundToTheTunnelInterfaceOnlyWhileItExists) {
    auto binder = std::make_shared<platform::RecordingInterfaceBinder>();
    // Binder and interface name belong to the whole process and not to the fixture. The checks are
    // all EXPECT and not ASSERT, so a failure still reaches the reset at the end.
    platform::SetInterfaceBinder(binder);
    platform::SetTunnelInterfaceName("");
    // Without a tunnel interface nothing is bound and the socket must not be used.
    EXPECT_EQ(m_comm->BindToTunnelInterface(7).value(), ENODEV);
    EXPECT_TRUE(binder->Calls().empty());
    EXPECT_TRUE(Traced("Failed to bind socket to tunnel interface ''"));
    platform::SetTunnelInterfaceName("veyra0");
    EXPECT_FALSE(m_comm->BindToTunnelInterface(7));
    EXPECT_EQ(binder->Calls(), std::vector<std::string>{"bind 7 to veyra0"});
    // The name is still set, but the binder no longer knows the interface. The bind error must
    // come back to the caller, who would otherwise use an unbound socket.
    binder->SetUnknownInterfaces({"veyra0"});
    EXPECT_TRUE(m_comm->BindToTunnelInterface(8));
    platform::SetTunnelInterfaceName("");
    platform::SetInterfaceBinder(nullptr);
}

}  // namespace
}  // namespace veyra::test
