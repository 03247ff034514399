#pragma once
// The lab end to end: scripts/lab.sh makes the client, cloud and internet namespaces with the cloud
// emulator, two datapods, a web server and dnsmasq; the agent runs in the client namespace. Every
// namespace has a name of the test's own and is removed even when a test fails.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>
#include <zmq_addon.hpp>

namespace veyra::lab {

namespace fs = std::filesystem;

// Ends every process of the uid (SIGKILL); how many there were.
inline int KillProcessesOf(int uid) {
    int killed = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat info {};
        if (::stat(it->path().c_str(), &info) != 0 || static_cast<int>(info.st_uid) != uid) continue;
        if (::kill(std::stoi(pid), SIGKILL) == 0) ++killed;
    }
    return killed;
}

// What sets this program's labs and accounts apart from those of the lab programs running beside it:
// its pid in base 36, always five characters (every pid of Linux has five at most), so that no name
// made with it begins another program's.
inline std::string ProgramTag() {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string tag(5, '0');
    unsigned long pid = static_cast<unsigned long>(::getpid());
    for (size_t i = tag.size(); i > 0; pid /= 36) tag[--i] = kDigits[pid % 36];
    return tag;
}

inline const std::string kRepo = VEYRA_SOURCE_DIR;
inline const std::string kLab = kRepo + "/scripts/lab.sh";

struct Result {
    int status = -1;
    std::string output;
};

// Runs a shell command line (every argument below is made by this test); output and error joined.
inline Result Shell(const std::string& command) {
    Result result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer{};
    for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) result.output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// How many times the part stands in the text (not overlapping).
inline size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return predicate();
}

// A lab of its own: brought up in the constructor, removed in the destructor. Its name is the tag (two
// letters) and the program's (ProgramTag): the labs of programs running at once never share a name.
class Lab {
public:
    explicit Lab(const std::string& tag)
        : m_prefix(tag + ProgramTag()), m_state(fs::temp_directory_path() / ("veyra-lab-" + m_prefix)) {
        fs::remove_all(m_state);
        m_up = Shell(Command("up"));
    }
    // The state directory (logs, certificates, the agent's root) goes with the lab, also when a
    // test failed: a failing test prints what it needs from it.
    ~Lab() {
        Down();
        std::error_code ignored;
        fs::remove_all(m_state, ignored);
    }
    Result Down() { return Shell(Command("down")); }
    std::string Command(const std::string& verb) const {
        return "VEYRA_LAB_DIR='" + m_state.string() + "' '" + kLab + "' " + verb + " " + m_prefix;
    }
    // Adds the cloud's block-notification service and the proxy to it (scripts/lab/block-notices.sh).
    Result AddBlockNotices() const {
        return Shell("VEYRA_LAB_DIR='" + m_state.string() + "' '" + kRepo + "/scripts/lab/block-notices.sh' " +
                     m_prefix);
    }
    std::string InClient(const std::string& command) const {
        return "ip netns exec " + m_prefix + "-client " + command;
    }
    const std::string& Prefix() const { return m_prefix; }
    const fs::path& State() const { return m_state; }
    const Result& UpResult() const { return m_up; }
    std::string WebLog() const { return ReadFile(m_state / "logs/web-access.log"); }
    // How many requests for the path the cloud's emulators have logged.
    size_t EmulatorRequests(const std::string& path) const {
        return Occurrences(ReadFile(m_state / "emulator/requests.jsonl"), "\"path\": \"" + path + "\"");
    }

private:
    std::string m_prefix;
    fs::path m_state;
    Result m_up;
};

// What the machine holds that carries the prefix: namespaces, links, /etc/netns entries, processes
// started from the state directory.
inline std::string Leftovers(const Lab& lab) {
    std::string found;
    const Result namespaces = Shell("ip netns list");
    if (namespaces.output.find(lab.Prefix() + "-") != std::string::npos) found += "namespaces;";
    const Result links = Shell("ip -o link show");
    if (links.output.find(": " + lab.Prefix()) != std::string::npos) found += "links;";
    for (const char* suffix : {"-client", "-cloud", "-inet"})
        if (fs::exists("/etc/netns/" + lab.Prefix() + suffix)) found += "etc-netns;";
    // "[/]" keeps the pattern from matching the shell that runs pgrep.
    const Result processes = Shell("pgrep -f '[/]" + lab.State().string().substr(1) + "'");
    if (processes.status == 0) found += "processes(" + processes.output + ");";
    return found;
}

