// What the agent learns from the machine's resolver, against the running agent: many large answers
// for a bypassed domain, or for an always-tunnelled one, leave the agent small and the kernel pass on
// for everyone; a domain the policy drops after two different answers for it passes neither
// address; and the learned addresses pass again after a restart of the agent (a stop and a kill),
// before any new lookup.
//
// The answers come from the lab's resolver address (198.51.100.2, port 53, the client's
// resolv.conf): a small DNS server in the internet namespace takes the client's queries there (a
// DNAT rule of that namespace sends them to its port) and answers the names n<i>.<domain>.lab.test
// with 4,000 addresses each, the names it is given addresses for with one of them in turn (as a
// content network does), and forwards every other name to the lab's dnsmasq.

#include <sys/stat.h>

#include <algorithm>

#include "tests/lab/LabFixture.h"

namespace veyra::lab {
namespace {

using std::chrono::seconds;

constexpr const char* kBigAnswers = R"(import json, socket, struct, sys
listen, upstream, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
turns = json.loads(sys.argv[4]) if len(sys.argv) > 4 else {}
asked = {}
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((listen.rsplit(":", 1)[0], int(listen.rsplit(":", 1)[1])))
print("ready", flush=True)
while True:
    query, peer = s.recvfrom(4096)
    pos, labels = 12, []
    while query[pos]:
        labels.append(query[pos + 1:pos + 1 + query[pos]].decode().lower())
        pos += 1 + query[pos]
    question = query[12:pos + 5]
    qtype = struct.unpack(">H", query[pos + 1:pos + 3])[0]
    name = ".".join(labels)
    if qtype == 1 and name in turns:
        address = turns[name][asked.get(name, 0) % len(turns[name])]
        asked[name] = asked.get(name, 0) + 1
        answer = query[:2] + struct.pack(">HHHHH", 0x8180, 1, 1, 0, 0) + question
        answer += struct.pack(">HHHIH", 0xC00C, 1, 1, 300, 4) + socket.inet_aton(address)
        s.sendto(answer, peer)
        continue
    if len(labels) == 4 and labels[2:] == ["lab", "test"] and labels[0][:1] == "n" and labels[0][1:].isdigit():
        index = int(labels[0][1:])
        answer = query[:2] + struct.pack(">HHHHH", 0x8180, 1, count, 0, 0) + question
        for j in range(count):
            n = index * count + j
            answer += struct.pack(">HHHIH4B", 0xC00C, 1, 1, 2147483647, 4, 44, (n >> 16) & 255, (n >> 8) & 255, n & 255)
        s.sendto(answer, peer)
        continue
    up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    up.settimeout(3)
    try:
        up.sendto(query, (upstream, 53))
        s.sendto(up.recv(65535), peer)
    except OSError:
        pass
    up.close()
)";

// Asks the names of the pattern (n%d.bypass.lab.test unless given) for first..first+count-1 of the
// resolver one after the other; prints "answers <answered> records <address records>", and for a
// single question " address <its first address>".
constexpr const char* kAsker = R"(import random, socket, struct, sys
server, first, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
pattern = sys.argv[4] if len(sys.argv) > 4 else "n%d.bypass.lab.test"
answered = records = 0
address = ""
for i in range(first, first + count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(5)
    tid = random.randrange(65536)
    text = pattern % i if "%d" in pattern else pattern
    name = b"".join(bytes([len(l)]) + l for l in text.encode().split(b".")) + b"\0"
    s.sendto(struct.pack(">HHHHHH", tid, 0x0100, 1, 0, 0, 0) + name + struct.pack(">HH", 1, 1), (server, 53))
    try:
        data = s.recv(65535)
        if struct.unpack(">H", data[:2])[0] == tid:
            answered += 1
            records += struct.unpack(">H", data[6:8])[0]
            end = 12 + len(name) + 4
            if len(data) >= end + 16:
                address = socket.inet_ntoa(data[end + 12:end + 16])
    except OSError:
        pass
    s.close()
print("answers %d records %d" % (answered, records) + (" address " + address if count == 1 and address else ""), flush=True)
)";

class LabLearnedAddressesTest : public LabAgentFixture {
protected:
    void SetUp() override { SetUpLab("la"); }
    // The policy's pass is installed: the ports outside 80 and 443 and the private networks.
    bool PolicyPassHolds() const {
        return TproxySet("tcppass").find("444-65535") != std::string::npos &&
               TproxySet("pass4").find("10.0.0.0/8") != std::string::npos;
    }
    bool Learned(const std::string& address) const {
        return TproxySet("learnedpass4").find(address + " ") != std::string::npos;
    }
    // The elements of a learned set.
    size_t LearnedCount(const std::string& set) const {
        const std::string listing = TproxySet(set);
        size_t count = 0;
        for (size_t at = listing.find(" expires "); at != std::string::npos; at = listing.find(" expires ", at + 1))
            ++count;
        return count;
    }
    long RssKb() const {
        const std::string status = ReadFile("/proc/" + std::to_string(m_agent->Pid()) + "/status");
        const auto at = status.find("VmRSS:");
        return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
    }
    // The big-answer server at the resolver's address; turns: names and the addresses it answers
    // each with in turn (a JSON object {"name": ["address", ...]}; other names go to dnsmasq).
    void ServeBigAnswers(const std::string& turns = "{}") {
        const fs::path run = m_lab->State() / "run";
        std::ofstream(run / "big_answers.py") << kBigAnswers;
        std::ofstream(run / "asker.py") << kAsker;
        const std::string inet = "ip netns exec " + m_lab->Prefix() + "-inet ";
        ASSERT_EQ(Shell(inet +
                        "nft 'add table ip bigdns; add chain ip bigdns pre { type nat hook prerouting priority dstnat; "
                        "}; add rule ip bigdns pre ip daddr 198.51.100.2 udp dport 53 dnat to 198.51.100.2:5354'")
                      .status,
                  0);
        const fs::path log = m_lab->State() / "logs/big-answers.log";
        ASSERT_GT(Background(inet + "python3 '" + (run / "big_answers.py").string() +
                                 "' 198.51.100.2:5354 198.51.100.2 4000 '" + turns + "'",
                             log),
                  0);
        ASSERT_TRUE(WaitUntil([&] { return ReadFile(log).find("ready") != std::string::npos; }, seconds(10)));
    }
    // Asks as an unprivileged account of the client; "answers <n> records <m>".
    std::string Ask(int first, int count, const std::string& pattern = "n%d.bypass.lab.test") const {
        return Shell(Client(kAsNobody + "/usr/bin/python3 '" + (m_lab->State() / "run/asker.py").string() +
                            "' 198.51.100.2 " + std::to_string(first) + " " + std::to_string(count) + " '" + pattern +
                            "'"))
            .output;
    }
    fs::path Scenario() const { return m_lab->State() / "emulator/scenario.json"; }
    // Replaced at once: the emulator reads it on every request.
    void WriteScenario(const std::string& text) const {
        const fs::path next = Scenario().string() + ".next";
        std::ofstream(next) << text;
        fs::rename(next, Scenario());
    }
    // The lab's routing policy with its bypassed domains replaced by the given text.
    std::string PolicyWith(const std::string& replacement) const {
        std::string text = ReadFile(Scenario());
        const std::string from = "\"bypassDomains\": [\"bypass.lab.test\"]";
        const auto at = text.find(from);
        if (at != std::string::npos) text.replace(at, from.size(), replacement);
        return text;
    }
    // The routing policy requests the emulator has had.
    size_t PolicyRequests() const { return m_lab->EmulatorRequests("/tolk/rest/v1/bypassLookup"); }
    // Makes the agent ask for the routing policy again, as an operator does: a reconnect (SIGUSR1),
    // whose new tunnel asks for it once up; true once it was asked and the tunnel is up. (The agent
    // ignores a reconnect within 4 s of the one before.)
    ::testing::AssertionResult FetchPolicyAgain() {
        std::this_thread::sleep_until(m_lastReconnect + std::chrono::milliseconds(4500));
        const size_t before = PolicyRequests();
        m_lastReconnect = std::chrono::steady_clock::now();
        if (::kill(m_agent->Pid(), SIGUSR1) != 0) return ::testing::AssertionFailure() << "no agent";
        if (WaitUntil([&] { return PolicyRequests() > before; }, seconds(90)) &&
            m_agent->WaitConnectedTo("datapod", seconds(60)))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no policy request after a reconnect:\n"
                                             << m_agent->Status() << "\n"
                                             << m_agent->Diagnostic();
    }
    // What the web server answers an unprivileged account's request: "client <address seen>".
    std::string FetchAsNobody(const std::string& url) const {
        return Shell(Client(kAsNobody + "curl -sS --max-time 8 " + url)).output;
    }

