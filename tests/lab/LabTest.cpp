// The lab end to end: scripts/lab.sh makes the client, cloud and internet namespaces with the cloud
// emulator, two datapods (the datapod emulator), a web server and dnsmasq; the agent runs in the client
// namespace. Every namespace has a name of this test's own and is removed even when a test fails.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

const std::string kRepo = VEYRA_SOURCE_DIR;
const std::string kLab = kRepo + "/scripts/lab.sh";

struct Result {
    int status = -1;
    std::string output;
};

// Runs a shell command line (every argument below is made by this test); output and error joined.
Result Shell(const std::string& command) {
    Result result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer{};
    for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) result.output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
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

// A lab of its own: brought up in the constructor, removed in the destructor.
class Lab {
public:
    explicit Lab(const std::string& tag)
        : m_prefix(tag + std::to_string(::getpid() % 100000)),
          m_state(fs::temp_directory_path() / ("veyra-lab-" + m_prefix)) {
        fs::remove_all(m_state);
        m_up = Shell(Command("up"));
    }
    ~Lab() { Down(); }
    Result Down() { return Shell(Command("down")); }
    std::string Command(const std::string& verb) const {
        return "VEYRA_LAB_DIR='" + m_state.string() + "' '" + kLab + "' " + verb + " " + m_prefix;
    }
    std::string InClient(const std::string& command) const {
        return "ip netns exec " + m_prefix + "-client " + command;
    }
    const std::string& Prefix() const { return m_prefix; }
    const fs::path& State() const { return m_state; }
    const Result& UpResult() const { return m_up; }
    std::string WebLog() const { return ReadFile(m_state / "logs/web-access.log"); }

private:
    std::string m_prefix;
    fs::path m_state;
    Result m_up;
};

// What the machine holds that carries the prefix: namespaces, links, /etc/netns entries, processes
// started from the state directory.
std::string Leftovers(const Lab& lab) {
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

bool CanRunLab() { return ::geteuid() == 0 && Shell("command -v openvpn dnsmasq nft curl").status == 0; }

class LabTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!CanRunLab()) GTEST_SKIP() << "the lab needs root, openvpn, dnsmasq, nft and curl";
    }
};

TEST_F(LabTest, DownRemovesEverythingTheLabMade) {
    Lab lab("ld");
    ASSERT_EQ(lab.UpResult().status, 0) << lab.UpResult().output;
    EXPECT_NE(Leftovers(lab), "");
    const Result status = Shell(lab.Command("status"));
    EXPECT_NE(status.output.find("process datapod2: running"), std::string::npos) << status.output;
    const Result down = lab.Down();
    EXPECT_EQ(down.status, 0) << down.output;
    EXPECT_EQ(Leftovers(lab), "");
    // A second down finds nothing and is no error.
    EXPECT_EQ(lab.Down().status, 0);
}

TEST_F(LabTest, UpFailingHalfwayRemovesWhatItMade) {
    // A lab that is already up is refused; a failed up leaves the existing one alone.
    Lab lab("lf");
    ASSERT_EQ(lab.UpResult().status, 0) << lab.UpResult().output;
    const Result again = Shell(lab.Command("up"));
    EXPECT_NE(again.status, 0);
    EXPECT_NE(again.output.find("already up"), std::string::npos) << again.output;
    EXPECT_EQ(lab.Down().status, 0);
    // A step that fails (here the datapods, whose Python is replaced by a program that exits at
    // once) ends with nothing left.
    const fs::path fakeBin = lab.State().string() + "-bin";
    fs::create_directories(fakeBin);
    std::ofstream(fakeBin / "python3") << "#!/bin/sh\nexit 1\n";
    fs::permissions(fakeBin / "python3", fs::perms::owner_all);
    const Result broken = Shell("VEYRA_LAB_DIR='" + lab.State().string() + "' PATH='" + fakeBin.string() + "':$PATH '" +
                                kLab + "' up " + lab.Prefix());
    fs::remove_all(fakeBin);
    EXPECT_NE(broken.status, 0) << broken.output;
    EXPECT_EQ(Leftovers(lab), "");
}

