// The status applications of two desktop users across restarts of the agent: the real veyra-status
// of each user on an Xvfb display with a private session bus (desktop_session.py), while the agent
// is stopped and started again at once, after two seconds, after thirty, and killed and started
// again. After each restart both applications log in to the new agent within seconds, show its
// connection again, and put the cloud's next block notice on their user's desktop.

#include <pwd.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "tests/lab/LabFixture.h"

namespace veyra::lab {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// A local account made for the test with a desktop session of its own in the lab's client
// namespace; the session, every process of the account and the account go at the end, even on
// failure.
class DesktopUser {
public:
    DesktopUser(const Lab& lab, std::string name, std::string display)
        : m_lab(lab),
          m_name(std::move(name)),
          m_display(std::move(display)),
          m_dir(lab.State() / ("desktop-" + m_name)) {
        m_made = Shell("useradd -M -N -s /bin/bash " + Quote(m_name));
        const passwd* entry = ::getpwnam(m_name.c_str());
        if (m_made.status != 0 || !entry) return;
        m_uid = static_cast<int>(entry->pw_uid);
        m_gid = static_cast<int>(entry->pw_gid);
        fs::create_directories(m_dir);
        if (::chown(m_dir.c_str(), m_uid, m_gid) != 0) m_uid = -1;
        fs::permissions(m_dir, fs::perms::owner_all);
    }
    ~DesktopUser() {
        if (m_started) (void)Session("stop " + Quote(m_dir.string()));
        if (m_uid < 0) return;
        for (int round = 0; round < 20 && KillProcesses() > 0; ++round) std::this_thread::sleep_for(milliseconds(100));
        Shell("userdel -f " + Quote(m_name));
    }
    DesktopUser(const DesktopUser&) = delete;
    DesktopUser& operator=(const DesktopUser&) = delete;

    bool Made() const { return m_uid >= 0; }
    std::string Problem() const { return m_made.output; }
    const std::string& Name() const { return m_name; }
    int Uid() const { return m_uid; }
    // The status application in the user's session (it returns once the tray item is on the bus).
    Result Start(const std::string& program, const std::string& icons) {
        m_started = true;
        return Session("start " + Quote(m_dir.string()) + " " + Quote(program) + " " + Quote(icons));
    }
    std::string Log() const { return ReadFile(m_dir / "veyra-status.log"); }
    // Every log of the session (the buses, the session's services, the application).
    std::string SessionLogs() const {
        std::string text;
        std::error_code ec;
        for (fs::directory_iterator it(m_dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".log")
                text += "--- " + it->path().filename().string() + "\n" + ReadFile(it->path());
        return text;
    }
    // The tray item's icon name, or the error.
    std::string Icon() const {
        const Result shown = Session("item " + Quote(m_dir.string()));
        const std::string key = "\"icon\": \"";
        const auto at = shown.output.find(key);
        if (shown.status != 0 || at == std::string::npos) return "error: " + shown.output;
        const auto end = shown.output.find('"', at + key.size());
        return shown.output.substr(at + key.size(), end - at - key.size());
    }
    // The labels of the tray menu's visible items, "|"-separated (or the error).
    std::string Shown() const {
        const Result shown = Session("item " + Quote(m_dir.string()));
        const std::string key = "\"shown\": [";
        const auto at = shown.output.find(key);
        if (shown.status != 0 || at == std::string::npos) return "error: " + shown.output;
        std::string labels = shown.output.substr(at + key.size(), shown.output.find(']', at) - at - key.size());
        std::string text;
        for (char c : labels) {
            if (c == '"') continue;
            text += c == ',' ? '|' : c;
        }
        std::string joined;
        for (size_t i = 0; i < text.size(); ++i)
            if (!(text[i] == ' ' && i > 0 && text[i - 1] == '|')) joined += text[i];
        return joined;
    }
    Result Click(const std::string& label) const {
        return Session("click " + Quote(m_dir.string()) + " " + Quote(label));
    }
    // The desktop notifications shown so far (as JSON), and how many of them carry the text.
    std::string Notes() const { return Session("notes " + Quote(m_dir.string())).output; }
    size_t NotesWith(const std::string& text) const { return Occurrences(Notes(), "\"" + text + "\""); }

private:
    Result Session(const std::string& arguments) const {
        return Shell(m_lab.InClient("setpriv --reuid=" + std::to_string(m_uid) + " --regid=" + std::to_string(m_gid) +
                                    " --clear-groups env -i PATH=/usr/bin:/bin DISPLAY=" + m_display +
                                    " VEYRA_ROOT=" + Quote((m_lab.State() / "root").string()) + " /usr/bin/python3 " +
                                    Quote(kRepo + "/tests/lab/desktop_session.py") + " " + arguments));
    }
    int KillProcesses() const { return KillProcessesOf(m_uid); }

    const Lab& m_lab;
    std::string m_name;
    std::string m_display;
    fs::path m_dir;
    Result m_made;
    int m_uid = -1;
    int m_gid = -1;
    bool m_started = false;
};

// VEYRA_LAB_STATUS_PROGRAM: another build of the status application (to compare a result with it).
std::string StatusProgram() {
    const char* other = std::getenv("VEYRA_LAB_STATUS_PROGRAM");
    return other != nullptr ? other : VEYRA_STATUS_PATH;
}

// The agent's connection file as it is now (inode and change time; empty when there is none).
std::string FileStamp(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::string();
    return std::to_string(info.st_ino) + "." + std::to_string(info.st_mtim.tv_sec) + "." +
           std::to_string(info.st_mtim.tv_nsec);
}

class LabStatusRestartTest : public LabAgentFixture {
protected:
    void SetUp() override {
        LabTest::SetUp();
        if (IsSkipped()) return;
        if (Shell("command -v tinyproxy Xvfb dbus-daemon dbus-monitor useradd userdel setpriv && /usr/bin/python3 -c "
                  "'import websockets, dbusmock, dbus, gi'")
                .status != 0)
            GTEST_SKIP()
                << "[needs package] tinyproxy, Xvfb, dbus-daemon, dbus-monitor, useradd, setpriv, python3-websockets, "
                   "python3-dbusmock and python3-gi";
        BringUpLab("sr", "");
        if (HasFatalFailure()) return;
        const Result notices = m_lab->AddBlockNotices();
        ASSERT_EQ(notices.status, 0) << notices.output;
        ASSERT_EQ(m_agent
                      ->Enroll("lab-user", {"podHost=pod.lab.test", "clientIdHost=clientid.lab.test",
                                            "blockNotificationService=wss://10.77.1.21:8443/notify",
                                            "blockNotificationProxy=10.77.1.21:3128"})
                      .status,
                  0);
        m_display = StartXDisplay(*m_lab);
        ASSERT_FALSE(m_display.empty()) << ReadFile(m_lab->State() / "logs/xvfb.log");
        const std::string tag = ProgramTag();
        for (const char* suffix : {"a", "b"}) {
            m_users.push_back(std::make_unique<DesktopUser>(*m_lab, "vsr" + tag + suffix, m_display));
            ASSERT_TRUE(m_users.back()->Made()) << m_users.back()->Problem();
        }
    }
    void TearDown() override {
        m_users.clear();
        LabAgentFixture::TearDown();
    }