// Runs a command line as nobody (prefix of a command line).
// The text as one word of a shell command line.
inline std::string Quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Starts an X display in the lab's client namespace (the lab's stop ends it), on a number Xvfb
// itself finds free (a number chosen here could be taken by another display between a check and
// the start): its name (":N"), or empty when none came up within 20 s (its log in logs/xvfb.log).
// The number is free in the client namespace only: Xvfb takes no lock file with -displayfd, and its
// abstract socket is the namespace's own, so another lab's display may have the same number, and
// the socket file /tmp/.X11-unix/XN may be that display's, gone when that lab stops. The display is
// up when it answers on its abstract socket in the client namespace, as the lab's programs reach it.
inline std::string StartXDisplay(const Lab& lab) {
    const fs::path number = lab.State() / "run/xvfb-display";
    const Result started = Shell(lab.InClient(
        "setsid sh -c 'exec Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>\"$0\"' " + Quote(number.string()) +
        " > " + Quote((lab.State() / "logs/xvfb.log").string()) + " 2>&1 < /dev/null & echo $!"));
    std::ofstream(lab.State() / "pids/xvfb.pid") << std::atoi(started.output.c_str()) << "\n";
    std::string display;
    WaitUntil(
        [&] {
            const std::string text = ReadFile(number);
            if (text.empty() || text.back() != '\n') return false;
            const std::string name = ":" + text.substr(0, text.size() - 1);
            const Result answers = Shell(
                lab.InClient("python3 -c 'import socket; socket.socket(socket.AF_UNIX).connect(\"\\0/tmp/.X11-unix/X" +
                             name.substr(1) + "\")'"));
            if (answers.status != 0) return false;
            display = name;
            return true;
        },
        std::chrono::seconds(20));
    return display;
}

// VEYRA_LAB_KEEP (when looking into a failure): the directory that receives a copy of a failed
// test's lab state (the lab's and the agent's logs, the agent's data directory) before the lab goes.
inline void KeepLabState(const Lab& lab) {
    const char* keep = std::getenv("VEYRA_LAB_KEEP");
    if (keep == nullptr || *keep == '\0') return;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const fs::path into = fs::path(keep) / (std::string(test ? test->name() : "test") + "-" + lab.Prefix() + "-" +
                                            std::to_string(std::time(nullptr)));
    const Result copied =
        Shell("mkdir -p '" + into.string() + "' && cp -a '" + lab.State().string() + "/.' '" + into.string() + "/'");
    std::printf("[ kept     ] the lab's state in %s%s\n", into.c_str(), copied.status == 0 ? "" : " (in part)");
}

inline const std::string kAsNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

inline bool CanRunLab() { return ::geteuid() == 0 && Shell("command -v openvpn dnsmasq nft curl").status == 0; }

class LabTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!CanRunLab()) GTEST_SKIP() << "[needs root] for the lab (with openvpn, dnsmasq, nft and curl)";
    }
};

// A subscriber on root's publish socket of the service-control interface, which carries every user's
// notifications (as a status application run by root gets it); null while the agent has not written
// its connection file or does not answer.
inline std::shared_ptr<zmq::socket_t> SubscribeToNotifications(zmq::context_t& context,
                                                               const fs::path& connectionFile) {
    std::ifstream in(connectionFile);
    std::string endpoint;
    if (!(in >> endpoint)) return nullptr;
    zmq::socket_t request(context, zmq::socket_type::req);
    request.set(zmq::sockopt::linger, 0);
    request.set(zmq::sockopt::rcvtimeo, 1000);
    request.connect(endpoint);
    const int32_t publishConnInfo = 1;
    request.send(zmq::buffer(&publishConnInfo, sizeof publishConnInfo));
    std::vector<zmq::message_t> reply;
    if (!zmq::recv_multipart(request, std::back_inserter(reply)) || reply.size() != 3) return nullptr;
    auto subscriber = std::make_shared<zmq::socket_t>(context, zmq::socket_type::sub);
    subscriber->set(zmq::sockopt::linger, 0);
    subscriber->set(zmq::sockopt::maxmsgsize, int64_t{1048576});
    subscriber->set(zmq::sockopt::subscribe, "");
    subscriber->connect(reply[2].to_string());
    return subscriber;
}