TEST_F(LabTest, DatapodCarriesAStockClientsTrafficToTheInternet) {
    Lab lab("lt");
    ASSERT_EQ(lab.UpResult().status, 0) << lab.UpResult().output;
    const fs::path run = lab.State() / "run";
    std::ofstream(run / "client-auth.txt") << "lab\nlab\n";
    std::ofstream(run / "client.conf") << "client\ndev tun\nproto udp\nremote 10.77.1.11 443\nnobind\n"
                                       << "ca " << (lab.State() / "pki/ca.pem").string() << "\n"
                                       << "verify-x509-name datapod1 name\n"
                                       << "auth-user-pass " << (run / "client-auth.txt").string() << "\n"
                                       << "data-ciphers AES-128-CBC\nauth SHA1\ndisable-dco\n"
                                       << "route 10.77.2.2 255.255.255.255 vpn_gateway\nverb 3\n"
                                       << "writepid " << (run / "client.pid").string() << "\n"
                                       << "log " << (lab.State() / "logs/stock-client.log").string() << "\n"
                                       << "daemon\n";
    ASSERT_EQ(Shell(lab.InClient("openvpn --config " + (run / "client.conf").string())).status, 0);
    ASSERT_TRUE(WaitUntil(
        [&] {
            return ReadFile(lab.State() / "logs/stock-client.log").find("Initialization Sequence Completed") !=
                   std::string::npos;
        },
        std::chrono::seconds(20)))
        << ReadFile(lab.State() / "logs/stock-client.log");

    // Through the tunnel the web server sees the datapod's egress address, for HTTP and HTTPS.
    const Result http = Shell(lab.InClient("curl -sS --max-time 5 http://web.lab.test/via-tunnel"));
    EXPECT_EQ(http.output, "client 10.77.2.11\n");
    const Result https = Shell(lab.InClient("curl -sS --max-time 5 --cacert " + (lab.State() / "pki/ca.pem").string() +
                                            " https://web.lab.test/via-tunnel-tls"));
    EXPECT_EQ(https.output, "client 10.77.2.11\n");
    EXPECT_NE(lab.WebLog().find("https 10.77.2.11 web.lab.test /via-tunnel-tls"), std::string::npos) << lab.WebLog();
    // The datapod lists the session with the key-exchange user name and its pushed address.
    EXPECT_TRUE(
        WaitUntil([&] { return ReadFile(run / "datapod1.status").find("CLIENT_LIST,lab,") != std::string::npos; },
                  std::chrono::seconds(10)))
        << ReadFile(run / "datapod1.status");

    ::kill(std::stoi(ReadFile(run / "client.pid")), SIGTERM);
    ASSERT_TRUE(
        WaitUntil([&] { return Shell(lab.InClient("ip link show tun0")).status != 0; }, std::chrono::seconds(10)));
    // Without the tunnel the request goes straight from the client's own address.
    const Result direct = Shell(lab.InClient("curl -sS --max-time 5 http://web.lab.test/direct"));
    EXPECT_EQ(direct.output, "client 10.77.1.2\n");
    // Names come from the lab's DNS server.
    EXPECT_NE(ReadFile(lab.State() / "logs/dns-queries.log").find("web.lab.test"), std::string::npos);
    EXPECT_EQ(lab.Down().status, 0);
    EXPECT_EQ(Leftovers(lab), "");
}