    fs::path ConnectionFile() const { return m_lab->State() / "root/run/veyra-agent/scicmd"; }
    std::string ServiceLog() const { return ReadFile(m_lab->State() / "logs/block-notices.log"); }
    // The lines the user's status application writes to the agent's diagnostic log when it has
    // connected and logged in.
    size_t Logins(const DesktopUser& user) const {
        return m_agent->Count("(Notifier) (user " + user.Name() + ", uid " + std::to_string(user.Uid()) +
                              ") Using network extension");
    }
    std::string Logs() const {
        std::string text;
        for (const auto& user : m_users) text += "--- " + user->Name() + "\n" + user->Log();
        return text + "--- agent\n" + m_agent->Diagnostic();
    }
    // A blocked page until the cloud's notice channel of the (new) agent carried a notice for it.
    bool BlockedPageNotified() const {
        const auto notified = [&] {
            const std::string log = ServiceLog();
            return Occurrences(log, "BLOCKED ") - Occurrences(log, "notified=0");
        };
        const size_t before = notified();
        return WaitUntil(
            [&] {
                (void)m_agent->Fetch("http://blocked.lab.test/forbidden-page");
                return notified() > before;
            },
            seconds(60));
    }
    // Both desktops show the connected icon.
    bool BothShowConnected(seconds limit) const {
        return WaitUntil(
            [&] {
                for (const auto& user : m_users)
                    if (user->Icon() != "mb_light_connected") return false;
                return true;
            },
            limit);
    }

    std::string m_display;
    std::vector<std::unique_ptr<DesktopUser>> m_users;
};

TEST_F(LabStatusRestartTest, BothStatusApplicationsFollowEveryKindOfRestart) {
    ASSERT_TRUE(m_agent->Start());
    ASSERT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(60))) << m_agent->Status();
    for (const auto& user : m_users) {
        const Result started = user->Start(StatusProgram(), kRepo + "/apps/veyra-status/icons");
        ASSERT_EQ(started.status, 0) << started.output << user->SessionLogs();
    }
    ASSERT_TRUE(WaitUntil([&] { return Logins(*m_users[0]) >= 1 && Logins(*m_users[1]) >= 1; }, seconds(30))) << Logs();
    EXPECT_TRUE(BothShowConnected(seconds(30))) << m_users[0]->Icon() << " " << m_users[1]->Icon();
    ASSERT_TRUE(WaitUntil([&] { return ServiceLog().find("CONNECTED") != std::string::npos; }, seconds(60)))
        << ServiceLog();