// The agent in a lab's client namespace, enrolled with the lab's lookup service and trusting the
// lab's CA; stopped (SIGTERM, then SIGKILL) when it goes out of scope.
class LabAgent {
public:
    explicit LabAgent(const Lab& lab) : m_lab(lab), m_root(lab.State() / "root") {}
    ~LabAgent() {
        if (Running()) Stop(SIGTERM, std::chrono::seconds(60));
        if (Running()) ::kill(m_pid, SIGKILL);
    }
    LabAgent(const LabAgent&) = delete;
    LabAgent& operator=(const LabAgent&) = delete;

    // A fresh data directory: the configuration store, customer file and lookup host of the lab.
    // user and preferences: the assigned user ("--multi-user" for several users at once, each through
    // a tunnel of its own) and further "name=value" preferences (made by the test).
    Result Enroll(const std::string& user = "lab-user", const std::vector<std::string>& preferences = {}) const {
        std::filesystem::remove_all(m_root);
        std::string command =
            "VEYRA_ROOT='" + m_root.string() + "' '" + VEYRA_LAB_ENROLL_PATH + "' 4711 tolk.lab.test '" + user + "'";
        for (const auto& preference : preferences) command += " '" + preference + "'";
        return Shell(command);
    }
    // Runs the agent in a mount namespace of its own whose /run holds a login record of root on the
    // console (tty1): the agent sees a logged-in console user. Nothing outside that namespace changes.
    void SetConsoleUserLoggedIn(bool loggedIn) { m_consoleUser = loggedIn; }
    // As above with the named user on the console; the script (made by the test) runs as root in the
    // agent's mount namespace once its /run is mounted, before the agent starts.
    void SetConsoleUser(const std::string& name, const fs::path& setupScript = {}) {
        m_consoleUser = true;
        m_consoleName = name;
        m_consoleSetup = setupScript;
    }
    // Runs this copy of the service program instead of the built one (for example one signed for the lab,
    // with the launcher beside it).
    void SetProgram(const fs::path& program) { m_program = "'" + program.string() + "'"; }
    // Runs this command line instead of the built program (an installed copy, with its arguments as the
    // unit's command line gives them; the caller quotes it).
    void SetProgramCommand(const std::string& command) { m_program = command; }
    // Further NAME=value words for the agent's environment (made by the test).
    void SetEnvironment(const std::string& words) { m_environment = words; }
    // Starts the service program in the client namespace (its output in logs/agent.out); the status
    // of an earlier run is forgotten.
    bool Start() {
        m_status.Reset();
        std::string program = m_program;
        if (m_consoleUser) {
            const fs::path utmp = m_lab.State() / "run/console-utmp";
            if (Shell("python3 -c \"import struct,time,sys; t=int(time.time()); "
                      "sys.stdout.buffer.write(struct.pack('hi32s4s32s256shhiii4i20s', 7, 1, b'tty1', b'1', b'" +
                      m_consoleName + "', b'', 0, 0, 0, t, 0, 0, 0, 0, 0, b''))\" > '" + utmp.string() + "'")
                    .status != 0)
                return false;
            // exec keeps the pid: the agent's own.
            const std::string setup = m_consoleSetup.empty() ? "true" : "sh \"$2\"";
            program =
                "unshare --mount --propagation private sh -c 'mount -t tmpfs veyralab /run && cp \"$0\" "
                "/run/utmp && " +
                setup + " && exec \"$1\"' '" + utmp.string() + "' " + program + " '" + m_consoleSetup.string() + "'";
        }
        const Result started =
            Shell("ip netns exec " + m_lab.Prefix() + "-client env VEYRA_ROOT='" + m_root.string() +
                  "' VEYRA_TRUSTED_ROOTS='" + (m_lab.State() / "pki/ca.pem").string() +
                  "' VEYRA_DATAPOD_DOMAIN=.lab.test " + m_environment + " " + ExtraEnvironment() + " setsid " +
                  program + " >> '" + (m_lab.State() / "logs/agent.out").string() + "' 2>&1 < /dev/null & echo $!");
        if (started.status != 0) return false;
        m_pid = std::stoi(started.output);
        return true;
    }
    // Running until no thread of it is left. (Nothing here reaps the agent: its first thread stays a
    // zombie. A killed agent's first thread may end before the others, and only the last one to end
    // lets go of the process's files, the TUN device among them.)
    bool Running() const { return m_pid > 0 && ::kill(m_pid, 0) == 0 && !(IsZombie() && ThreadsLeft() <= 1); }
    // Sends the signal and waits until the process is gone.
    bool Stop(int signal, std::chrono::seconds limit) {
        if (m_pid <= 0) return true;
        ::kill(m_pid, signal);
        const bool gone = WaitUntil([&] { return !Running(); }, limit);
        if (gone) m_pid = -1;
        return gone;
    }
    pid_t Pid() const { return m_pid; }

