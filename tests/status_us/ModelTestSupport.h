/*
 * Runs a real status model against a fake agent, with the clock, network state and configuration
 * under the test's control. The ModelRig constructor fills environment, a test may then adjust it,
 * and Start creates the agent and the model and waits until the two are connected. Notifications
 * are collected in m_posted while WaitPosted or Pump runs the context, so a test that does neither
 * sees nothing new. The small functions at the end build the tagged JSON values and raw bytes for
 * messages.
 */
#pragma once
// The status model under test: a fake agent (pyzmq) for its connection, its notifications on a GLib
// main context of the test's own (no display), a fake clock and network state.

#include <glib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ipc_us/notification_client/ClientTestSupport.h"
#include "status_us/ModelEventBus.h"
#include "status_us/VeyraModel.h"

namespace veyra::test {

// One delivered notification; the rig keeps them in order of delivery, and WaitPosted returns an
// index into that list.
struct Posted {
    std::string name;
    status::UserInfo info;
};

// Replace members of environment before Start, which passes it to the model. The clock, network
// and config values may change later, because the lambdas read them on every call. Those lambdas
// hold this, so a rig must stay where it was built.
class ModelRig {
public:
    ModelRig() {
        m_context = g_main_context_new();
        m_bus = status::GLibModelEventBus::Create(m_context);
        m_bus->AddObserver("*", [this](const std::string& name, const status::UserInfo& info) {
            m_posted.push_back({name, info});
        });
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/vmodel-XXXXXX";
        m_scratch = ::mkdtemp(pattern);
        std::filesystem::create_directories(m_scratch + "/data");
        std::filesystem::create_directories(m_scratch + "/tmp");
        environment.bus = m_bus;
        environment.makeConnector = [this](NotificationClientDelegate* delegate) {
            return std::make_shared<NotificationClientConnector>("example.test", delegate, ClientOptions(m_run.Path()));
        };
        environment.now = [this] { return clock.load(); };
        environment.networkState = [this] { return network.load(); };
        environment.configText = [this](const std::string& key, const std::string& fallback) {
            // The model may ask from another thread, so a test changes config through SetConfig
            // once the model is running.
            std::lock_guard lock(m_mutex);
            const auto found = config.find(key);
            return found == config.end() ? fallback : found->second;
        };
        environment.configBool = [](const std::string&, bool fallback) { return fallback; };
        environment.temporaryDirectory = m_scratch + "/tmp";
        environment.dataDirectory = m_scratch + "/data";
        // Short waits, so that tests of the reminder and the installer signal finish quickly.
        environment.reminderPoll = std::chrono::milliseconds(20);
        environment.installerSignalWait = std::chrono::milliseconds(10);
    }
    // The order matters. The model stops and goes first, then its connectors are waited for while
    // the agent still exists, and then the agent goes. The last Pump delivers what is still queued
    // before the context is released. The reset calls are needed because m_run is declared after
    // model and agent and would otherwise be destroyed before them.
    ~ModelRig() {
        if (model) model->Stop();
        model.reset();
        WaitForReleasedConnectors();
        agent.reset();
        Pump(std::chrono::milliseconds(0));
        g_main_context_unref(m_context);
        // With an error code the removal reports failure without throwing, which a destructor must
        // not do.
        std::error_code ignored;
        std::filesystem::remove_all(m_scratch, ignored);
    }

    // Fake agent and model, connected, the model's subscriptions in place at the agent.
    bool Start() {
        agent = std::make_unique<FakeAgent>(m_run.Path());
        if (!agent->Ready()) return false;
        model = status::VeyraModel::Create(environment);
        return WaitPosted(status::kVeyraDCommConnChanged, std::chrono::seconds(10)) >= 0 && WaitSubscribed();
    }
    // Waits until the model's subscriptions ("ALL" and the user's own topic) have reached the agent:
    // a notification published before that would not reach the model.
    bool WaitSubscribed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return agent->WaitForSubscription("ALL", limit) && agent->WaitForSubscription("tester", limit);
    }

    // Runs the main context for a while, or until a notification of the name has been delivered (its
    // index, or -1).
    int WaitPosted(const std::string& name, std::chrono::milliseconds limit, std::size_t from = 0) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            while (g_main_context_iteration(m_context, FALSE)) {
            }
            for (std::size_t i = from; i < m_posted.size(); ++i)
                if (m_posted[i].name == name) return static_cast<int>(i);
            if (Clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Waits for a name that nothing posts, so the context runs for the whole limit.
    void Pump(std::chrono::milliseconds limit) { (void)WaitPosted("\x01never", limit); }
    // Counts what has been delivered and does not run the context itself; call Pump first to
    // include queued notifications.
    std::size_t Count(const std::string& name, std::size_t from = 0) {
        std::size_t count = 0;
        for (std::size_t i = from; i < m_posted.size(); ++i) count += m_posted[i].name == name;
        return count;
    }
    // Clearing this list makes indexes from earlier WaitPosted calls useless.
    std::vector<Posted>& PostedSoFar() { return m_posted; }
    const std::string& RunPath() const { return m_run.Path(); }
    const std::string& Scratch() const { return m_scratch; }
    void SetConfig(const std::string& key, const std::string& value) {
        std::lock_guard lock(m_mutex);
        config[key] = value;
    }

    status::VeyraModelEnvironment environment;
    std::shared_ptr<status::VeyraModel> model;
    std::unique_ptr<FakeAgent> agent;
    std::atomic<int64_t> clock{1700000000};
    std::atomic<util::NetworkState> network{util::NetworkState::Connected};
    std::map<std::string, std::string> config;

private:
    RunDirectory m_run;
    std::mutex m_mutex;
    GMainContext* m_context = nullptr;
    std::shared_ptr<status::GLibModelEventBus> m_bus;
    std::vector<Posted> m_posted;
    std::string m_scratch;
};

// Escapes quotes and backslashes only, so a"b becomes {"s":"a\"b"}; text with control characters
// would not give valid JSON.
inline std::string Str(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return "{\"s\":\"" + escaped + "\"}";
}
inline std::string Num(int value) { return "{\"i32\":" + std::to_string(value) + "}"; }
// The value is written as given, so keep it within 0 to 255.
inline std::string Byte(int value) { return "{\"u8\":" + std::to_string(value) + "}"; }
// The four bytes in the machine's own order. The length is passed because the bytes may include
// zeros: 1 is 01 00 00 00 on a little-endian machine.
inline std::string Int32Bytes(int32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

}  // namespace veyra::test
