/*
 * Tests the desktop side of a tunnel: the agent's hosts file, the recognition of speedtest
 * requests in outgoing packets, and the scheduling and launch of the speedtest. The fixture builds
 * each tunnel from its facts and a set of fake ports, and the tests change those members, call the
 * tunnel and look at the real file on disk or at what the fakes recorded. The hosts file has one
 * path shared by all tunnels, so its creation, repair and removal are tested with several tunnels,
 * and the fixture removes it before and after each test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/sysinfo_us/SystemInfo.h"
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelFakes.h"
#include "veyra_us/openvpn-comm_dsk/TunnelDesktopServices.h"

namespace veyra::openvpn {
namespace {

// A file that cannot be opened gives an empty string, so a missing file and an empty one look
// alike here.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Tunnels are built on demand by Make(), which passes the facts as they are at that moment. A test
// therefore sets facts before Make(), while the fakes stay shared between all tunnels of the test.
struct DesktopServicesTest : ::testing::Test {
    std::shared_ptr<MapTunnelSettings> settings = std::make_shared<MapTunnelSettings>();
    std::shared_ptr<fakes::FakeInterceptorPort> interceptor = std::make_shared<fakes::FakeInterceptorPort>();
    std::shared_ptr<fakes::ManualScheduler> scheduler = std::make_shared<fakes::ManualScheduler>();
    std::shared_ptr<fakes::RecordingReporter> reporter = std::make_shared<fakes::RecordingReporter>();
    std::shared_ptr<fakes::RecordingLauncher> launcher = std::make_shared<fakes::RecordingLauncher>();
    std::optional<config::SpeedtestRequest> pending;
    // The path that processPath reports for every process, so packets count as coming from a
    // signed process until a test clears the set.
    std::set<std::string> signedPaths{"/opt/veyr/speedtest"};
    TunnelFacts facts;

    // The data directory must exist before a tunnel can write its hosts file, and a file left by
    // an earlier run would upset the tests that expect none.
    DesktopServicesTest() {
        std::filesystem::create_directories(util::GetApplicationDataDirectory());
        TunnelDesktopServices::RemoveVeyraHostFile_dsk();
        facts.tunnelId = 3;
        facts.datapodAddress = "192.0.2.10";
    }
    ~DesktopServicesTest() override { TunnelDesktopServices::RemoveVeyraHostFile_dsk(); }

    // The lambdas that capture this read the fixture's members when they are called, so a later
    // change to pending or signedPaths also reaches tunnels already made.
    DesktopPorts Ports() {
        DesktopPorts ports;
        ports.settings = settings;
        ports.interceptor = interceptor;
        ports.scheduler = scheduler;
        ports.reporter = reporter;
        ports.launcher = launcher;
        // Hands the request out once: it is copied before the reset, and a second call gets an
        // empty optional. Tests look at pending to see whether a tunnel took it.
        ports.takeSpeedtestRequest = [this] {
            auto request = pending;
            pending.reset();
            return request;
        };
        ports.findPacketOwner = [](const uint8_t*, std::size_t, pid_t& pid) {
            pid = 4242;
            return true;
        };
        ports.processPath = [](pid_t) { return std::string("/opt/veyr/speedtest"); };
        ports.signedLikeAgent = [this](const std::string& path) { return signedPaths.count(path) > 0; };
        // Resolves a single name, the speedtest host of region r1; other names fail as
        // unreachable.
        ports.resolve = [](const std::string& host, std::vector<std::string>& addresses) {
            if (host != "r1.speedtest.veyr-gateway.net")
                return boost::system::errc::make_error_code(boost::system::errc::host_unreachable);
            addresses = {"192.0.2.77"};
            return boost::system::error_code();
        };
        // Returns the text unchanged, but only for the expected key and iv. The key is the
        // machineID setting of the launcher test, so another machineID makes this step fail.
        ports.unobfuscate = [](const std::string& key, const std::string& iv, const std::string& text,
                               std::string& plain) {
            if (key != "m-1" || iv != "4294967295")
                return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
            plain = text;
            return boost::system::error_code();
        };
        return ports;
    }
    std::shared_ptr<TunnelDesktopServices> Make() { return TunnelDesktopServices::Create(facts, Ports()); }
};

// The address is padded to 15 characters, the longest dotted IPv4 form, and four spaces follow: 10
// characters + 5 + 4 put the name in column 20. An empty address writes no line at all.
TEST_F(DesktopServicesTest, HostsFileLineFormat) {
    std::ostringstream out;
    TunnelDesktopServices::WriteHostInfoToFile(out, "192.0.2.10", "dc.alias");
    TunnelDesktopServices::WriteHostInfoToFile(out, "", "nothing");
    EXPECT_EQ(out.str(), "192.0.2.10" + std::string(5, ' ') + std::string(4, ' ') + "dc.alias\n");
}

// The tunnel that wrote the file last owns it. Removal by an earlier writer, or by a tunnel that
// wrote nothing, must leave it alone, or the current tunnel would lose its names.
TEST_F(DesktopServicesTest, HostsFileWrittenReadBackAndRemovedByTheLastCreator) {
    const std::string path = GetVeyraHostFilePath();
    auto first = Make();
    first->PrepareVeyraHostFile_dsk();
    RTStatsComponent::PodStats stats;
    // The region becomes part of the host name to resolve, here r1.speedtest.veyr-gateway.net,
    // which gives 192.0.2.77.
    stats.region = "r1";
    EXPECT_FALSE(first->AddSpeedtestToHostFile_dsk(stats));
    EXPECT_EQ(ReadAll(path), "192.0.2.10         datacenter.veyr.local\n192.0.2.77         speedtest.veyr.local\n");
    EXPECT_EQ(reporter->RecordsOf<RTStatsComponent::PodStats>().size(), 1u);

    // A different address makes the second tunnel's text distinguishable from the first one's.
    facts.datapodAddress = "192.0.2.11";
    auto second = Make();
    second->PrepareVeyraHostFile_dsk();  // truncates and writes its own line
    EXPECT_EQ(ReadAll(path), "192.0.2.11         datacenter.veyr.local\n");

    auto never = Make();  // never signed on
    never->CheckForVeyraHostFileRemove_dsk();
    first->CheckForVeyraHostFileRemove_dsk();
    EXPECT_TRUE(std::filesystem::exists(path));
    second->CheckForVeyraHostFileRemove_dsk();
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Repair returns true when it had to rewrite the file and false when the text was intact. It
// covers both an added line and a deleted file, and restores the exact text last written.
TEST_F(DesktopServicesTest, TamperedHostsFileIsRepaired) {
    const std::string path = GetVeyraHostFilePath();
    auto tunnel = Make();
    tunnel->PrepareVeyraHostFile_dsk();
    const std::string written = ReadAll(path);
    EXPECT_FALSE(TunnelDesktopServices::RepairVeyraHostFile_dsk());
    {
        std::ofstream out(path, std::ios::app);
        out << "203.0.113.66    datacenter.veyr.local\n";
    }
    EXPECT_TRUE(TunnelDesktopServices::RepairVeyraHostFile_dsk());
    EXPECT_EQ(ReadAll(path), written);
    std::filesystem::remove(path);
    EXPECT_TRUE(TunnelDesktopServices::RepairVeyraHostFile_dsk());
    EXPECT_EQ(ReadAll(path), written);
    tunnel->CheckForVeyraHostFileRemove_dsk();
}

// With an upstream proxy neither preparing nor appending may create the file, so the append is
// tried as well.
TEST_F(DesktopServicesTest, NoHostsFileThroughAProxy) {
    facts.proxy = UpstreamProxy{"proxy.test", 3128};
    auto tunnel = Make();
    tunnel->PrepareVeyraHostFile_dsk();
    tunnel->AppendToVeyraHostFile_dsk("192.0.2.1", "x");
    EXPECT_FALSE(std::filesystem::exists(GetVeyraHostFilePath()));
    EXPECT_FALSE(tunnel->CreatedHostFile());
}

// An IPv4 TCP packet with the payload.
std::vector<uint8_t> TcpPacket(const std::string& dst, const std::string& payload) {
    // 20 bytes of IPv4 header and 20 of TCP header, neither with options. Fields not set below
    // stay zero, the checksums among them.
    std::vector<uint8_t> p(40 + payload.size(), 0);
    // Version 4 with a header of five 32-bit words.
    p[0] = 0x45;
    // The total length is big-endian: a 1400-byte payload gives 1440, stored as 0x05 0xA0.
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = 6;
    const uint8_t src[4] = {10, 0, 0, 5};
    std::copy(src, src + 4, p.begin() + 12);
    unsigned a, b, c, d;
    std::sscanf(dst.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    p[16] = a, p[17] = b, p[18] = c, p[19] = d;
    p[20] = 0xC3, p[21] = 0x50;  // source port 50000
    p[23] = 80;
    // The upper four bits are the TCP header length in words, so 5 means the payload begins 20
    // bytes after the IP header.
    p[32] = 0x50;
    std::copy(payload.begin(), payload.end(), p.begin() + 40);
    return p;
}

TEST_F(DesktopServicesTest, SpeedtestBypassHeaderOnlyFromASignedProcess) {
    interceptor->SetDomain(kDefaultPodCheckHost, {"192.0.2.40"});
    auto tunnel = Make();
    // The method and the header name are in lower case on purpose: both are matched without regard
    // to case.
    const auto yes =
        TcpPacket("192.0.2.40", "head /api/v1/check_auth HTTP/1.1\r\nHost: x\r\nx-bypass-veyragent: yes\r\n\r\n");
    const auto no = TcpPacket("192.0.2.40", "HEAD /api/v1/check_auth HTTP/1.1\r\nX-Bypass-VeyrAgent: no\r\n\r\n");
    tunnel->CheckForSpeedtest_dsk(yes.data(), yes.size());
    tunnel->CheckForSpeedtest_dsk(no.data(), no.size());
    // "yes" registers the owning process by its pid; "no" withdraws it and also names the source
    // address and port of the packet.
    EXPECT_EQ(interceptor->Lines(),
              (std::vector<std::string>{"AddSpeedtestPid 4242", "RemoveSpeedtestPid 4242 10.0.0.5:50000"}));

    // Other destinations, methods, paths, no header: nothing.
    for (const auto& packet :
         {TcpPacket("192.0.2.41", "HEAD /api/v1/check_auth HTTP/1.1\r\nX-Bypass-VeyrAgent: yes\r\n\r\n"),
          TcpPacket("192.0.2.40", "GET /api/v1/check_auth HTTP/1.1\r\nX-Bypass-VeyrAgent: yes\r\n\r\n"),
          TcpPacket("192.0.2.40", "HEAD /api/v1/check_authx HTTP/1.1\r\nX-Bypass-VeyrAgent: yes\r\n\r\n"),
          TcpPacket("192.0.2.40", "HEAD /api/v1/check_auth HTTP/1.1\r\nHost: a\r\n\r\n"), TcpPacket("192.0.2.40", "")})
        tunnel->CheckForSpeedtest_dsk(packet.data(), packet.size());
    // Still the two lines from above, so none of the five packets had an effect.
    EXPECT_EQ(interceptor->Lines().size(), 2u);

    // An unsigned process is refused, also with the old waiver setting present.
    signedPaths.clear();
    settings->Set("ignoreSpeedtestCertCheck", "true");
    auto refusing = Make();
    refusing->CheckForSpeedtest_dsk(yes.data(), yes.size());
    EXPECT_EQ(interceptor->Lines().size(), 2u);
    // Three bytes are less than an IP header; the call must return without reading further.
    const uint8_t junk[] = {0x45, 0, 0};
    refusing->CheckForSpeedtest_dsk(junk, sizeof junk);
}

// The check runs for every packet sent: one that cannot carry the request (no TCP payload, or a
// payload that does not begin with the request's line, as bulk data) is passed over without
// asking the DNS cache.
TEST_F(DesktopServicesTest, SpeedtestCheckAsksTheDnsCacheOnlyForTcpPayload) {
    interceptor->SetDomain(kDefaultPodCheckHost, {"192.0.2.40"});
    auto tunnel = Make();
    auto ack = TcpPacket("192.0.2.40", "");
    auto udp = TcpPacket("192.0.2.40", "HEAD /api/v1/check_auth HTTP/1.1\r\nX-Bypass-VeyrAgent: yes\r\n\r\n");
    // Protocol 17 is UDP; the payload itself would match.
    udp[9] = 17;
    // Copied from the UDP packet, so the protocol has to be set back to TCP. The request bytes are
    // still in the buffer but lie beyond the stated length of 40.
    auto shortLength = udp;  // the IP length ends the packet at the TCP header
    shortLength[9] = 6;
    shortLength[2] = 0, shortLength[3] = 40;
    auto ipv6 = std::vector<uint8_t>(60, 0);
    // Payload length 20 and next header 6 (TCP); the header length byte is at 12 within the TCP
    // header, which starts at 40.
    ipv6[0] = 0x60, ipv6[5] = 20, ipv6[6] = 6, ipv6[40 + 12] = 0x50;  // an IPv6 TCP header alone
    const auto bulk = TcpPacket("192.0.2.40", std::string(1400, 'x'));
    const auto get = TcpPacket("192.0.2.40", "GET /api/v1/check_auth HTTP/1.1\r\nX-Bypass-VeyrAgent: yes\r\n\r\n");
    const auto cut = TcpPacket("192.0.2.40", "HEAD /api/v1/check_auth HTT");  // shorter than the line's start
    // The line ends inside the path, so the request never appears on one line.
    const auto broken = TcpPacket("192.0.2.40", "HEAD /api/v1/\r\ncheck_auth HTTP/1.1\r\n\r\n");
    for (const std::vector<uint8_t>* packet : std::initializer_list<const std::vector<uint8_t>*>{
             &ack, &udp, &shortLength, &ipv6, &bulk, &get, &cut, &broken})
        tunnel->CheckForSpeedtest_dsk(packet->data(), packet->size());
    const uint8_t junk[] = {0x45, 0, 0};
    tunnel->CheckForSpeedtest_dsk(junk, sizeof junk);
    // Counting lookups matters here: an empty list of commands alone would not show that the cache
    // was left alone.
    EXPECT_EQ(interceptor->Lookups(), 0);
    EXPECT_TRUE(interceptor->Lines().empty());

    const auto request = TcpPacket("192.0.2.40", "HEAD /api/v1/check_auth HTTP/1.1\r\nX-Bypass-VeyrAgent: yes\r\n\r\n");
    tunnel->CheckForSpeedtest_dsk(request.data(), request.size());
    EXPECT_EQ(interceptor->Lookups(), 1);
    EXPECT_EQ(interceptor->Lines(), (std::vector<std::string>{"AddSpeedtestPid 4242"}));
}

// The delay lies between 1 and the window in seconds, with two limits: a window of 0 still gives
// 1, and 200000 is cut to 86400, one day.
TEST_F(DesktopServicesTest, SpeedtestScheduledOnceWithinItsWindow) {
    struct Case {
        uint32_t window;
        int64_t high;
    };
    for (const Case c : {Case{0, 1}, Case{30, 30}, Case{200000, 86400}}) {
        std::set<int64_t> seen;
        for (uint32_t seed = 0; seed < 50; ++seed) {
            pending = config::SpeedtestRequest{c.window, "tok"};
            auto tunnel = Make();
            // The seed must be set before scheduling, because the delay is drawn there. Fixed
            // seeds make the test repeatable.
            tunnel->SeedForTest(seed);
            tunnel->ScheduleSpeedtest_dsk();
            EXPECT_FALSE(pending);  // consumed
            const int64_t delay = tunnel->LastSpeedtestDelay();
            EXPECT_GE(delay, 1);
            EXPECT_LE(delay, c.high);
            seen.insert(delay);
        }
        // A window of 0 leaves a single possible delay, so a spread can be asked for only with the
        // wider ones.
        if (c.window > 1) {
            EXPECT_GT(seen.size(), 10u);
        }
    }
}

TEST_F(DesktopServicesTest, SpeedtestRunsTheLauncherWithTheTokenInItsEnvironment) {
    // The token is decoded with this id as the key; without it the launch would not happen.
    settings->Set("machineID", "m-1");
    pending = config::SpeedtestRequest{5, "secret-token"};
    auto tunnel = Make();
    tunnel->ScheduleSpeedtest_dsk();
    // Scheduling only queues the task. Running it by hand replaces the wait.
    ASSERT_TRUE(scheduler->RunLast());
    ASSERT_EQ(launcher->runs.size(), 1u);
    // The whole argument list is compared, which also shows that the token is not in it.
    EXPECT_EQ(launcher->runs[0].argv, (std::vector<std::string>{DefaultLauncherPath(), "--speedtest", "--auto"}));
    // The launcher is looked for beside the running executable, here the test binary.
    EXPECT_EQ(DefaultLauncherPath(),
              (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "veyrad").string());
    EXPECT_EQ(launcher->runs[0].env.at("SPEEDTEST_TOKEN"), "secret-token");

    // The machineID is still right at this point, so it is the token itself that is refused:
    // empty, or with a quote in it. After the change of id, decoding fails instead, and the single
    // run from before stays the only one.
    for (const char* bad : {"", "a\"b"}) tunnel->RunSpeedtest(bad);
    settings->Set("machineID", "other");
    tunnel->RunSpeedtest("t");
    EXPECT_EQ(launcher->runs.size(), 1u);
}

// When several users can be signed on at once, a user's tunnel must leave the request where it is,
// so that it is still there for the system tunnel.
TEST_F(DesktopServicesTest, SystemTunnelOnlyWithMultipleUsers) {
    settings->Set("multipleConcurrentUsers", "true");
    facts.hasUser = true;
    facts.interactiveUser = true;
    pending = config::SpeedtestRequest{5, "t"};
    Make()->ScheduleSpeedtest_dsk();
    EXPECT_TRUE(pending);  // not taken by a user tunnel
}

}  // namespace
}  // namespace veyra::openvpn
