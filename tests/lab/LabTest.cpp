// The lab itself and a stock client through it: the lab comes up and goes without a trace, and a
// datapod (the datapod emulator) carries a stock OpenVPN client's traffic to the lab's internet.

#include "tests/lab/LabFixture.h"

namespace veyra::lab {
namespace {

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
                                       << "route 198.51.100.2 255.255.255.255 vpn_gateway\nverb 3\n"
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
    EXPECT_EQ(http.output, "client 198.51.100.11\n");
    const Result https = Shell(lab.InClient("curl -sS --max-time 5 --cacert " + (lab.State() / "pki/ca.pem").string() +
                                            " https://web.lab.test/via-tunnel-tls"));
    EXPECT_EQ(https.output, "client 198.51.100.11\n");
    EXPECT_NE(lab.WebLog().find("https 198.51.100.11 web.lab.test /via-tunnel-tls"), std::string::npos) << lab.WebLog();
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

}  // namespace
}  // namespace veyra::lab
