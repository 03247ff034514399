// Whose DNS answers teach the agent: an unprivileged account that asks a DNS server of its own
// choosing (in the lab's internet) for a bypassed name, and is answered with the blocked host's
// address, changes the path of no flow, its own included; the same name asked of the machine's
// resolver passes the domain as before. The agent's own pod request goes where the system's
// resolver says, whatever an account's lookup of the pod host was answered.

#include "tests/lab/LabFixture.h"

namespace veyra::lab {
namespace {

using std::chrono::seconds;

constexpr const char* kOwnAddress = "198.51.100.99";

// A DNS server (UDP and TCP) on the address given first that answers every A question with the
// second address and a TTL of 68 years. (The lab's web server answers HTTP on every address of the
// internet namespace, this one too, and logs each request.)
constexpr const char* kOwnServer = R"(import socket, socketserver, struct, sys, threading
address, answer = sys.argv[1], sys.argv[2]
def reply(query):
    qid, flags, qd = struct.unpack(">HHH", query[:6])
    end = 12
    while query[end] != 0:
        end += query[end] + 1
    question = query[12:end + 5]
    qtype = struct.unpack(">H", query[end + 1:end + 3])[0]
    records = b""
    count = 0
    if qtype == 1:
        records = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 0x7FFFFFFF, 4) + socket.inet_aton(answer)
        count = 1
    return struct.pack(">HHHHHH", qid, 0x8180, 1, count, 0, 0) + question + records
class Udp(socketserver.BaseRequestHandler):
    def handle(self):
        data, sock = self.request
        sock.sendto(reply(data), self.client_address)
class Tcp(socketserver.BaseRequestHandler):
    def handle(self):
        size = struct.unpack(">H", self.request.recv(2))[0]
        data = b""
        while len(data) < size:
            data += self.request.recv(size - len(data))
        out = reply(data)
        self.request.sendall(struct.pack(">H", len(out)) + out)
socketserver.ThreadingUDPServer.allow_reuse_address = True
socketserver.ThreadingTCPServer.allow_reuse_address = True
for server in (socketserver.ThreadingUDPServer((address, 53), Udp), socketserver.ThreadingTCPServer((address, 53), Tcp)):
    threading.Thread(target=server.serve_forever, daemon=True).start()
print("ready", flush=True)
threading.Event().wait()
)";

class LabDnsTrustTest : public LabAgentFixture {
protected:
    // Each test enrols the agent.
    void SetUp() override { SetUpLab("dt", ""); }
    // The account's own DNS server in the internet namespace, answering every name with `answer`.
    void StartOwnServer(const std::string& answer) {
        const fs::path run = m_lab->State() / "run";
        const fs::path log = m_lab->State() / "logs/own-dns.log";
        std::ofstream(run / "own_dns.py") << kOwnServer;
        ASSERT_EQ(
            Shell("ip -n " + m_lab->Prefix() + "-inet addr add " + kOwnAddress + "/32 dev " + m_lab->Prefix() + "ik")
                .status,
            0);
        ASSERT_GT(Background("ip netns exec " + m_lab->Prefix() + "-inet python3 '" + (run / "own_dns.py").string() +
                                 "' " + kOwnAddress + " " + answer,
                             log),
                  0);
        ASSERT_TRUE(WaitUntil([&] { return ReadFile(log).find("ready") != std::string::npos; }, seconds(20)))
            << ReadFile(log);
    }
    // The account's lookup, as dig prints the answer section (name, TTL, class, type, address).
    Result AskAsNobody(const std::string& server, const std::string& name, bool tcp) const {
        return Shell(m_lab->InClient(kAsNobody + "dig +noall +answer +tries=1 +time=5 " + (tcp ? "+tcp " : "") + "@" +
                                     server + " " + name + " A"));
    }
    std::string LearnedPass() const { return TproxySet("learnedpass4"); }
};

TEST_F(LabDnsTrustTest, AnAccountsOwnDnsServerChangesNoFlowsPath) {
    ASSERT_EQ(m_agent->Enroll().status, 0);
    ASSERT_NO_FATAL_FAILURE(StartOwnServer("198.51.100.4"));  // blocked.lab.test's address
    ASSERT_TRUE(m_agent->Start());
    ASSERT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(60))) << m_agent->Status() << "\n"
                                                                   << m_agent->Diagnostic();
    // Before: the blocked host is refused by the cloud.
    const Result before = m_agent->Fetch("http://blocked.lab.test/before");
    EXPECT_NE(before.status, 0) << before.output;

    // The account asks its own server for the bypassed name, over UDP and TCP: the answer reaches it
    // as the server sent it (the blocked host's address, 68 years).
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        const Result asked = AskAsNobody(kOwnAddress, "bypass.lab.test", tcp);
        EXPECT_EQ(asked.status, 0) << asked.output;
        EXPECT_NE(asked.output.find("A\t198.51.100.4"), std::string::npos) << asked.output;
        EXPECT_NE(asked.output.find("\t2147483647"), std::string::npos) << asked.output;
    }
    // Give a learned address the time to reach the kernel (it would within a second).
    std::this_thread::sleep_for(seconds(2));
    EXPECT_EQ(LearnedPass().find("198.51.100.4"), std::string::npos) << LearnedPass();
    // No flow changed its path: root's fetch of the blocked host and the account's own connection to
    // that address are still refused; web traffic is still tunnelled.
    const Result root = m_agent->Fetch("http://blocked.lab.test/after-own-answer");
    EXPECT_NE(root.status, 0) << root.output;
    const Result own = Shell(m_lab->InClient(kAsNobody + "curl -sS --max-time 8 http://198.51.100.4/own-flow"));
    EXPECT_NE(own.status, 0) << own.output;
    EXPECT_EQ(m_agent->Fetch("http://web.lab.test/after-own-answer").output, "client 198.51.100.11\n");
    const std::string web = m_lab->WebLog();
    EXPECT_NE(web.find("http 198.51.100.11 web.lab.test /after-own-answer"), std::string::npos) << web;
    EXPECT_EQ(web.find("blocked.lab.test /after-own-answer"), std::string::npos) << web;
    EXPECT_EQ(web.find("/own-flow"), std::string::npos) << web;

    // The same name asked of the machine's resolver passes the domain as before.
    const Result machine = AskAsNobody("198.51.100.2", "bypass.lab.test", false);
    EXPECT_NE(machine.output.find("A\t198.51.100.3"), std::string::npos) << machine.output;
    EXPECT_TRUE(WaitUntil([&] { return LearnedPass().find("198.51.100.3") != std::string::npos; }, seconds(20)))
        << LearnedPass();
    EXPECT_EQ(m_agent->Fetch("http://bypass.lab.test/passed").output, "client 10.77.1.2\n");
    EXPECT_EQ(LearnedPass().find("198.51.100.4"), std::string::npos) << LearnedPass();
}