    std::chrono::steady_clock::time_point m_lastReconnect;
};

TEST_F(LabLearnedAddressesTest, ManyLargeAnswersLeaveTheAgentSmallAndTheKernelPassOn) {
    ServeBigAnswers();
    ASSERT_TRUE(m_agent->Start());
    ASSERT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(60))) << m_agent->Status() << "\n"
                                                                   << m_agent->Diagnostic();
    ASSERT_TRUE(WaitUntil([&] { return PolicyPassHolds(); }, seconds(20)))
        << Shell(Client("nft list table inet veyra_tproxy")).output;
    // Warmed: a few answers first, so that what is measured is the growth with the answers.
    EXPECT_EQ(Ask(0, 5), "answers 5 records 20000\n");
    std::this_thread::sleep_for(seconds(2));
    const long before = RssKb();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Ask(5, 200), "answers 200 records 800000\n");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::this_thread::sleep_for(seconds(2));
    const long after = RssKb();
    const size_t learned = LearnedCount("learnedpass4");
    std::printf(
        "200 answers of 4,000 addresses in %.1f s: agent %.1f MB -> %.1f MB (+%.1f MB); learnedpass4 holds "
        "%zu addresses\n",
        took, before / 1024.0, after / 1024.0, (after - before) / 1024.0, learned);
    EXPECT_LT(after - before, 16 * 1024);
    EXPECT_LE(learned, 16384u);
    // The kernel pass is still on for everyone, and the bypassed name still passes.
    EXPECT_TRUE(PolicyPassHolds()) << Shell(Client("nft list table inet veyra_tproxy")).output;
    EXPECT_EQ(m_agent->Diagnostic().find("the kernel passes no flow"), std::string::npos) << m_agent->Diagnostic();
    ASSERT_EQ(Shell(Client(kAsNobody + "getent hosts bypass.lab.test")).status, 0);
    EXPECT_TRUE(WaitUntil([&] { return Learned("198.51.100.3"); }, seconds(10))) << TproxySet("learnedpass4");
    // No address is kept longer than a week, whatever the answer's time to live.
    const std::string listing = TproxySet("learnedpass4");
    EXPECT_EQ(listing.find("timeout 24855d"), std::string::npos);
    EXPECT_NE(listing.find("44.0."), std::string::npos);
}