TEST_F(LabTest, AgentStartsAndStopsInTheClientNamespace) {
    Lab lab("la");
    ASSERT_EQ(lab.UpResult().status, 0) << lab.UpResult().output;
    const fs::path root = lab.State() / "root";
    const Result enroll =
        Shell("VEYRA_ROOT='" + root.string() + "' '" + VEYRA_LAB_ENROLL_PATH + "' 4711 tolk.lab.test");
    ASSERT_EQ(enroll.status, 0) << enroll.output;

    // Without its customer-ID file the configuration coordinator restores it from the configuration
    // store: that line in the diagnostic log shows the service runs on the real coordinator.
    const fs::path dataDir = root / "Library/Application Support/Orvalle Veyr Agent";
    ASSERT_TRUE(fs::remove(dataDir / "cid.lic"));
    const fs::path agentLog = lab.State() / "logs/agent.out";
    const Result started =
        Shell("ip netns exec " + lab.Prefix() + "-client env VEYRA_ROOT='" + root.string() + "' setsid '" +
              VEYRA_SYSEXT_PATH + "' > '" + agentLog.string() + "' 2>&1 < /dev/null & echo $!");
    ASSERT_EQ(started.status, 0);
    const pid_t agent = std::stoi(started.output);
    const auto diagnostic = [&] {
        std::string text;
        for (const auto& entry : fs::directory_iterator(dataDir))
            if (entry.path().filename().string().rfind("veyr-agent-log-", 0) == 0) text += ReadFile(entry.path());
        return text;
    };
    EXPECT_TRUE(WaitUntil([&] { return diagnostic().find("---- Starting Service (") != std::string::npos; },
                          std::chrono::seconds(30)))
        << diagnostic();
    EXPECT_TRUE(WaitUntil([&] { return diagnostic().find("Customer ID restored from backup") != std::string::npos; },
                          std::chrono::seconds(30)))
        << diagnostic();
    EXPECT_TRUE(fs::exists(dataDir / "cid.lic"));
    // It runs in the client namespace: its network namespace is the lab's.
    EXPECT_EQ(
        fs::read_symlink("/proc/" + std::to_string(agent) + "/ns/net"),
        fs::read_symlink(
            "/proc/" + std::to_string(std::stoi(Shell("ip netns pids " + lab.Prefix() + "-client | head -1").output)) +
            "/ns/net"));
    ASSERT_EQ(::kill(agent, SIGTERM), 0);
    EXPECT_TRUE(WaitUntil([&] { return ::kill(agent, 0) != 0; }, std::chrono::seconds(60)));
    EXPECT_NE(diagnostic().find("Veyr Agent has completed its shutdown routine"), std::string::npos) << diagnostic();
    // The agent leaves no device of its own behind in the client namespace.
    const Result links = Shell(lab.InClient("ip -o link show"));
    EXPECT_EQ(links.output.find("veyra0"), std::string::npos) << links.output;
    EXPECT_EQ(lab.Down().status, 0);
    EXPECT_EQ(Leftovers(lab), "");
}

// What the lab shows once the connection manager and the transparent proxy are in the service.
constexpr const char* kNeedsConnectionManager =
    "needs the connection manager and the transparent proxy in veyra-sysext (not wired yet)";

// The lookup client asks only when the connection manager requests a lookup.
TEST_F(LabTest, LookupClientAsksTheLabLookupService) { GTEST_SKIP() << kNeedsConnectionManager; }
TEST_F(LabTest, TunnelledHostsArriveThroughTheDatapod) { GTEST_SKIP() << kNeedsConnectionManager; }
TEST_F(LabTest, BypassedDomainGoesDirectAndBlockedDomainFails) { GTEST_SKIP() << kNeedsConnectionManager; }
TEST_F(LabTest, DnsAnswersAreSnoopedAndSplitDnsReachesItsServer) { GTEST_SKIP() << kNeedsConnectionManager; }
TEST_F(LabTest, StatusReachesConnectedWithTheDatapodNamed) { GTEST_SKIP() << kNeedsConnectionManager; }
TEST_F(LabTest, StoppingTheFirstDatapodMovesTheAgentToTheSecond) { GTEST_SKIP() << kNeedsConnectionManager; }
TEST_F(LabTest, AgentWorksFromItsCacheWhenTheLookupServiceStops) { GTEST_SKIP() << kNeedsConnectionManager; }
TEST_F(LabTest, NetworkChangeReconnects) { GTEST_SKIP() << kNeedsConnectionManager; }
TEST_F(LabTest, StopRemovesEveryRuleRouteAndDeviceTheAgentAdded) { GTEST_SKIP() << kNeedsConnectionManager; }
TEST_F(LabTest, NoTrafficLeaksInFailClosedModeWithTheTunnelDown) { GTEST_SKIP() << kNeedsConnectionManager; }

}  // namespace
