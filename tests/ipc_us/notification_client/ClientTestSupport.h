/*
 * Lets a test drive both sides of the notification client and wait for what happens. Control lines
 * go to a Python child as JSON; a reader thread parses the JSON events it prints and stores
 * commands, subscriptions and progress under a mutex, where a condition variable wakes the waiting
 * test. The delegate works the same way for the client's callbacks, turning each into a line of
 * text that can be searched by index. Waits have time limits, so callers must check what they
 * return or the state afterwards.
 */
#pragma once
// What the status application's client tests share: a run directory of their own, a fake agent
// (fake_agent.py, pyzmq) driven over its standard input, and a delegate that records every call.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc_us/notification_client/NotificationClientConnector.h"

namespace veyra::test {

using Clock = std::chrono::steady_clock;

// A private directory under /tmp (sticky, root-owned) that stands for the agent's run directory.
class RunDirectory {
public:
    RunDirectory() {
        // mkdtemp writes the chosen name into this array, so a string literal would not do. It
        // creates the directory with mode 0700, which the chmod below widens.
        char pattern[] = "/tmp/vnc-XXXXXX";
        m_path = ::mkdtemp(pattern);
        ::chmod(m_path.c_str(), 0755);
        std::filesystem::create_directories(m_path + "/users");
        ::chmod((m_path + "/users").c_str(), 0755);
    }
    ~RunDirectory() {
        // With an error_code, file-system errors are not thrown; an exception leaving a destructor
        // would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// One decoded call of the delegate, as text ("Status:{...}", "Version:1.2.3,url,1", "Connected:1").
class RecordingClientDelegate : public NotificationClientDelegate {
public:
    void HandleSettingsMsg(const sci::SettingsUsedByUIJSON& r) override { Add("Settings:" + r.json); }
    void HandleAuthRequired(const sci::AuthInfo& r) override { Add("Auth:" + Bit(r.skipCertValidation)); }
    void HandleStatusMsg(const sci::StatusInfoJSON& r) override { Add("Status:" + r.json); }
    void HandleUserNotification(const sci::UserNotificationInfo& r) override {
        Add("Notify:" + r.title + "," + r.message + "," + r.url + "," + std::to_string(r.flag));
    }
    void HandleUpdaterError(const sci::UpdaterErrorInfo& r) override { Add("UpdaterError:" + std::to_string(r.error)); }
    void HandleLaunchInstallerForUpdate(const sci::LaunchInstallerForUpdateInfo& r) override {
        Add("LaunchInstaller:" + r.path);
    }
    void HandleEnableTrace(const sci::EnableTraceInfo& r) override { Add("EnableTrace:" + Bit(r.enable)); }
    void HandleVersionInfoChange(const sci::LatestVersionInfo& r) override {
        Add("Version:" + r.version + "," + r.url + "," + Bit(r.prompt));
    }
    void HandleCrashNotifier() override { Add("Crash"); }
    void HandleEmulateUpdateClick() override { Add("EmulateUpdateClick"); }
    void HandleEnabledWebViewDevTools() override { Add("DevTools"); }
    void HandleSamlLogout(const sci::SamlSessionPathInfo& r) override { Add("SamlLogout:" + r.path); }
    void HandleDumpCookies(const sci::DumpCookiesPathInfo& r) override { Add("DumpCookies:" + r.path); }
    void HandleServiceConnectionStatusChanged(bool connected) override {
        Add(std::string("Connected:") + (connected ? "1" : "0"));
        // The callback is copied under the lock but called after its release, because it may
        // itself use Calls or OnConnection, which take the same non-recursive mutex.
        std::function<void(bool)> call;
        {
            std::lock_guard lock(m_mutex);
            call = m_onConnection;
        }
        if (call) call(connected);
    }
    void HandleCommandRefused(int32_t command, bool disable, const std::string& reason) override {
        Add("Refused:" + std::to_string(command) + "," + Bit(disable) + "," + reason);
    }
    // Called after each connection change, on the client's thread.
    void OnConnection(std::function<void(bool)> call) {
        std::lock_guard lock(m_mutex);
        m_onConnection = std::move(call);
    }

    // Waits until a call satisfies the predicate (up to the limit); the index of the first such call.
    int WaitFor(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds limit,
                std::size_t from = 0) {
        std::unique_lock lock(m_mutex);
        int found = -1;
        // The predicate also runs before the first wait, so calls already recorded count too. The
        // comma expression returns true even for index 0, and a timeout leaves -1. match runs
        // under the mutex and must not call back into this object.
        m_changed.wait_for(lock, limit, [&] {
            for (std::size_t i = from; i < m_calls.size(); ++i)
                if (match(m_calls[i])) return found = static_cast<int>(i), true;
            return false;
        });
        return found;
    }
    int WaitForCall(const std::string& call, std::chrono::milliseconds limit, std::size_t from = 0) {
        return WaitFor([&](const std::string& c) { return c == call; }, limit, from);
    }
    std::vector<std::string> Calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    std::size_t Count() {
        std::lock_guard lock(m_mutex);
        return m_calls.size();
    }

private:
    static std::string Bit(bool value) { return value ? "1" : "0"; }
    void Add(std::string call) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_calls;
    std::function<void(bool)> m_onConnection;
};

// A command the fake agent received: its parts and when (the agent's monotonic clock, seconds).
struct ReceivedCommand {
    std::vector<std::string> parts;
    double time = 0;
    int32_t Id() const {
        // The id is four bytes in the machine's own byte order, copied with memcpy to avoid an
        // unaligned read. An empty command or a first part of another size gives -1.
        int32_t id = -1;
        if (!parts.empty() && parts[0].size() == 4) std::memcpy(&id, parts[0].data(), 4);
        return id;
    }
};

inline std::string FromHex(const std::string& hex) {
    std::string bytes;
    // Two digits make one byte, and an odd last digit is dropped. Writing i + 1 < size also works
    // for an empty string, where size - 1 would wrap. Text that is not hex makes stoi throw.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

inline double MonotonicSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// fake_agent.py in a child process, in the run directory given.
class FakeAgent {
public:
    explicit FakeAgent(const std::string& runDirectory) {
        int in[2], out[2];
        // O_CLOEXEC keeps the parent's pipe ends out of the child, while the copies made by
        // adddup2 stay open as 0 and 1. If a pipe cannot be made, there is no child and Ready
        // stays false.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string python = "/usr/bin/python3";
        std::string script = std::string(VEYRA_SOURCE_DIR) + "/tests/ipc_us/notification_client/fake_agent.py";
        std::string run = runDirectory;
        char* argv[] = {python.data(), script.data(), run.data(), nullptr};
        if (::posix_spawn(&m_pid, python.c_str(), &actions, nullptr, argv, environ) != 0) m_pid = -1;
        // The parent's copies of the child's ends are closed next. If out[1] stayed open here, the
        // reader would never see the end of the output and the joins in Stop and Kill would hang.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_control = ::fdopen(in[1], "w");
        m_reader = std::thread([this, fd = out[0]] { Read(fd); });
        std::unique_lock lock(m_mutex);
        // The wait also ends when the output closes, as after a failed spawn, or after 20 seconds,
        // so callers have to check Ready.
        m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_ready || m_ended; });
    }
    ~FakeAgent() { Stop(); }

    bool Ready() {
        std::lock_guard lock(m_mutex);
        return m_ready;
    }
    // Sends a control line and waits until it has taken effect (a quit is not waited for).
    void Control(const std::string& line) {
        if (!m_control) return;
        std::unique_lock lock(m_mutex);
        // The count is read before the line is sent, so a reply that arrives before the wait
        // starts is still noticed. Send from one thread at a time: a reply to another line would
        // end this wait as well.
        const std::size_t before = m_done;
        lock.unlock();
        std::fputs((line + "\n").c_str(), m_control);
        std::fflush(m_control);
        if (line.find("\"quit\"") != std::string::npos) return;
        lock.lock();
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_done > before || m_ended; });
    }
    void Publish(const std::string& partsJson) { Control("{\"op\":\"publish\",\"parts\":" + partsJson + "}"); }
    // Waits until a subscriber's subscription to the topic has reached the agent's publishing socket
    // (what is published before that does not reach that subscriber); false when none came in time.
    bool WaitForSubscription(const std::string& topic, std::chrono::milliseconds limit) {
        std::unique_lock lock(m_mutex);
        // The agent's end wakes the wait but gives false. Topics are never taken off the list, so
        // one seen earlier satisfies the call at once.
        return m_changed.wait_for(lock, limit, [&] {
            return m_ended || std::find(m_subscriptions.begin(), m_subscriptions.end(), topic) != m_subscriptions.end();
        }) && !m_ended;
    }
    // Ends the fake agent (its connection file goes) and waits for it.
    void Stop() {
        if (m_control) {
            Control("{\"op\":\"quit\"}");
            std::fclose(m_control);
            m_control = nullptr;
        }
        if (m_pid > 0) {
            int status = 0;
            // Polls for up to 50 * 100 ms = 5 seconds. Once the loop has reaped the child, the
            // next waitpid returns -1 and not 0, so SIGKILL goes only to a child that is still
            // running.
            for (int i = 0; i < 50 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (::waitpid(m_pid, &status, WNOHANG) == 0) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
            }
            m_pid = -1;
        }
        // The join comes after the child is gone, because Read ends only when the child's end of
        // the pipe closes.
        if (m_reader.joinable()) m_reader.join();
    }
    // Kills the fake agent as a crash would: its connection file and socket files stay behind.
    void Kill() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        if (m_control) {
            std::fclose(m_control);
            m_control = nullptr;
        }
        if (m_reader.joinable()) m_reader.join();
    }
    std::vector<ReceivedCommand> Commands() {
        std::lock_guard lock(m_mutex);
        return m_commands;
    }
    // Waits until at least count commands with the id arrived; those commands.
    std::vector<ReceivedCommand> WaitForCommands(int32_t id, std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(m_mutex);
        std::vector<ReceivedCommand> found;
        // The result is rebuilt from all stored commands at each wake-up, including those from
        // before the call. After a timeout it holds fewer than count, so callers check its size.
        m_changed.wait_for(lock, limit, [&] {
            found.clear();
            for (const auto& command : m_commands)
                if (command.Id() == id) found.push_back(command);
            return found.size() >= count;
        });
        return found;
    }