// An always-tunnelled domain answered with 4,000 addresses five times, then many times more than the
// kernel's set of addresses to the proxy holds: the kernel pass stays on for everyone, and the
// bypassed domain's address still passes in the kernel.
TEST_F(LabLearnedAddressesTest, LargeAnswersForAnAlwaysTunnelledDomainLeaveTheKernelPassOn) {
    WriteScenario(PolicyWith("\"bypassDomains\": [\"bypass.lab.test\"], \"tunnelDomains\": [\"tunnel.lab.test\"]"));
    ServeBigAnswers();
    ASSERT_TRUE(m_agent->Start());
    ASSERT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(60))) << m_agent->Status() << "\n"
                                                                   << m_agent->Diagnostic();
    ASSERT_TRUE(WaitUntil([&] { return PolicyPassHolds(); }, seconds(20)))
        << Shell(Client("nft list table inet veyra_tproxy")).output;
    const std::string kOff = "the kernel passes no flow: too many learned addresses go to the proxy";
    const auto stillPasses = [&](const char* when) {
        EXPECT_TRUE(PolicyPassHolds()) << when << ":\n" << Shell(Client("nft list table inet veyra_tproxy")).output;
        EXPECT_EQ(m_agent->Diagnostic().find(kOff), std::string::npos) << when << ":\n" << m_agent->Diagnostic();
        (void)Shell(Client("conntrack -D -p tcp -d 198.51.100.3"));
        ASSERT_EQ(Shell(Client(kAsNobody + "getent hosts bypass.lab.test")).status, 0);
        EXPECT_TRUE(WaitUntil([&] { return Learned("198.51.100.3"); }, seconds(10))) << when << ":\n"
                                                                                     << TproxySet("learnedpass4");
        EXPECT_EQ(FetchAsNobody("http://198.51.100.3/passed"), "client 10.77.1.2\n") << when;
        const std::string tracked = Shell(Client("conntrack -L -p tcp -d 198.51.100.3")).output;
        EXPECT_NE(tracked.find("mark=256"), std::string::npos) << when << ":\n" << tracked;
    };

    EXPECT_EQ(Ask(0, 5, "n%d.tunnel.lab.test"), "answers 5 records 20000\n");
    EXPECT_TRUE(WaitUntil([&] { return LearnedCount("learnedproxy4") > 0; }, seconds(10)))
        << TproxySet("learnedproxy4");
    const size_t five = LearnedCount("learnedproxy4");
    std::printf("5 answers of 4,000 addresses for an always-tunnelled domain: learnedproxy4 holds %zu addresses\n",
                five);
    stillPasses("after 5 answers");

    // Beyond the set: 300 answers more.
    EXPECT_EQ(Ask(5, 300, "n%d.tunnel.lab.test"), "answers 300 records 1200000\n");
    std::this_thread::sleep_for(seconds(2));
    const size_t many = LearnedCount("learnedproxy4");
    // The last answer's first address (n304: 304 * 4,000) goes to the proxy: the snooper keeps the
    // newest addresses (the oldest it drops are forgotten in the kernel's set too), or, where the
    // set holds fewer, by its network.
    const std::string last = "'{ 44.18.142.0 }'";
    const bool lastLearned = Shell(Client("nft get element inet veyra_tproxy learnedproxy4 " + last)).status == 0;
    const bool lastByNetwork = Shell(Client("nft get element inet veyra_tproxy proxy4 " + last)).status == 0;
    std::printf(
        "305 answers: learnedproxy4 holds %zu addresses, the last answer's addresses go to the proxy %s; the kernel "
        "pass %s\n",
        many,
        lastLearned     ? "as learned addresses"
        : lastByNetwork ? "by their network"
                        : "not at all",
        m_agent->Diagnostic().find(kOff) == std::string::npos ? "stays on" : "is off");
    EXPECT_LE(many, 16384u);
    EXPECT_GT(many, five);
    EXPECT_TRUE(lastLearned || lastByNetwork) << TproxySet("learnedproxy4") << TproxySet("proxy4");
    stillPasses("after 305 answers");
}

