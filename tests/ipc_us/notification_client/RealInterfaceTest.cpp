// The client against the agent's own service-control interface and UI comm (in this process): the
// connection sequence as the agent sees it, documents larger than a request may be, commands acting
// for the client's own user, the agent's restart; and the client's own lifecycle (start time-out,
// the last reference dropped from a delegate call).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc_us/notification_client/ClientTestSupport.h"
#include "ipc_us/sci/SciSupport.h"
#include "ipc_us/uicomm_dsk/UICommImpl_dsk.h"
#include "util/threading_us/ThreadPool.h"

namespace veyra {
namespace {

using namespace std::chrono_literals;

// Stands on the agent's side and writes each request down as one line, name first and then the
// arguments, so a test can wait for an exact text. The list is locked because requests are added
// while the test's thread is waiting.
class RecordingUIDelegate final : public UICommDelegate {
public:
    void HandleNotifierLogin(const std::string& user, const std::string& domain, const UIRequestPeer&) override {
        Add("login:" + user + "," + domain);
    }
    void HandleRequestForSettings(const std::string& user, const UIRequestPeer&) override { Add("settings:" + user); }
    void HandleReconnect(const std::string& user, const UIRequestPeer&) override { Add("reconnect:" + user); }
    void HandleUpdaterDownloaded_dsk(const std::string& url, const std::string& path, const std::string& user,
                                     const UIRequestPeer&) override {
        Add("downloaded:" + url + "," + path + "," + user);
    }
    void HandleLogMessage(const std::string& flag, const std::string& message) override {
        Add("log:" + flag + "," + message);
    }
    void HandleDisableService(const std::string& value, const std::string& reason, const std::string& user,
                              const UIRequestPeer&) override {
        Add("disable:" + value + "," + reason + "," + user);
    }
    void HandleDisableAccelMode(const std::string& value, const std::string& user, const UIRequestPeer&) override {
        Add("accel:" + value + "," + user);
    }
    void HandleDisableZTNA(const std::string& value, const std::string& user, const UIRequestPeer&) override {
        Add("ztna:" + value + "," + user);
    }
    // Offers no name to fall back on, so a user seen in a recorded line did not come from here.
    std::string GetDefaultUserName() override { return std::string(); }

    // Searches the whole list, so a call that came before the wait is found too. It therefore
    // cannot tell a repeated call from the first one; a test that needs a second login uses a new
    // recorder.
    bool WaitFor(const std::string& call, std::chrono::milliseconds limit) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] {
            for (const auto& c : m_calls)
                if (c == call) return true;
            return false;
        });
    }

private:
    void Add(std::string call) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
        // Wakes the waiter on every call; its predicate decides whether this was the one it wants.
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_calls;
};

// The name belonging to the process's effective user id, or an empty string when the lookup fails.
std::string OwnUser() {
    std::string name;
    gid_t group = 0;
    return sci::LookUpUser(::geteuid(), name, group) ? name : std::string();
}

// Agent and client run in the same process, so the user the agent sees on the other end of a
// connection is the one the client takes for its own.
class RealInterfaceTest : public ::testing::Test {
protected:
    // Uses whatever pool m_pool holds at the time, so after a restart the new pool has to be in
    // place first.
    void StartAgent() {
        UICommOptions options;
        options.sci.directory = m_run.Path();
        options.boolSetting = [](const std::string&, bool) { return true; };
        options.providers = m_providers;
        m_ui = UICommImpl_dsk::Create(&m_agentSide, m_pool, options);
    }
    void StartClient() {
        auto options = test::ClientOptions(m_run.Path());
        options.userName = nullptr;  // the process's own user, as the agent sees it
        m_client = std::make_unique<NotificationClientConnector>("corp.test", &m_delegate, options);
        boost::system::error_code error;
        ASSERT_TRUE(m_client->Start("", error));
    }
    // The client goes before the delegate it calls and before the agent. The pool is stopped
    // before the interface that was given it is released, in the same order as in the restart
    // tests.
    void TearDown() override {
        m_client.reset();
        m_pool->Stop();
        m_ui.reset();
    }

