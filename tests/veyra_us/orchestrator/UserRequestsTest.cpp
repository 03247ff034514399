// Requests of the status application: the policy checks, the requesting user, the updater request
// and client text in the diagnostic log.

#include <gtest/gtest.h>
#include <pwd.h>

#include <algorithm>
#include <filesystem>

#include "OrchestratorFixture.h"
#include "logging/DiagnosticLogUS.h"
#include "util/error_us/ApplicationCategory.h"
#include "veyra_us/updater/AgentUpdaterComponent_dsk.h"

namespace veyra::test {
namespace {

namespace fs = std::filesystem;

// Sends the status application's requests straight to the orchestrator's handlers and checks which
// of them reach a component. Each request carries a user name and a peer that says who sent it;
// the two must match before the policy or the request's value matters. Effects are read from the
// shared call log, refusals from traces, and client text from a diagnostic log written to a
// temporary folder. The updater tests install their own maker of a fake updater, because the
// orchestrator creates one on demand.
class UserRequestTest : public OrchestratorTest {
protected:
    // The diagnostic-log text written while the function ran.
    template <typename Fn>
    std::string DiagnosticText(Fn&& fn) {
        TempDir logDir;
        // The log starts in a new folder, so what is read back comes from this function call
        // alone.
        logging::DiagnosticLogUS::Initialize(logDir.Path().string(), "veyr-agent-log");
        fn();
        // The log has to be closed before it is read, so that no line is still waiting to be
        // written.
        logging::DiagnosticLogUS::Shutdown();
        std::string text;
        // Takes whatever files are in the folder, which spares the test from knowing the dated
        // file name.
        for (const auto& entry : fs::directory_iterator(logDir.Path())) text += ReadFile(entry.path().string());
        return text;
    }
};

// The user id is given explicitly, so the tests do not depend on an account called alice on the
// machine.
const UIRequestPeer kAlice = UIRequestPeer::User("alice", 1001);

TEST_F(UserRequestTest, RequestNamingAnotherUserIsRefused) {
    // Disabling is allowed by policy, so the refusals below can be put down to the user name
    // alone.
    m_config->Put("allowUserDisable", "true");
    ASSERT_FALSE(Create().Start(m_interceptor));
    m_factory->Log()->Clear();
    TraceCapture traces;
    m_orchestrator->HandleDisableService("true", "", "bob", kAlice);
    m_orchestrator->HandleReconnect("bob", kAlice);
    m_orchestrator->HandleNotifierLogin("bob", "corp", kAlice);
    m_orchestrator->HandleRequestForSettings("bob", kAlice);
    m_orchestrator->HandleDisableZTNA("true", "bob", kAlice);
    m_orchestrator->HandleDisableAccelMode("true", "bob", kAlice);
    m_orchestrator->HandleUpdaterDownloaded_dsk("x", "/tmp/img", "bob", kAlice);
    EXPECT_TRUE(Calls().empty());
    // Seven handlers are called and each must trace its own refusal; a handler that skipped the
    // check would lower the count.
    EXPECT_EQ(traces.Count("request for user \"bob\" sent by user \"alice\""), 7u);
    // The same requests for the peer's own user go through.
    m_orchestrator->HandleDisableService("true", "", "alice", kAlice);
    m_orchestrator->HandleRequestForSettings("alice", kAlice);
    EXPECT_TRUE(m_factory->Log()->Contains("VeyrConnectionManager.DisableByUser 0"));
    EXPECT_TRUE(m_factory->Log()->Contains("InterceptorComm.SendSettingsUsedByUI alice"));
}

// One policy setting with one request, and the calls that should follow. An empty list means that
// the request was refused.
struct PolicyCase {
    const char* name;
    const char* key;    // the policy setting (empty: left at its default)
    const char* value;  // its value
    bool ztna;          // the ZTNA request, else the accelerated-mode request
    const char* requestValue;
    std::vector<std::string> calls;
};

class UserRequestPolicyTest : public UserRequestTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(UserRequestPolicyTest, DisablingFollowsThePolicy) {
    const PolicyCase& c = GetParam();
    // With an empty key nothing is stored, so the case runs on the default policy: ZTNA may be
    // disabled, accelerated mode may not.
    if (*c.key) m_config->Put(c.key, c.value);
    ASSERT_FALSE(Create().Start(m_interceptor));
    m_factory->Log()->Clear();
    if (c.ztna)
        m_orchestrator->HandleDisableZTNA(c.requestValue, "alice", kAlice);
    else
        m_orchestrator->HandleDisableAccelMode(c.requestValue, "alice", kAlice);
    EXPECT_EQ(Calls(), c.calls);
}

// The policy holds back disabling, not enabling. With allowUserDisableZTNA at "false", a request
// of "true" makes no call, while "false" or "0" still sends SendDisableZTNA false. Spelling
// matters on both sides: if the policy check knew just "true" but the action also took "yes", a
// forbidden request could slip through.
INSTANTIATE_TEST_SUITE_P(
    Policies, UserRequestPolicyTest,
    ::testing::Values(
        PolicyCase{"ZtnaDefaultAllows", "", "", true, "true", {"InterceptorComm.SendDisableZTNA true"}},
        PolicyCase{"ZtnaForbidden", "allowUserDisableZTNA", "false", true, "true", {}},
        PolicyCase{"ZtnaForbiddenStillReenables",
                   "allowUserDisableZTNA",
                   "false",
                   true,
                   "false",
                   {"InterceptorComm.SendDisableZTNA false"}},
        PolicyCase{"AccelDefaultForbidden", "", "", false, "true", {}},
        PolicyCase{"AccelAllowed", "allowUserDisable", "true", false, "true", {"ProxyComm.SetDisabledByUser true"}},
        // Requests and policies are read by the one rule of every setting: each spelling of true that
        // would disable is checked against the policy.
        PolicyCase{"ZtnaForbiddenOne", "allowUserDisableZTNA", "false", true, "1", {}},
        PolicyCase{"ZtnaForbiddenYes", "allowUserDisableZTNA", "false", true, "yes", {}},
        PolicyCase{"ZtnaForbiddenOn", "allowUserDisableZTNA", "false", true, "On", {}},
        PolicyCase{"ZtnaForbiddenT", "allowUserDisableZTNA", "false", true, "T", {}},
        PolicyCase{"ZtnaForbiddenByZero", "allowUserDisableZTNA", "0", true, "true", {}},
        PolicyCase{"ZtnaForbiddenByNo", "allowUserDisableZTNA", "no", true, "true", {}},
        PolicyCase{"ZtnaAllowedOneDisables", "", "", true, "1", {"InterceptorComm.SendDisableZTNA true"}},
        PolicyCase{"ZtnaForbiddenZeroReenables",
                   "allowUserDisableZTNA",
                   "false",
                   true,
                   "0",
                   {"InterceptorComm.SendDisableZTNA false"}},
        PolicyCase{"AccelCapitalsAreADisable", "", "", false, "TRUE", {}},
        PolicyCase{"AccelForbiddenOne", "", "", false, "1", {}},
        PolicyCase{"AccelAllowedByOne", "allowUserDisable", "1", false, "yes", {"ProxyComm.SetDisabledByUser true"}}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return std::string(info.param.name); });

TEST_F(UserRequestTest, ClientTextIsEscapedInTheDiagnosticLog) {
    m_config->Put("allowUserDisable", "true");
    ASSERT_FALSE(Create().Start(m_interceptor));
    // The same name, line break included, is used for the peer and in the request, so the user
    // check passes and the text gets as far as the log.
    const UIRequestPeer peer = UIRequestPeer::User("al\nice");
    const std::string text = DiagnosticText([&] {
        // The text after the line break imitates the head of a genuine log line. Escaped, the
        // break becomes the four characters \x0a and the imitation stays inside the first line.
        m_orchestrator->HandleLogMessage("true", "line one\n06-01-2024 10:00:00 [+0000]]: forged");
        m_orchestrator->HandleDisableService("true", "why\r\nnot", "al\nice", peer);
    });
    EXPECT_NE(text.find("(Notifier) line one\\x0a06-01-2024 10:00:00 [+0000]]: forged"), std::string::npos) << text;
    EXPECT_NE(text.find("al\\x0aice manually disabled Veyr Agent, reason: why\\x0d\\x0anot"), std::string::npos)
        << text;
    // Two requests, two lines: no client text starts a line of its own.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

// Stands in for the real updater: Start notes the path and user id it was given and returns the
// result chosen by the test, so success and failure can both be played without an image.
class FakeUpdater final : public AgentUpdaterComponent_dsk {
public:
    FakeUpdater(std::shared_ptr<fake::CallLog> log, boost::system::error_code result)
        : m_log(std::move(log)), m_result(result) {}
    boost::system::error_code Start(const std::string& path, uid_t requester) override {
        m_log->Add("AgentUpdater.Start " + path + " for " + std::to_string(requester));
        return m_result;
    }

protected:
    // These overrides do no work. They fill in the base class's remaining hooks, and -1 is the
    // usual value for no open descriptor.
    boost::system::error_code LaunchUpdater() override { return {}; }
    bool LockUpdaterFile(const std::string&) override { return true; }
    void UnlockUpdaterFile() override {}
    int ImageDescriptor() const override { return -1; }

private:
    std::shared_ptr<fake::CallLog> m_log;
    boost::system::error_code m_result;
};

class UpdaterRequestTest : public UserRequestTest {
protected:
    // Used in place of Create() because the updater maker has to be in the environment before the
    // instance exists. It then starts the orchestrator and clears the log, so a test sees the
    // calls of its own requests.
    void StartOrchestrator(boost::system::error_code result) {
        OrchestratorEnvironment environment;
        environment.factory = m_factory;
        environment.config = m_config;
        environment.sleep = [](std::chrono::milliseconds) {};
        // The result is captured by value, since the maker runs long after this function has
        // returned. Noting each call to it lets the tests count how many updaters were made.
        environment.createUpdater = [this, result](const std::string& user) {
            m_factory->Log()->Add("create AgentUpdater " + user);
            return std::make_shared<FakeUpdater>(m_factory->Log(), result);
        };
        VeyraOrchestrator::SetEnvironment(environment);
        m_orchestrator = VeyraOrchestrator::GetInstance();
        ASSERT_FALSE(m_orchestrator->Start(m_interceptor));
        m_factory->Log()->Clear();
    }
};

TEST_F(UpdaterRequestTest, OneUpdaterServesEveryRequest) {
    StartOrchestrator({});
    // An empty value or an empty path ends the request before an updater is made, so the log has
    // no "create" line either.
    m_orchestrator->HandleUpdaterDownloaded_dsk("", "/tmp/a.tar", "alice", kAlice);
    m_orchestrator->HandleUpdaterDownloaded_dsk("1", "", "alice", kAlice);
    EXPECT_TRUE(Calls().empty());
    m_orchestrator->HandleUpdaterDownloaded_dsk("1", "/tmp/a.tar", "alice", kAlice);
    m_orchestrator->HandleUpdaterDownloaded_dsk("1", "/tmp/b.tar", "alice", kAlice);
    // One "create" line and two Start lines: the second request reuses the updater of the first.
    // The 1001 comes from the peer and not from a lookup.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"create AgentUpdater alice", "AgentUpdater.Start /tmp/a.tar for 1001",
                                                 "AgentUpdater.Start /tmp/b.tar for 1001"}));
}