// A domain the policy drops after two answers with different addresses for it (as a content network
// gives) and one for a name below it: none of the three passes any more, in the kernel or in the
// proxy, whether the policy names another domain instead or none; the domain named again passes
// them again.
TEST_F(LabLearnedAddressesTest, ADomainThePolicyDropsPassesNoneOfItsAddresses) {
    // Addresses of the web server: two for bypass.lab.test, one for cdn.bypass.lab.test.
    const std::vector<std::string> kAddresses = {"198.51.100.3", "198.51.100.31", "198.51.100.32"};
    for (const char* added : {"198.51.100.31", "198.51.100.32"})
        ASSERT_EQ(
            Shell("ip -n " + m_lab->Prefix() + "-inet addr add " + added + "/32 dev " + m_lab->Prefix() + "ik").status,
            0);
    ServeBigAnswers(
        R"({"bypass.lab.test": ["198.51.100.3", "198.51.100.31"], "cdn.bypass.lab.test": ["198.51.100.32"]})");
    const std::string bypassing = ReadFile(Scenario());
    ASSERT_TRUE(m_agent->Start());
    ASSERT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(60))) << m_agent->Status() << "\n"
                                                                   << m_agent->Diagnostic();
    const auto allLearned = [&] {
        return std::all_of(kAddresses.begin(), kAddresses.end(), [&](const std::string& a) { return Learned(a); });
    };
    const auto noneLearned = [&] {
        return std::none_of(kAddresses.begin(), kAddresses.end(), [&](const std::string& a) { return Learned(a); });
    };
    // What the web server answers a connection to each ("client <address seen>", one line each).
    const auto fetchEach = [&](const std::string& path) {
        std::string seen;
        for (const std::string& address : kAddresses) seen += FetchAsNobody("http://" + address + path);
        return seen;
    };
    struct Drop {
        const char* what;
        const char* domains;
    };
    bool first = true;
    for (const Drop& drop : {Drop{"another domain instead", "[\"other.lab.test\"]"}, Drop{"no domain", "[]"}}) {
        SCOPED_TRACE(drop.what);
        if (!first) {
            WriteScenario(bypassing);
            ASSERT_TRUE(FetchPolicyAgain());
        }
        first = false;
        // Two answers for the domain, two addresses, and the name below it: all pass, and a
        // connection to each leaves directly.
        std::string answers;
        ASSERT_TRUE(WaitUntil(
            [&] {
                answers += Ask(0, 1, "bypass.lab.test");
                answers += Ask(0, 1, "cdn.bypass.lab.test");
                return allLearned();
            },
            seconds(30)))
            << answers << TproxySet("learnedpass4");
        for (const std::string& address : kAddresses)
            EXPECT_NE(answers.find("address " + address + "\n"), std::string::npos) << answers;
        const std::string before = fetchEach("/before");
        EXPECT_EQ(before, "client 10.77.1.2\nclient 10.77.1.2\nclient 10.77.1.2\n");
        // The policy asked for again unchanged keeps them: what forgets them below is the drop.
        ASSERT_TRUE(FetchPolicyAgain());
        std::this_thread::sleep_for(seconds(2));
        EXPECT_TRUE(allLearned()) << "unchanged policy:\n" << TproxySet("learnedpass4");

        WriteScenario(PolicyWith(std::string("\"bypassDomains\": ") + drop.domains));
        ASSERT_TRUE(FetchPolicyAgain());
        const bool gone = WaitUntil(noneLearned, seconds(20));
        const std::string after = fetchEach("/after");
        std::string held;
        for (const std::string& address : kAddresses)
            if (Learned(address)) held += " " + address;
        const auto oneLine = [](std::string text) {
            if (!text.empty() && text.back() == '\n') text.pop_back();
            std::replace(text.begin(), text.end(), '\n', ';');
            return text;
        };
        std::printf(
            "policy drops bypass.lab.test (%s): before, learnedpass4 holds all three, web server saw %s; after, "
            "learnedpass4 holds%s, web server saw %s\n",
            drop.what, oneLine(before).c_str(), held.empty() ? " none" : held.c_str(), oneLine(after).c_str());
        EXPECT_TRUE(gone) << TproxySet("learnedpass4");
        // Through the tunnel: the web server sees a datapod's egress address, never the client's.
        EXPECT_EQ(after.find("client 10.77.1.2"), std::string::npos) << after;
        size_t tunnelled = 0;
        for (size_t at = after.find("client 198.51.100.1"); at != std::string::npos;
             at = after.find("client 198.51.100.1", at + 1))
            ++tunnelled;
        EXPECT_EQ(tunnelled, kAddresses.size()) << after;
    }
}