// Selective intercept (the policy names the domains the cloud sees; everything else goes direct):
// the account's own server answers an intercepted name with the bypassed host's address, and that
// address stays direct for everyone; the machine's resolver's answer still intercepts the domain.
TEST_F(LabDnsTrustTest, InSelectiveInterceptTheAccountsOwnAnswerInterceptsNothing) {
    ASSERT_EQ(m_agent->Enroll().status, 0);
    const fs::path scenario = m_lab->State() / "emulator/scenario.json";
    std::string text = ReadFile(scenario);
    const std::string from = "\"bypassDomains\": [\"bypass.lab.test\"]";
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, from.size(), "\"interceptDomains\": [\"web.lab.test\"]");
    std::ofstream(scenario) << text;
    ASSERT_NO_FATAL_FAILURE(StartOwnServer("198.51.100.3"));  // bypass.lab.test's address
    ASSERT_TRUE(m_agent->Start());
    ASSERT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(60))) << m_agent->Status() << "\n"
                                                                   << m_agent->Diagnostic();
    // Not intercepted: direct from the client's own address.
    EXPECT_EQ(m_agent->Fetch("http://bypass.lab.test/before").output, "client 10.77.1.2\n");

    const Result asked = AskAsNobody(kOwnAddress, "web.lab.test", false);
    ASSERT_NE(asked.output.find("A\t198.51.100.3"), std::string::npos) << asked.output;
    std::this_thread::sleep_for(seconds(2));
    EXPECT_EQ(m_agent->Fetch("http://bypass.lab.test/after-own-answer").output, "client 10.77.1.2\n");
    EXPECT_EQ(Shell(m_lab->InClient(kAsNobody + "curl -sS --max-time 8 http://198.51.100.3/own-flow")).output,
              "client 10.77.1.2\n");

    // The machine's resolver's answer for the intercepted name: its address goes to the cloud.
    EXPECT_EQ(m_agent->Fetch("http://web.lab.test/intercepted").output, "client 198.51.100.11\n");
    EXPECT_EQ(m_agent->Fetch("http://bypass.lab.test/still-direct").output, "client 10.77.1.2\n");
}

// The account's lookup of the pod host, answered by its own server with that server's address, and
// a new tunnel (the first datapod stops): the new tunnel's pod request goes to the pod host the
// system's resolver names, and the account's server's address sees no request (nor the pod key).
TEST_F(LabDnsTrustTest, ThePodRequestGoesWhereTheSystemResolverSays) {
    ASSERT_EQ(m_agent->Enroll("lab-user", {"podHost=pod.lab.test", "clientIdHost=clientid.lab.test"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(StartOwnServer(kOwnAddress));
    ASSERT_TRUE(m_agent->Start());
    ASSERT_TRUE(m_agent->WaitConnectedTo("datapod1", seconds(60))) << m_agent->Status() << "\n"
                                                                   << m_agent->Diagnostic();
    ASSERT_TRUE(WaitUntil([&] { return m_lab->EmulatorRequests("/api/v1/") >= 1; }, seconds(30)))
        << m_agent->Diagnostic();
    const size_t first = m_lab->EmulatorRequests("/api/v1/");

    const Result asked = AskAsNobody(kOwnAddress, "pod.lab.test", false);
    ASSERT_NE(asked.output.find(std::string("A\t") + kOwnAddress), std::string::npos) << asked.output;
    std::this_thread::sleep_for(seconds(2));

    const std::string pid = ReadFile(m_lab->State() / "pids/datapod1.pid");
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(::kill(std::stoi(pid), SIGTERM), 0);
    ASSERT_TRUE(m_agent->WaitConnectedTo("datapod2", seconds(90))) << m_agent->Status() << "\n"
                                                                   << m_agent->Diagnostic();
    EXPECT_TRUE(WaitUntil([&] { return m_lab->EmulatorRequests("/api/v1/") > first; }, seconds(30)))
        << m_agent->Diagnostic();
    EXPECT_EQ(m_lab->WebLog().find("pod.lab.test"), std::string::npos) << m_lab->WebLog();
}

}  // namespace
}  // namespace veyra::lab