    struct Restart {
        const char* name;
        int signal;
        seconds gap;
    };
    for (const Restart& restart : {Restart{"SIGTERM, started again at once", SIGTERM, seconds(0)},
                                   Restart{"SIGTERM, started again after 2 s", SIGTERM, seconds(2)},
                                   Restart{"SIGKILL, started again at once", SIGKILL, seconds(0)},
                                   Restart{"SIGTERM, started again after 30 s", SIGTERM, seconds(30)}}) {
        SCOPED_TRACE(restart.name);
        std::vector<size_t> logins;
        std::vector<size_t> notes;
        for (const auto& user : m_users) {
            logins.push_back(Logins(*user));
            notes.push_back(user->NotesWith("Page blocked"));
        }
        const size_t channels = Occurrences(ServiceLog(), "CONNECTED");
        const std::string before = FileStamp(ConnectionFile());
        ASSERT_TRUE(m_agent->Stop(restart.signal, seconds(60)));
        if (restart.gap.count() > 0) std::this_thread::sleep_for(restart.gap);
        ASSERT_TRUE(m_agent->Start());
        // Ready: the new agent's connection file (a killed agent's stays behind until then).
        ASSERT_TRUE(WaitUntil(
            [&] {
                const std::string now = FileStamp(ConnectionFile());
                return !now.empty() && now != before;
            },
            seconds(60)));
        const auto ready = std::chrono::steady_clock::now();
        // Both applications log in to the new agent.
        std::vector<double> followed(m_users.size(), -1);
        WaitUntil(
            [&] {
                bool all = true;
                for (size_t i = 0; i < m_users.size(); ++i) {
                    if (followed[i] < 0 && Logins(*m_users[i]) > logins[i])
                        followed[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - ready).count();
                    all = all && followed[i] >= 0;
                }
                return all;
            },
            seconds(60));
        std::printf("%s: the status applications followed %.1f s and %.1f s after the agent was ready\n", restart.name,
                    followed[0], followed[1]);
        for (size_t i = 0; i < m_users.size(); ++i) {
            EXPECT_GE(followed[i], 0) << m_users[i]->Name() << " never followed\n" << Logs();
            EXPECT_LE(followed[i], 5.0) << m_users[i]->Name();
        }
        // They show the new agent's connection once it has one.
        ASSERT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(60))) << m_agent->Status();
        EXPECT_TRUE(BothShowConnected(seconds(10))) << m_users[0]->Icon() << " " << m_users[1]->Icon();
        // The next block notice reaches both desktops.
        ASSERT_TRUE(WaitUntil([&] { return Occurrences(ServiceLog(), "CONNECTED") > channels; }, seconds(60)))
            << ServiceLog();
        ASSERT_TRUE(BlockedPageNotified()) << ServiceLog();
        for (size_t i = 0; i < m_users.size(); ++i) {
            EXPECT_TRUE(WaitUntil([&] { return m_users[i]->NotesWith("Page blocked") > notes[i]; }, seconds(15)))
                << m_users[i]->Name() << ": " << m_users[i]->Notes() << "\n"
                << Logs();
        }
    }
}

// A switch the agent refuses: the desktop user, who has no login session on the machine, turns ZTNA
// off from the tray. The agent refuses it (it acts on the whole machine); the application tells the
// user why on the desktop and writes it to the agent's diagnostic log; ZTNA stays on.
TEST_F(LabStatusRestartTest, ARefusedSwitchIsToldToTheUserOnTheDesktopAndInTheLog) {
    ASSERT_TRUE(m_agent->Start());
    ASSERT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(60))) << m_agent->Status();
    DesktopUser& user = *m_users[0];
    const Result started = user.Start(StatusProgram(), kRepo + "/apps/veyra-status/icons");
    ASSERT_EQ(started.status, 0) << started.output << user.SessionLogs();
    ASSERT_TRUE(
        WaitUntil([&] { return ("|" + user.Shown() + "|").find("|Disable ZTNA|") != std::string::npos; }, seconds(30)))
        << user.Shown();
    const Result clicked = user.Click("Disable ZTNA");
    ASSERT_EQ(clicked.status, 0) << clicked.output;
    const std::string told = "ZTNA can't be disabled because your account has no login session on this computer.";
    std::string notes;
    EXPECT_TRUE(WaitUntil(
        [&] {
            notes = user.Notes();
            return notes.find("[\"Orvalle Veyr Agent\", \"" + told + "\"") != std::string::npos;
        },
        seconds(15)))
        << notes << "\n"
        << Logs();
    EXPECT_TRUE(m_agent->WaitForDiagnostic(
        "(Notifier) (user " + user.Name() + ", uid " + std::to_string(user.Uid()) + ") " + told, seconds(10)))
        << m_agent->Diagnostic();
    EXPECT_EQ(m_agent->Count("disabled ZTNA in Veyr Agent"), 0u);
    EXPECT_NE(("|" + user.Shown() + "|").find("|Disable ZTNA|"), std::string::npos) << user.Shown();
}

}  // namespace
}  // namespace veyra::lab