TEST_F(LabLearnedAddressesTest, LearnedAddressesPassAgainAfterARestartAndAKill) {
    ASSERT_TRUE(m_agent->Start());
    ASSERT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(60))) << m_agent->Status();
    ASSERT_EQ(Shell(Client(kAsNobody + "getent hosts bypass.lab.test")).status, 0);
    ASSERT_TRUE(WaitUntil([&] { return Learned("198.51.100.3"); }, seconds(20))) << TproxySet("learnedpass4");
    // Root's file in the data directory, of root alone.
    const fs::path store = m_agent->DataDirectory() / "learned-addresses";
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(store).find("198.51.100.3") != std::string::npos; }, seconds(10)));
    struct stat info {};
    ASSERT_EQ(::stat(store.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, 0u);

    for (const int signal : {SIGTERM, SIGKILL}) {
        ASSERT_TRUE(m_agent->Stop(signal, seconds(60))) << signal;
        ASSERT_TRUE(m_agent->Start());
        ASSERT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(60))) << m_agent->Status();
        // Before any new lookup of the name: the address passes again, and a connection to it is
        // the kernel's.
        EXPECT_TRUE(WaitUntil([&] { return Learned("198.51.100.3"); }, seconds(20)))
            << "after signal " << signal << ":\n"
            << TproxySet("learnedpass4") << "\nstore:\n"
            << ReadFile(store) << "\nagent:\n"
            << Shell("grep -a -i -E 'DEBUGKP|learned|domain bypass' '" + (m_lab->State() / "logs/agent.out").string() +
                     "' | tail -n 40")
                   .output;
        (void)Shell(Client(kAsNobody +
                           "/usr/bin/python3 -c 'import socket; socket.create_connection((\"198.51.100.3\", 443), "
                           "timeout=3).close()'"));
        const std::string tracked = Shell(Client("conntrack -L -p tcp -d 198.51.100.3")).output;
        EXPECT_NE(tracked.find("mark=256"), std::string::npos) << "after signal " << signal << ":\n" << tracked;
        (void)Shell(Client("conntrack -D -p tcp -d 198.51.100.3"));
    }
}

}  // namespace
}  // namespace veyra::lab