    // The agent's providers: a tunnel that runs and a proxy that is starting.
    class Providers final : public ProviderControl {
    public:
        ProviderStates States() override { return {eProviderConnected, eProviderConnecting}; }
        void Stop(const UIRequestPeer&) override {}
    };

    // Declared first and so destroyed last: the sockets and files of both sides lie in this
    // directory.
    test::RunDirectory m_run;
    std::shared_ptr<Providers> m_providers = std::make_shared<Providers>();
    RecordingUIDelegate m_agentSide;
    std::shared_ptr<util::ThreadPool> m_pool = std::make_shared<util::ThreadPool>("RealInterfaceTest", 2);
    std::shared_ptr<UICommImpl_dsk> m_ui;
    test::RecordingClientDelegate m_delegate;
    std::unique_ptr<NotificationClientConnector> m_client;
};

TEST_F(RealInterfaceTest, LogsInAsItsOwnUserAndItsCommandsActForThatUser) {
    StartAgent();
    StartClient();
    ASSERT_GE(m_delegate.WaitForCall("Connected:1", 10s), 0);
    // The test passes no user to any of the commands, so the name in the recorded lines has to
    // come from the client and the agent.
    const std::string user = OwnUser();
    ASSERT_FALSE(user.empty());
    EXPECT_TRUE(m_agentSide.WaitFor("login:" + user + ",corp.test", 5s));
    m_client->SendRequestForSettings();
    m_client->SendDisableService(true, "lunch");
    m_client->SendUpdaterDownloaded("https://u.test/x.tar", "/tmp/x/veyra-updater.dmg");
    EXPECT_TRUE(m_agentSide.WaitFor("settings:" + user, 5s));
    EXPECT_TRUE(m_agentSide.WaitFor("disable:true,lunch," + user, 5s));
    EXPECT_TRUE(m_agentSide.WaitFor("downloaded:https://u.test/x.tar,/tmp/x/veyra-updater.dmg," + user, 5s));
}

// A command whose reply carries content: the providers' states, and an answer in every outcome.
TEST_F(RealInterfaceTest, TheProvidersStatesComeBackAndEveryQuestionIsAnswered) {
    // Lives in the test's frame, while the client lasts until TearDown. The callback refers to it,
    // so the test waits for the answer to each question it asks before it returns.
    struct Outcome {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> answers;
        void Add(std::string text) {
            std::lock_guard lock(mutex);
            answers.push_back(std::move(text));
            changed.notify_all();
        }
        bool WaitFor(std::size_t count) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, 10s, [&] { return answers.size() >= count; });
        }
    } outcome;
    // Gives "answered,code,tunnel,proxy"; the bool is printed as 1 or 0.
    const auto record = [&outcome](bool answered, unsigned short code, int32_t tunnel, int32_t proxy) {
        outcome.Add(std::to_string(answered) + "," + std::to_string(code) + "," + std::to_string(tunnel) + "," +
                    std::to_string(proxy));
    };
    StartAgent();
    StartClient();
    ASSERT_GE(m_delegate.WaitForCall("Connected:1", 10s), 0);
    m_client->SendProviderControl("status", record);
    m_client->SendProviderControl("restart", record);
    ASSERT_TRUE(outcome.WaitFor(2));
    // "status" is answered with code 0 and the two states from Providers, 3 for connected and 2
    // for connecting. "restart" is refused with code 6 and zero states, but it still counts as
    // answered.
    EXPECT_EQ(outcome.answers, (std::vector<std::string>{"1,0,3,2", "1,6,0,0"}));

    // The agent gone: the question is still answered, without a reply.
    m_pool->Stop();
    m_ui.reset();
    m_client->SendProviderControl("status", record);
    ASSERT_TRUE(outcome.WaitFor(3));
    // The leading 0 marks that no reply came; the code and the states are then 0 and mean nothing.
    EXPECT_EQ(outcome.answers.back(), "0,0,0,0");
}