    std::filesystem::path DataDirectory() const { return m_root / "Library/Application Support/Orvalle Veyr Agent"; }
    // Every diagnostic-log file of the data directory, joined.
    std::string Diagnostic() const { return LogFiles("veyr-agent-log-"); }
    // Every routing-log file of the data directory, joined.
    std::string RoutingLog() const { return LogFiles("veyr-agent-routing-"); }
    size_t Count(const std::string& text) const { return Occurrences(Diagnostic(), text); }
    bool WaitForDiagnostic(const std::string& text, std::chrono::seconds limit, size_t occurrences = 1) const {
        return WaitUntil([&] { return Count(text) >= occurrences; }, limit);
    }
    // The last status document the agent published (to any user), as a status application receives
    // it over the service-control interface; empty before the first.
    std::string Status() const { return m_status.Latest(m_root / "run/veyra-agent/scicmd"); }
    bool WaitConnectedTo(const std::string& datapod, std::chrono::seconds limit) const {
        return WaitUntil(
            [&] {
                const std::string status = Status();
                return status.find("\"cs\":3") != std::string::npos &&
                       status.find("Datacenter: " + datapod) != std::string::npos;
            },
            limit);
    }
    // What the web server answers the client namespace ("client <address seen>"), or curl's error.
    Result Fetch(const std::string& url) const {
        return Shell(
            m_lab.InClient("curl -sS --max-time 8 --cacert '" + (m_lab.State() / "pki/ca.pem").string() + "' " + url));
    }

private:
    // A subscriber on root's publish socket, which carries every notification; connected once the
    // agent has written its connection file.
    class StatusWatch {
    public:
        void Reset() {
            m_subscriber.reset();
            m_latest.clear();
        }
        std::string Latest(const fs::path& connectionFile) {
            if (!m_subscriber && !Connect(connectionFile)) return m_latest;
            // Wait for the first document a little (the agent sends one every second).
            m_subscriber->set(zmq::sockopt::rcvtimeo, m_latest.empty() ? 1500 : 0);
            for (;;) {
                std::vector<zmq::message_t> parts;
                if (!zmq::recv_multipart(*m_subscriber, std::back_inserter(parts))) break;
                m_subscriber->set(zmq::sockopt::rcvtimeo, 0);
                int32_t type = 0;
                if (parts.size() == 3 && parts[1].size() == 4) std::memcpy(&type, parts[1].data(), 4);
                if (type == 1) m_latest = parts[2].to_string();
            }
            return m_latest;
        }

    private:
        bool Connect(const fs::path& connectionFile) {
            m_subscriber = SubscribeToNotifications(*m_context, connectionFile);
            return m_subscriber != nullptr;
        }

        std::shared_ptr<zmq::context_t> m_context = std::make_shared<zmq::context_t>(1);
        std::shared_ptr<zmq::socket_t> m_subscriber;
        std::string m_latest;
    };

    // The data directory's files whose names start with the prefix, joined.
    std::string LogFiles(const std::string& prefix) const {
        std::string text;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(DataDirectory(), ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().rfind(prefix, 0) == 0) text += ReadFile(it->path());
        return text;
    }
    // VEYRA_LAB_AGENT_ENV: further NAME=value words for the agent (when looking into a failure).
    static std::string ExtraEnvironment() {
        const char* extra = std::getenv("VEYRA_LAB_AGENT_ENV");
        return extra != nullptr ? extra : "";
    }
    bool IsZombie() const {
        std::ifstream in("/proc/" + std::to_string(m_pid) + "/stat");
        std::string pid, name, state;
        in >> pid >> name >> state;
        return state == "Z";
    }
    // The threads the process still has (a zombie's first thread counts as one).
    size_t ThreadsLeft() const {
        std::error_code ec;
        size_t count = 0;
        for (fs::directory_iterator it("/proc/" + std::to_string(m_pid) + "/task", ec), end; !ec && it != end;
             it.increment(ec))
            ++count;
        return count;
    }

