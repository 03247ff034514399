// What the agent learns from the machine's resolver, against the running agent: many large answers
// for a bypassed domain leave the agent small and the kernel pass on for everyone, and the learned
// addresses pass again after a restart of the agent (a stop and a kill), before any new lookup.
//
// The answers come from the lab's resolver address (198.51.100.2, port 53, the client's
// resolv.conf): a small DNS server in the internet namespace takes the client's queries there (a
// DNAT rule of that namespace sends them to its port) and answers the names n<i>.bypass.lab.test
// with 4,000 addresses each, forwarding every other name to the lab's dnsmasq.

#include <sys/stat.h>

#include "tests/lab/LabFixture.h"

namespace veyra::lab {
namespace {

using std::chrono::seconds;

constexpr const char* kBigAnswers = R"(import socket, struct, sys
listen, upstream, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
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
    name = ".".join(labels)
    if name.endswith(".bypass.lab.test") and name.startswith("n") and name[1:].split(".")[0].isdigit():
        index = int(name[1:].split(".")[0])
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

// Asks n<first>..n<first+count-1>.bypass.lab.test of the resolver one after the other; prints
// "answers <answered> records <address records>".
constexpr const char* kAsker = R"(import random, socket, struct, sys
server, first, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
answered = records = 0
for i in range(first, first + count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(5)
    tid = random.randrange(65536)
    name = b"".join(bytes([len(l)]) + l for l in ("n%d.bypass.lab.test" % i).encode().split(b".")) + b"\0"
    s.sendto(struct.pack(">HHHHHH", tid, 0x0100, 1, 0, 0, 0) + name + struct.pack(">HH", 1, 1), (server, 53))
    try:
        data = s.recv(65535)
        if struct.unpack(">H", data[:2])[0] == tid:
            answered += 1
            records += struct.unpack(">H", data[6:8])[0]
    except OSError:
        pass
    s.close()
print("answers %d records %d" % (answered, records), flush=True)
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
    // The big-answer server at the resolver's address.
    void ServeBigAnswers() {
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
        ASSERT_GT(
            Background(inet + "python3 '" + (run / "big_answers.py").string() + "' 198.51.100.2:5354 198.51.100.2 4000",
                       log),
            0);
        ASSERT_TRUE(WaitUntil([&] { return ReadFile(log).find("ready") != std::string::npos; }, seconds(10)));
    }
    // Asks as an unprivileged account of the client; "answers <n> records <m>".
    std::string Ask(int first, int count) const {
        return Shell(Client(kAsNobody + "/usr/bin/python3 '" + (m_lab->State() / "run/asker.py").string() +
                            "' 198.51.100.2 " + std::to_string(first) + " " + std::to_string(count)))
            .output;
    }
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