TEST_F(RealInterfaceTest, DocumentsUpToTheAgentsLargestPartArriveWhole) {
    StartAgent();
    StartClient();
    ASSERT_GE(m_delegate.WaitForCall("Connected:1", 10s), 0);
    // The real agent offers the test no view of its subscriptions, so a pause takes the place of
    // WaitForSubscriptions.
    std::this_thread::sleep_for(300ms);
    // Far above a request's 4096 bytes, up to the largest part the agent publishes.
    for (const std::size_t size :
         {std::size_t{5000}, std::size_t{200000}, std::size_t(sci::kMaxNotificationPartSize)}) {
        SCOPED_TRACE(size);
        // The fixed text takes 17 characters, 15 before the padding and 2 after it, so the
        // document is exactly size bytes long and the last round lands on the limit itself.
        const std::string status = "{\"cs\":3,\"pad\":\"" + std::string(size - 17, 'x') + "\"}";
        ASSERT_EQ(status.size(), size);
        const std::size_t mark = m_delegate.Count();
        m_ui->SendStatusJSON(status, "");
        EXPECT_GE(m_delegate.WaitForCall("Status:" + status, 5s, mark), 0);
        // Here the fixed text is 29 characters, so size - 30 of padding makes the document one
        // byte shorter than size.
        const std::string settings = "{\"p\":[true,true,true],\"x\":\"" + std::string(size - 30, 'y') + "\"}";
        m_ui->SendSettingsUsedByUIJSON(settings, OwnUser());
        EXPECT_GE(m_delegate.WaitForCall("Settings:" + settings, 5s, mark), 0);
    }
    EXPECT_TRUE(m_client->IsConnected());
    // Still the first connection: no large document made the client drop it and start over.
    EXPECT_EQ(m_client->ConnectionCount(), 1u);
}