private:
    void Read(int fd) {
        FILE* input = ::fdopen(fd, "r");
        char* line = nullptr;
        std::size_t capacity = 0;
        while (input && ::getline(&line, &capacity, input) > 0) {
            // A line that is not valid JSON or lacks a needed field throws and is skipped, and the
            // reader goes on with the next one.
            try {
                const auto event = boost::json::parse(line).as_object();
                std::lock_guard lock(m_mutex);
                if (event.at("ev").as_string() == "ready") {
                    m_ready = true;
                } else if (event.at("ev").as_string() == "done") {
                    ++m_done;
                } else if (event.at("ev").as_string() == "sub") {
                    m_subscriptions.push_back(FromHex(std::string(event.at("topic").as_string())));
                } else if (event.at("ev").as_string() == "unsub") {
                    // A departed subscriber: nothing waits for that.
                } else {
                    ReceivedCommand command;
                    command.time = event.at("t").to_number<double>();
                    for (const auto& part : event.at("parts").as_array())
                        command.parts.push_back(FromHex(std::string(part.as_string())));
                    m_commands.push_back(std::move(command));
                }
                m_changed.notify_all();
            } catch (const std::exception&) {
            }
        }
        std::free(line);
        if (input) std::fclose(input);
        // The waits on the agent's readiness, replies and subscriptions also test m_ended, so
        // setting it here releases them without using up their time limits.
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_changed.notify_all();
    }

    // -1 means no child. The checks for m_pid > 0 matter because kill with -1 would signal every
    // process this user may signal.
    pid_t m_pid = -1;
    FILE* m_control = nullptr;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ready = false;
    bool m_ended = false;
    std::size_t m_done = 0;
    std::vector<ReceivedCommand> m_commands;
    std::vector<std::string> m_subscriptions;
};

inline NotificationClientOptions ClientOptions(const std::string& runDirectory, const std::string& user = "Tester") {
    NotificationClientOptions options;
    options.runDirectory = runDirectory;
    options.agentOwner = ::geteuid();
    // The name is captured by value because the options may outlive the parameter. Clearing the
    // error reports success to the caller.
    options.userName = [user](boost::system::error_code& error) {
        error.clear();
        return user;
    };
    return options;
}

}  // namespace veyra::test