TEST_F(UpdaterRequestTest, ImageIsTakenAsAFileOfTheRequestingUser) {
    StartOrchestrator({});
    // An account found on ordinary Linux systems, so its id can be looked up here and compared
    // with what the handler passes on.
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_TRUE(nobody);
    // Without the sender's user id the user's own is looked up; an unknown user gets nothing.
    m_orchestrator->HandleUpdaterDownloaded_dsk("1", "/tmp/a.tar", "nobody", UIRequestPeer::User("nobody"));
    m_orchestrator->HandleUpdaterDownloaded_dsk("1", "/tmp/b.tar", "no-such-user-here",
                                                UIRequestPeer::User("no-such-user-here"));
    // The unknown user leaves no trace in this list. Without an id, the image could not be tied to
    // an owner, so Start is not reached.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"create AgentUpdater nobody", "AgentUpdater.Start /tmp/a.tar for " +
                                                                                   std::to_string(nobody->pw_uid)}));
}

TEST_F(UpdaterRequestTest, FailedStartIsPublishedToTheUser) {
    StartOrchestrator(util::MakeErrorCode(util::eInvalidParameter));
    m_orchestrator->HandleUpdaterDownloaded_dsk("1", "/tmp/a.tar", "alice", kAlice);
    // The order matters: the updater is tried first, and its error is then sent to the user who
    // asked.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"create AgentUpdater alice", "AgentUpdater.Start /tmp/a.tar for 1001",
                                                 "UIComm.SendUpdaterError 1 alice"}));
}

TEST_F(UpdaterRequestTest, NoUpdaterWithoutAMaker) {
    // Started through Create() and not StartOrchestrator, so the fake updater's maker is not
    // installed.
    ASSERT_FALSE(Create().Start(m_interceptor));
    m_factory->Log()->Clear();
    TraceCapture traces;
    m_orchestrator->HandleUpdaterDownloaded_dsk("1", "/tmp/a.tar", "alice", kAlice);
    EXPECT_EQ(traces.Count("AgentUpdater creation failed"), 1u);
    // Without an updater there is no Start to fail, so no updater error is sent to the user; the
    // trace is the one sign.
    EXPECT_TRUE(Calls().empty());
}

}  // namespace
}  // namespace veyra::test