    const Lab& m_lab;
    std::filesystem::path m_root;
    pid_t m_pid = -1;
    bool m_consoleUser = false;
    std::string m_consoleName = "root";
    // VEYRA_LAB_PROGRAM: another build of the service program (to compare a test's result with it).
    std::string m_program = "'" +
                            std::string(std::getenv("VEYRA_LAB_PROGRAM") != nullptr ? std::getenv("VEYRA_LAB_PROGRAM")
                                                                                    : VEYRA_SYSEXT_PATH) +
                            "'";
    fs::path m_consoleSetup;
    std::string m_environment;
    mutable StatusWatch m_status;
};

// A test with a lab of its own and the agent in it. TearDown ends the processes the test started
// in the background, stops the agent, takes the lab down and checks that nothing of it is left.
class LabAgentFixture : public LabTest {
protected:
    // Skipped where the lab cannot run; else BringUpLab.
    void SetUpLab(const std::string& tag, const std::string& enrolAs = "lab-user") {
        LabTest::SetUp();
        if (!IsSkipped()) BringUpLab(tag, enrolAs);
    }
    // The lab named by the tag brought up and the agent made for it, enrolled as the user unless
    // that is empty (the test enrols it). A failure is fatal (HasFatalFailure()).
    void BringUpLab(const std::string& tag, const std::string& enrolAs = "lab-user") {
        m_lab = std::make_unique<Lab>(tag);
        ASSERT_EQ(m_lab->UpResult().status, 0) << m_lab->UpResult().output;
        m_agent = std::make_unique<LabAgent>(*m_lab);
        if (!enrolAs.empty()) EnrollAgent(enrolAs);
    }
    void EnrollAgent(const std::string& user = "lab-user") const {
        const Result enrolled = m_agent->Enroll(user);
        ASSERT_EQ(enrolled.status, 0) << enrolled.output;
    }
    void TearDown() override {
        EndBackground();
        TakeDownLab();
    }
    void EndBackground() {
        for (const pid_t pid : m_processes) ::kill(pid, SIGKILL);
        m_processes.clear();
    }
    // The agent stopped, the lab down, and nothing of it left on the machine.
    void TakeDownLab() {
        m_agent.reset();
        if (m_lab) {
            KeepFailedLab();
            EXPECT_EQ(m_lab->Down().status, 0);
            EXPECT_EQ(Leftovers(*m_lab), "");
        }
    }

    void KeepFailedLab() const {
        if (HasFailure()) KeepLabState(*m_lab);
    }

    // Starts a command line in the background (its output in the log), ended in TearDown; its pid, or
    // -1 when it did not start.
    pid_t Background(const std::string& command, const fs::path& log) {
        const Result started = Shell("setsid " + command + " > '" + log.string() + "' 2>&1 < /dev/null & echo $!");
        const pid_t pid = started.status == 0 ? std::atoi(started.output.c_str()) : -1;
        if (pid > 0) m_processes.push_back(pid);
        return pid;
    }
    std::string Client(const std::string& command) const { return m_lab->InClient(command); }
    // The cloud's scenario asks for fail-closed mode (before the agent starts).
    void AskForFailClosed() const {
        const fs::path scenario = m_lab->State() / "emulator/scenario.json";
        std::string text = ReadFile(scenario);
        const std::string active = "\"opMode\": \"ACTIVE\"";
        ASSERT_NE(text.find(active), std::string::npos) << text;
        text.replace(text.find(active), active.size(), active + ", \"failOpen\": false");
        std::ofstream(scenario) << text;
    }
    // A set of the agent's nftables table in the client namespace, as nft lists it.
    std::string TproxySet(const std::string& name) const {
        return Shell(Client("nft list set inet veyra_tproxy " + name)).output;
    }

    std::unique_ptr<Lab> m_lab;
    std::unique_ptr<LabAgent> m_agent;
    std::vector<pid_t> m_processes;
};

}  // namespace veyra::lab
