#pragma once
// A desktop user of the lab's client namespace with a session of its own: a local account made for
// the test (its home in the lab's state directory), a private D-Bus session bus run as that user
// (its settings kept by the desktop's settings service in that home, never the machine's), and the
// login files the agent reads for it: the script for LabAgent::SetConsoleUser puts the user's
// runtime folder, with the bus, at /run/user/<uid> and marks the user active, as the login manager
// does. The account and every process it runs are removed at the end, even on failure.

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "tests/lab/LabFixture.h"

namespace veyra::lab {

class DesktopSession {
public:
    DesktopSession(const Lab& lab, std::string name)
        : m_lab(lab), m_name(std::move(name)), m_dir(lab.State() / "desktop") {
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "home");
        fs::create_directories(m_dir / "runtime");
        ::chmod(m_dir.c_str(), 0755);
        m_made = Shell("useradd -M -N -s /bin/bash -d '" + Home().string() + "' '" + m_name + "'");
        const passwd* entry = ::getpwnam(m_name.c_str());
        if (m_made.status != 0 || !entry) return;
        m_uid = static_cast<int>(entry->pw_uid);
        m_gid = static_cast<int>(entry->pw_gid);
        for (const fs::path& path : {Home(), Runtime()}) {
            if (::chown(path.c_str(), m_uid, m_gid) != 0) return;
        }
        ::chmod(Runtime().c_str(), 0700);
        // The session bus of the user's login; its services (the settings service among them) are
        // started by the bus as the user, with the user's folders.
        m_bus = Shell(m_lab.InClient(As("env -i " + Environment(false) +
                                        " setsid dbus-daemon --session --nofork --nopidfile --address=unix:path='" +
                                        (Runtime() / "bus").string() + "' > '" + (m_dir / "bus.log").string() +
                                        "' 2>&1 < /dev/null & echo $!")));
        if (m_bus.status == 0) m_busPid = std::stoi(m_bus.output);
        m_ready = WaitUntil([&] { return fs::exists(Runtime() / "bus"); }, std::chrono::seconds(10));
    }
    ~DesktopSession() {
        if (m_busPid > 0) ::kill(m_busPid, SIGTERM);
        if (m_uid < 0) return;
        for (int round = 0; round < 20 && KillProcesses() > 0; ++round)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Shell("userdel -f '" + m_name + "'");
    }
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    bool Ready() const { return m_ready; }
    std::string Problem() const { return m_made.output + m_bus.output + ReadFile(m_dir / "bus.log"); }
    const std::string& Name() const { return m_name; }
    uint32_t Uid() const { return static_cast<uint32_t>(m_uid); }
    fs::path Home() const { return m_dir / "home"; }
    fs::path Runtime() const { return m_dir / "runtime"; }

    // The command line run as this user (no environment of the caller's).
    std::string As(const std::string& command) const {
        return "setpriv --reuid=" + std::to_string(m_uid) + " --regid=" + std::to_string(m_gid) + " --clear-groups " +
               command;
    }
    // The command line run in the user's session, in the lab's client namespace.
    std::string InSession(const std::string& command) const {
        return m_lab.InClient(As("env -i " + Environment(true) + " " + command));
    }
    // One key of the desktop's proxy setting ("mode", "autoconfig-url"), as gsettings prints it.
    std::string ProxySetting(const std::string& key) const {
        const Result got = Shell(InSession("gsettings get org.gnome.system.proxy " + key));
        return got.status == 0 ? Trim(got.output) : "<" + got.output + ">";
    }
    bool SetProxySetting(const std::string& key, const std::string& quotedValue) const {
        return Shell(InSession("gsettings set org.gnome.system.proxy " + key + " \"" + quotedValue + "\"")).status == 0;
    }

    // The script for LabAgent::SetConsoleUser: the user's login as the agent's mount namespace shows it.
    fs::path WriteLoginScript() const {
        const fs::path script = m_dir / "login.sh";
        const std::string uid = std::to_string(m_uid);
        std::ofstream(script) << "set -e\nmkdir -p /run/user/" << uid << " /run/systemd/users\n"
                              << "printf 'NAME=" << m_name << "\\nSTATE=active\\n' > /run/systemd/users/" << uid << "\n"
                              << "mount --bind '" << Runtime().string() << "' /run/user/" << uid << "\n";
        return script;
    }

private:
    std::string Environment(bool withBus) const {
        std::string text = "HOME='" + Home().string() + "' USER=" + m_name + " LOGNAME=" + m_name +
                           " PATH=/usr/bin:/bin XDG_RUNTIME_DIR='" + Runtime().string() + "'";
        if (withBus) text += " DBUS_SESSION_BUS_ADDRESS='unix:path=" + (Runtime() / "bus").string() + "'";
        return text;
    }
    static std::string Trim(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    }
    int KillProcesses() const { return KillProcessesOf(m_uid); }

    const Lab& m_lab;
    std::string m_name;
    fs::path m_dir;
    Result m_made;
    Result m_bus;
    int m_uid = -1;
    int m_gid = -1;
    pid_t m_busPid = -1;
    bool m_ready = false;
};

}  // namespace veyra::lab