TEST_F(RealInterfaceTest, ReconnectsWhenTheAgentsInterfaceComesBack) {
    StartAgent();
    StartClient();
    ASSERT_GE(m_delegate.WaitForCall("Connected:1", 10s), 0);
    // Taken after the first "Connected:1", so the one awaited further down must belong to the new
    // interface.
    const std::size_t mark = m_delegate.Count();
    m_pool->Stop();
    m_ui.reset();
    // The loss has to be noticed before the interface returns; the test below covers the case
    // where it returns at once.
    ASSERT_GE(m_delegate.WaitForCall("Connected:0", 10s, mark), 0);
    // The old pool has been stopped, so the new interface gets one of its own.
    m_pool = std::make_shared<util::ThreadPool>("RealInterfaceTest", 2);
    const auto back = test::Clock::now();
    StartAgent();
    ASSERT_GE(m_delegate.WaitForCall("Connected:1", 10s, mark), 0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(test::Clock::now() - back);
    std::printf("reconnected %lld ms after the interface was back\n", static_cast<long long>(took.count()));
    EXPECT_LT(took, 6s);
    // Leaves time for the subscription to reach the new publisher, which would otherwise drop the
    // status.
    std::this_thread::sleep_for(300ms);
    const std::size_t again = m_delegate.Count();
    m_ui->SendStatusJSON("{\"cs\":4}", "");
    EXPECT_GE(m_delegate.WaitForCall("Status:{\"cs\":4}", 5s, again), 0);
}

// The agent's interface stopped and made again at once, at the same paths: the client's sockets
// would carry on with the new one by themselves, but the new agent must hear the login (and make
// the user's endpoints anew), within seconds.
TEST_F(RealInterfaceTest, AnInterfaceBackAtOnceHearsTheLoginAgain) {
    StartAgent();
    StartClient();
    ASSERT_GE(m_delegate.WaitForCall("Connected:1", 10s), 0);
    const std::string user = OwnUser();
    // Waits for the first login, so that it cannot arrive late and blur what the restart causes.
    ASSERT_TRUE(m_agentSide.WaitFor("login:" + user + ",corp.test", 5s));
    m_pool->Stop();
    m_ui.reset();
    m_pool = std::make_shared<util::ThreadPool>("RealInterfaceTest", 2);
    // A recorder of its own: m_agentSide already holds the same login text, and waiting on it
    // would succeed at once.
    RecordingUIDelegate newAgent;
    UICommOptions options;
    options.sci.directory = m_run.Path();
    options.boolSetting = [](const std::string&, bool) { return true; };
    // Built by hand because StartAgent would connect the interface to m_agentSide.
    m_ui = UICommImpl_dsk::Create(&newAgent, m_pool, options);
    const auto back = test::Clock::now();
    EXPECT_TRUE(newAgent.WaitFor("login:" + user + ",corp.test", 5s));
    std::printf("logged in again %lld ms after the interface was back\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(test::Clock::now() - back).count()));
    // Published until the client's subscription has reached the new publisher.
    const std::size_t mark = m_delegate.Count();
    bool arrived = false;
    // At most 50 attempts of 200 ms each, about ten seconds. Sending repeatedly replaces a fixed
    // pause, since a status published before the subscription arrives is lost.
    for (int attempt = 0; attempt < 50 && !arrived; ++attempt) {
        m_ui->SendStatusJSON("{\"cs\":5}", "");
        arrived = m_delegate.WaitForCall("Status:{\"cs\":5}", 200ms, mark) >= 0;
    }
    EXPECT_TRUE(arrived);
    // Gone before the delegate it calls.
    m_client.reset();
    // newAgent ends with this function, before TearDown runs, so the interface that was given its
    // address has to be released here.
    m_pool->Stop();
    m_ui.reset();
}

TEST(NotificationClientLifecycleTest, StartGivesUpAfterItsTimeOut) {
    test::RunDirectory run;
    test::RecordingClientDelegate delegate;
    auto options = test::ClientOptions(run.Path());
    // The thread is held up for 1500 ms at its start, well beyond the 200 ms that Start may wait.
    options.startTimeout = 200ms;
    options.commandThreadStarted = [] { std::this_thread::sleep_for(1500ms); };
    const auto started = test::Clock::now();
    {
        // The inner scope makes the destructor run before the second time measurement.
        NotificationClientConnector client("d", &delegate, options);
        boost::system::error_code error;
        EXPECT_FALSE(client.Start("", error));
        EXPECT_EQ(error, boost::system::errc::timed_out);
        // Below the thread's 1500 ms, so Start came back on its own time-out and did not wait for
        // the thread.
        EXPECT_LT(test::Clock::now() - started, 1s);
    }
    // The thread was let go, and the destructor waited for it.
    EXPECT_GE(test::Clock::now() - started, 1500ms);
    EXPECT_EQ(delegate.Count(), 0u);
}

TEST(NotificationClientLifecycleTest, TheLastReferenceDroppedInADelegateCallIsReleasedOnAnotherThread) {
    test::RunDirectory run;
    test::FakeAgent agent(run.Path());
    ASSERT_TRUE(agent.Ready());
    test::RecordingClientDelegate delegate;
    auto client = std::make_shared<NotificationClientConnector>("d", &delegate, test::ClientOptions(run.Path()));
    // Observes the client without keeping it alive, so its expiry shows that the last reference is
    // gone.
    std::weak_ptr<NotificationClientConnector> watch = client;
    std::shared_ptr<NotificationClientConnector> held = client;
    // Runs on the client's own thread. The destructor waits for that thread, so destroying the
    // client right here would make the thread wait for itself; ReleaseConnector hands the
    // reference over instead.
    delegate.OnConnection([&held](bool connected) {
        if (connected) ReleaseConnector(std::move(held));
    });
    boost::system::error_code error;
    ASSERT_TRUE(client->Start("", error));
    // Gives up the test's own reference, so that held is the one the client's life depends on.
    client.reset();
    ASSERT_GE(delegate.WaitForCall("Connected:1", 10s), 0);
    const auto deadline = test::Clock::now() + 5s;
    while (!watch.expired() && test::Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(watch.expired());
    // Expiry only shows that the count has reached zero. This waits for the release itself to
    // finish, while the delegate, the agent and the run directory still exist.
    WaitForReleasedConnectors();
    // The callback refers to held, which is destroyed before the delegate, so it is taken out
    // first.
    delegate.OnConnection(nullptr);
}

}  // namespace
}  // namespace veyra
