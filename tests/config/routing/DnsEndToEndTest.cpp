// DNS through the routing engine against real peers: dig asks a relay on 127.0.0.1 that plays the
// provider's part (snoop the request, ask the router where it goes, forward it, hand the answer to
// the router, deliver what the router delivers), and dnsmasq instances started by the test answer
// on 127.0.0.1 and 127.0.0.2. The core's domain decisions come from a table in the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "config/routing/Router.h"
#include "kcomm/Command.h"
#include "tests/config/routing/RoutingTestSupport.h"

// POSIX leaves it to the program to declare this. It is handed to posix_spawn so that dnsmasq
// inherits the test's environment.
extern char** environ;

namespace veyra::config {
namespace {

using test::Ip;

uint16_t FreePort() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
}

// Takes the port in host byte order. Port 0 is allowed and lets the kernel choose at bind.
sockaddr_in Endpoint(const char* address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// One dnsmasq on loopback, stopped at destruction.
class Dnsmasq {
public:
    // Starts the server and blocks until it answers, ends or the tries run out; the caller then
    // asks Ready.
    Dnsmasq(const char* address, uint16_t port, const std::vector<std::string>& records) {
        // Staying in the foreground keeps the spawned process ID valid for waitpid and kill. The
        // empty configuration, --no-resolv and --no-hosts leave the records passed in as the only
        // source of answers. --bind-interfaces lets two instances share one port on different
        // loopback addresses. The local TTL is the 300 that the tests expect in unchanged answers.
        std::vector<std::string> args = {"/usr/sbin/dnsmasq",
                                         "--keep-in-foreground",
                                         "--conf-file=/dev/null",
                                         "--no-resolv",
                                         "--no-hosts",
                                         "--bind-interfaces",
                                         "--pid-file=",
                                         "--listen-address=" + std::string(address),
                                         "--port=" + std::to_string(port),
                                         "--local-ttl=300"};
        // Started as root, dnsmasq would otherwise switch to another user.
        if (geteuid() == 0) args.push_back("--user=root");
        args.insert(args.end(), records.begin(), records.end());
        // These pointers lead into the strings of args, so args must stay unchanged until
        // posix_spawn has returned.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // With -1 both the wait below and the destructor leave the process alone.
        if (posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
        // Ready once it answers a query; gone when it could not bind (another program took the
        // port found free between the test's look and dnsmasq's bind).
        for (int i = 0; i < 50 && m_pid > 0 && !m_ready; ++i) {
            int status = 0;
            // With WNOHANG the process ID comes back only if the child has ended. It is reaped by
            // this call, so the ID is dropped at once: the destructor must not signal a number the
            // system may have given to another process.
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                break;
            }
            const auto run = test::RunCommand({"/usr/bin/dig", "@" + std::string(address), "-p", std::to_string(port),
                                               "+time=1", "+tries=1", "+short", "ready.invalid"});
            // dig exits with 0 on any reply, including NXDOMAIN, so the name asked for need not
            // exist.
            m_ready = run.status == 0;
        }
    }
    ~Dnsmasq() {
        if (m_pid > 0) {
            // Waiting after the signal reaps the child and makes sure its port is released before
            // another instance starts.
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
    }
    bool Ready() const { return m_ready; }

private:
    pid_t m_pid = -1;
    bool m_ready = false;
};

// The provider's part: a UDP and a TCP listener on 127.0.0.1.
class Relay : public test::RecordingDelegate {
public:
    // Sets up both listeners on one port number and only then starts the thread, which reads the
    // sockets without a lock.
    Relay(RouterOSX& router, uint16_t upstreamPort) : m_router(router), m_upstreamPort(upstreamPort) {
        this->router = &router;
        // The TCP listener takes a port the kernel picks, the UDP socket the same number; where
        // another program holds that UDP port already, both start again (a port found free and
        // bound later can be taken by a test running beside this one).
        for (int attempt = 0; attempt < 100 && port == 0; ++attempt) {
            m_tcp = socket(AF_INET, SOCK_STREAM, 0);
            m_udp = socket(AF_INET, SOCK_DGRAM, 0);
            // Port 0 at first. getsockname then writes the kernel's choice back into local, so the
            // UDP bind that follows asks for the same number.
            sockaddr_in local = Endpoint("127.0.0.1", 0);
            socklen_t length = sizeof local;
            if (bind(m_tcp, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
                getsockname(m_tcp, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
                bind(m_udp, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 && listen(m_tcp, 4) == 0) {
                // A nonzero port also ends the loop.
                port = ntohs(local.sin_port);
            } else {
                // Both sockets go, even if only the UDP bind failed, because the next attempt
                // creates a new pair.
                close(m_tcp);
                close(m_udp);
            }
        }
        EXPECT_NE(port, 0) << "no port free for both the UDP and the TCP listener";
        m_thread = std::thread([this] { Run(); });
    }
    ~Relay() override {
        // The order matters: the flag ends Run within about one poll timeout if it is idle, the
        // join waits for a request in progress, and only then may the sockets be closed, since the
        // thread uses them until it ends.
        m_stop = true;
        m_thread.join();
        close(m_udp);
        close(m_tcp);
    }
    // The core's answers per domain: bypass, always tunnel, never resolve.
    void SetPolicy(const std::string& domain, std::array<bool, 3> flags) {
        // Tests set the policy from their own thread while the relay thread looks it up in
        // AnswerCheck.
        std::lock_guard<std::mutex> hold(m_stateLock);
        m_policy[domain] = flags;
    }
    std::string LastAnswerServer() {
        std::lock_guard<std::mutex> hold(m_stateLock);
        return m_lastAnswerServer;
    }
    // Stays 0 until both listeners are bound; Dig passes it on the command line.
    uint16_t port = 0;
    // Counts requests the router sent to a server other than 127.0.0.1. The relay thread adds to
    // it and a test may reset it, hence the atomic.
    std::atomic<int> redirected{0};

    void SendDNSStreamToDriver(const util::AutoBuffer& response, const IpAddr_t&, uint16_t, uint32_t) override {
        // ServeUdp and ServeTcp clear this before each HandleDnsResponse call and send it to the
        // client if the router took the answer over.
        m_streamAnswer = test::Str(response);
    }
    boost::system::error_code SendCommandFromDns(int command, const util::AutoBuffer* payload) override {
        // The payload is a two-byte ID followed by the domain name. The check is only noted here;
        // AnswerCheck decides it after SnoopDns has returned, so the router is not entered again
        // from its own callback.
        if (command == kcomm::eCheckDomainBypass && payload != nullptr && payload->Size() > 2) {
            m_pendingId = payload->Get16bitField(0, false);
            const char* name = reinterpret_cast<const char*>(payload->Data() + 2);
            // The length is bounded by the payload, so a name without a closing null stops at its
            // end: 20 bytes of payload give at most 18 characters.
            m_pendingDomain.assign(name, strnlen(name, payload->Size() - 2));
        }
        // Still recorded by the base, because tests look the commands up through Commands.
        return RecordingDelegate::SendCommandFromDns(command, payload);
    }

private:
    // The core answers the domain check at once, as the command thread would.
    void AnswerCheck() {
        // Empty when snooping raised no check, as with a malformed query; there is then nothing to
        // decide.
        if (m_pendingDomain.empty()) return;
        // A domain without a policy keeps all three flags false, which is the undecided case.
        std::array<bool, 3> flags{};
        {
            std::lock_guard<std::mutex> hold(m_stateLock);
            const auto found = m_policy.find(m_pendingDomain);
            if (found != m_policy.end()) flags = found->second;
        }
        // The state lock is already released here, so it is not held during the call into the
        // router.
        m_router.RoutingDecision(*this, m_pendingId, flags[0], flags[1], flags[2]);
        // Without this, a later request that raises no check would send a decision for the old ID
        // again.
        m_pendingDomain.clear();
    }
    // Where the request goes: the server asked, or the split-DNS server the router picked.
    std::string Upstream(const IpAddr_t& client, uint16_t clientPort, bool tcp, uint16_t id) {
        // Passed by reference: the router overwrites it when it picks another server.
        IpAddr_t destination = Ip("127.0.0.1");
        bool ruleFlag = false;
        bool direct = false;
        RoutingReason reason = eReasonNone;
        util::AutoBuffer empty;
        // Over TCP this runs before any byte of the query is read, so there is no transaction ID
        // or name to pass. A redirect must then come from what the router remembers, as in the
        // truncated-answer test.
        if (tcp) {
            m_router.ActionOnTCPPacket(clientPort, client, 53, destination, ruleFlag, empty, 0, direct, nullptr,
                                       reason);
        } else {
            m_router.ActionOnUDPPacket(clientPort, client, 53, destination, ruleFlag, 0, empty, direct, nullptr, id,
                                       reason);
        }
        const std::string text = util::IP::IpAddrToString(destination);
        if (text != "127.0.0.1") ++redirected;
        return text;
    }
    void Run() {
        while (!m_stop) {
            pollfd fds[2] = {{m_udp, POLLIN, 0}, {m_tcp, POLLIN, 0}};
            // The timeout bounds how long an idle thread takes to notice m_stop. A timeout and an
            // error are treated alike: look again.
            if (poll(fds, 2, 50) <= 0) continue;
            // Requests are served one after the other on this thread, so the pending check and the
            // stream answer need no lock.
            if (fds[0].revents & POLLIN) ServeUdp();
            if (fds[1].revents & POLLIN) ServeTcp();
        }
    }
    void ServeUdp() {
        char buffer[4096];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = recvfrom(m_udp, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) return;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        const IpAddr_t client = Ip(text);
        const uint16_t clientPort = ntohs(from.sin_port);
        util::AutoBuffer request(buffer, static_cast<uint32_t>(n));
        IpAddr_t server = Ip("127.0.0.1");
        uint16_t id = 0;
        // Snooping comes first because it fills in the ID that Upstream hands to the router, and
        // because it raises the check that AnswerCheck decides.
        m_router.SnoopDns(*this, request, server, true, 17, client, clientPort, id);
        const std::string upstream = Upstream(client, clientPort, false, id);
        // The decision is given before the query is forwarded, so the router already knows it when
        // the answer arrives.
        AnswerCheck();
        const int out = socket(AF_INET, SOCK_DGRAM, 0);
        // Only the address can change. The port is the same for both dnsmasq instances.
        const sockaddr_in to = Endpoint(upstream.c_str(), m_upstreamPort);
        sendto(out, buffer, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        pollfd pfd{out, POLLIN, 0};
        // If nothing arrives within a second the client gets no reply, and dig runs into its own
        // longer timeout.
        if (poll(&pfd, 1, 1000) > 0) {
            const ssize_t m = recv(out, buffer, sizeof buffer, 0);
            if (m > 0) {
                util::AutoBuffer answer(buffer, static_cast<uint32_t>(m));
                // Also passed by reference: for a redirected query the router puts back the server
                // the client asked, and that value is recorded for LastAnswerServer.
                IpAddr_t answerServer = Ip(upstream);
                bool complete = true;
                m_streamAnswer.clear();
                const bool taken =
                    m_router.HandleDnsResponse(*this, answer, answerServer, true, 17, 0, client, clientPort, complete);
                {
                    std::lock_guard<std::mutex> hold(m_stateLock);
                    m_lastAnswerServer = util::IP::IpAddrToString(answerServer);
                }
                // If the router took the answer, what it delivered goes out; otherwise the answer
                // buffer does. Taken with nothing delivered leaves the reply empty, and nothing is
                // sent.
                const std::string reply = taken ? m_streamAnswer : test::Str(answer);
                if (!reply.empty()) {
                    // Sent from the listening socket, because dig expects the reply from the
                    // address and port it asked.
                    sendto(m_udp, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
                }
            }
        }
        close(out);
    }
    // Serves one query on one connection. The thread takes no other request until this returns.
    void ServeTcp() {
        const int connection = accept(m_tcp, nullptr, nullptr);
        if (connection < 0) return;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        getpeername(connection, reinterpret_cast<sockaddr*>(&from), &length);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        const IpAddr_t client = Ip(text);
        const uint16_t clientPort = ntohs(from.sin_port);
        // The route is needed before the query is read, since the upstream connection is opened
        // first.
        const std::string upstream = Upstream(client, clientPort, true, 0);
        const int out = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in to = Endpoint(upstream.c_str(), m_upstreamPort);
        // If this fails the client's connection is closed without an answer.
        if (connect(out, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
            char buffer[65536];
            pollfd pfd{connection, POLLIN, 0};
            if (poll(&pfd, 1, 3000) > 0) {
                const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
                if (n > 0) {
                    util::AutoBuffer request(buffer, static_cast<uint32_t>(n));
                    IpAddr_t server = Ip("127.0.0.1");
                    uint16_t id = 0;
                    m_router.SnoopDns(*this, request, server, true, 6, client, clientPort, id);
                    AnswerCheck();
                    send(out, buffer, static_cast<size_t>(n), 0);
                    bool done = false;
                    // A TCP answer may arrive in several pieces, each given to the router as it
                    // comes. The loop ends with a finished reply, a three-second silence or a
                    // closed connection.
                    while (!done) {
                        pollfd in{out, POLLIN, 0};
                        if (poll(&in, 1, 3000) <= 0) break;
                        const ssize_t m = recv(out, buffer, sizeof buffer, 0);
                        if (m <= 0) break;
                        util::AutoBuffer answer(buffer, static_cast<uint32_t>(m));
                        IpAddr_t answerServer = Ip(upstream);
                        bool complete = true;
                        m_streamAnswer.clear();
                        const bool taken = m_router.HandleDnsResponse(*this, answer, answerServer, true, 6, 0, client,
                                                                      clientPort, complete);
                        // The router keeps the piece and needs more, so nothing is sent to the
                        // client yet.
                        if (taken && !complete) continue;
                        const std::string reply = taken ? m_streamAnswer : test::Str(answer);
                        send(connection, reply.data(), reply.size(), 0);
                        done = true;
                    }
                }
            }
        }
        // Reached after each failure past accept, so neither socket is leaked.
        close(out);
        close(connection);
    }

    RouterOSX& m_router;
    uint16_t m_upstreamPort;
    int m_udp = -1;
    int m_tcp = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::string m_streamAnswer;
    std::string m_pendingDomain;
    uint16_t m_pendingId = 0;

    // Guards m_policy and m_lastAnswerServer, which the test thread and the relay thread share.
    // The pending and stream fields above belong to the relay thread alone.
    std::mutex m_stateLock;
    std::map<std::string, std::array<bool, 3>> m_policy;
    std::string m_lastAnswerServer;
};

// The two dnsmasq processes are started once and shared by the suite, while each test gets its own
// router and relay, so learned addresses and policies do not carry over.
class DnsEndToEnd : public testing::Test {
protected:
    static void SetUpTestSuite() {
        std::vector<std::string> records = {
            "--host-record=www.example.com,93.184.216.34,2001:db8::34",
            "--cname=alias.example.com,www.example.com,60",
            "--host-record=v4only.example.com,93.184.216.40",
            "--address=/blocked.example/",
            "--dns-rr=svc.example.com,65,0001000000",
            "--host-record=svc.example.com,93.184.216.50",
            "--host-record=corp.example.com,10.1.0.1",
        };
        // Both servers know corp.example.com and big.example.com but with different addresses, so
        // the address in an answer tells which server gave it.
        records.push_back("--host-record=big.example.com,203.0.113.1");
        // Names in this domain without a record are answered locally and not forwarded.
        records.push_back("--local=/example.com/");
        std::vector<std::string> splitRecords = {"--host-record=corp.example.com,10.99.0.1", "--local=/example.com/"};
        // Forty address records of 16 bytes each come to 640 bytes, more than the 512 a UDP answer
        // may have without EDNS, so this answer is truncated.
        for (int i = 1; i <= 40; ++i)
            splitRecords.push_back("--host-record=big.example.com,198.51.100." + std::to_string(i));
        // The port is found free and bound by dnsmasq later, so another test beside this one can
        // take it in between: both start again on another port.
        for (int attempt = 0; attempt < 20; ++attempt) {
            // One port serves both instances because the relay switches only the address when the
            // router redirects a query.
            upstreamPort = FreePort();
            primary = new Dnsmasq("127.0.0.1", upstreamPort, records);
            split = new Dnsmasq("127.0.0.2", upstreamPort, splitRecords);
            if (primary->Ready() && split->Ready()) break;
            // Stops whichever instance did start. Null pointers after the last attempt make the
            // assertion in SetUp fail and the deletes in TearDownTestSuite harmless.
            delete primary;
            delete split;
            primary = split = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete primary;
        delete split;
    }
    void SetUp() override {
        if (::access("/usr/sbin/dnsmasq", X_OK) != 0 || ::access("/usr/bin/dig", X_OK) != 0)
            GTEST_SKIP() << "[needs package] dnsmasq-base and bind9-dnsutils (dnsmasq, dig)";
        // Both installed: a dnsmasq that does not answer is a fault of the test's setup, not a skip.
        ASSERT_TRUE(primary != nullptr && split != nullptr) << "dnsmasq on 127.0.0.1 and 127.0.0.2 did not answer";
        relay = std::make_unique<Relay>(router, upstreamPort);
    }
    // Joins the relay's thread while the router it refers to still exists. After a skipped SetUp
    // the pointer is null and this does nothing.
    void TearDown() override { relay.reset(); }

    // dig through the relay; returns its output.
    std::string Dig(const std::vector<std::string>& extra) {
        // A single try keeps dig from repeating the query, so the tests can count what one query
        // causes.
        std::vector<std::string> args = {"/usr/bin/dig", "@127.0.0.1", "-p", std::to_string(relay->port),
                                         "+time=5",      "+tries=1"};
        args.insert(args.end(), extra.begin(), extra.end());
        return test::RunCommand(args).out;
    }
    static bool Has(const std::string& output, const std::string& text) {
        return output.find(text) != std::string::npos;
    }

    static inline uint16_t upstreamPort = 0;
    static inline Dnsmasq* primary = nullptr;
    static inline Dnsmasq* split = nullptr;
    // No test here moves this clock, so nothing the router times by it expires during a slow run.
    // It is declared before the router, which is given its address.
    ManualSecondsClock clock{100};
    RouterOSX router{&clock};
    std::unique_ptr<Relay> relay;
};

TEST_F(DnsEndToEnd, BypassedDomainTtlsAreAlignedAndItsAddressesLearned) {
    relay->SetPolicy("alias.example.com", {true, false, false});
    const std::string out = Dig({"alias.example.com", "A"});
    EXPECT_TRUE(Has(out, "alias.example.com.\t60\tIN\tCNAME\twww.example.com.")) << out;
    // The address record has a TTL of 300 at the server. It is lowered to the 60 of the alias
    // record, so both run out together.
    EXPECT_TRUE(Has(out, "www.example.com.\t60\tIN\tA\t93.184.216.34")) << out;
    EXPECT_TRUE(router.Snooper().IsBypassed(Ip("93.184.216.34")));
    const auto ips = relay->Commands(kcomm::eIPsForDomain);
    EXPECT_EQ(ips.size(), 1u);
}

TEST_F(DnsEndToEnd, UndecidedDomainOverTcpPassesUnchanged) {
    const std::string out = Dig({"+tcp", "www.example.com", "A"});
    // No policy is set, so the decision carries three false flags and the server's TTL of 300
    // stays.
    EXPECT_TRUE(Has(out, "www.example.com.\t300\tIN\tA\t93.184.216.34")) << out;
    EXPECT_EQ(router.Snooper().WaitingCount(), 0u);
    // A finished TCP answer must leave neither a waiting query nor a partly assembled message
    // behind.
    EXPECT_EQ(router.Snooper().TcpAssemblyCount(), 0u);
}

TEST_F(DnsEndToEnd, AlwaysTunnelledDomainGetsNoIpv6Answer) {
    relay->SetPolicy("www.example.com", {false, true, false});
    const std::string out = Dig({"www.example.com", "AAAA"});
    // The server does have an IPv6 address for this name, so the empty answer is the router's
    // work. NOERROR rather than NXDOMAIN tells the client that the name exists and IPv4 may still
    // be asked for.
    EXPECT_TRUE(Has(out, "status: NOERROR")) << out;
    EXPECT_TRUE(Has(out, "ANSWER: 0")) << out;
    const std::string v4 = Dig({"+tcp", "www.example.com", "A"});
    EXPECT_TRUE(Has(v4, "93.184.216.34")) << v4;
    EXPECT_TRUE(router.Snooper().IsAlwaysTunneled(Ip("93.184.216.34")));
}

TEST_F(DnsEndToEnd, NeverResolveAndHttpsRecords) {
    relay->SetPolicy("www.example.com", {false, false, true});
    // The server has an address for this name; the refusal comes from the third policy flag.
    EXPECT_TRUE(Has(Dig({"www.example.com", "A"}), "status: NXDOMAIN"));
    relay->SetPolicy("svc.example.com", {true, false, false});
    const std::string https = Dig({"svc.example.com", "TYPE65"});
    EXPECT_TRUE(Has(https, "ANSWER: 1")) << https;
    // Replaces the bypass policy for the same name: the type 65 record that passed a moment ago is
    // now answered with NXDOMAIN.
    relay->SetPolicy("svc.example.com", {false, true, false});
    EXPECT_TRUE(Has(Dig({"svc.example.com", "TYPE65"}), "status: NXDOMAIN"));
}

TEST_F(DnsEndToEnd, UpstreamNxdomainAndEmptyAnswersPassUnchanged) {
    relay->SetPolicy("blocked.example", {true, false, false});
    // The bypass policy finds no addresses to learn here, and the server's NXDOMAIN must still
    // reach the client.
    EXPECT_TRUE(Has(Dig({"blocked.example", "A"}), "status: NXDOMAIN"));
    // This name has only an IPv4 record, so the server itself gives an empty NOERROR answer.
    const std::string empty = Dig({"v4only.example.com", "AAAA"});
    EXPECT_TRUE(Has(empty, "status: NOERROR")) << empty;
    EXPECT_TRUE(Has(empty, "ANSWER: 0")) << empty;
    EXPECT_EQ(router.Snooper().WaitingCount(), 0u);
}

TEST_F(DnsEndToEnd, SplitDnsRedirectsAndTruncatedAnswersFollowOverTcp) {
    // The address takes the first 17 bytes and the name follows: 11 characters and the closing
    // null make 12.
    util::AutoBuffer entry(17 + 12);
    entry.SerializeIpAddr(0, Ip("127.0.0.2"));
    entry.SetData(17, "example.com", 12);
    router.AddSplitDns(entry);
    const std::string corp = Dig({"corp.example.com", "A"});
    EXPECT_TRUE(Has(corp, "10.99.0.1")) << corp;
    EXPECT_EQ(relay->LastAnswerServer(), "127.0.0.1");  // made to come from the server asked

    // A truncated UDP answer for a split domain: the client's TCP retry goes to the same server.
    relay->redirected = 0;
    // +noedns keeps the 512-byte limit and +ignore stops dig from retrying over TCP by itself, so
    // the queue can be checked before the retry below.
    const std::string big = Dig({"+noedns", "+ignore", "big.example.com", "A"});
    EXPECT_TRUE(Has(big, " tc")) << big;
    EXPECT_EQ(router.TruncatedQueueSize(), 1u);
    const std::string retry = Dig({"+tcp", "big.example.com", "A"});
    EXPECT_TRUE(Has(retry, "198.51.100.40")) << retry;
    EXPECT_FALSE(Has(retry, "203.0.113.1")) << retry;
    // The retry used up the remembered entry.
    EXPECT_EQ(router.TruncatedQueueSize(), 0u);
}

TEST_F(DnsEndToEnd, MalformedQueriesAreNotWatched) {
    // Messages made by scapy: a cut question, a label running past the end, two questions.
    const auto run = test::RunCommand({"/usr/bin/python3", "-c",
                                       "from scapy.all import DNS,DNSQR\n"
                                       "import socket,sys\n"
                                       "port=int(sys.argv[1])\n"
                                       "good=bytes(DNS(id=7,rd=1,qd=DNSQR(qname='www.example.com')))\n"
                                       "bad=[good[:20], good[:12]+b'\\x3fabc', "
                                       "bytes(DNS(id=8,qd=DNSQR(qname='a.example')/DNSQR(qname='b.example')))]\n"
                                       "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.settimeout(1)\n"
                                       "for m in bad:\n"
                                       "  s.sendto(m,('127.0.0.1',port))\n"
                                       "  try: s.recv(4096)\n"
                                       "  except Exception: pass\n"
                                       "print('sent')\n",
                                       std::to_string(relay->port)});
    // Printed only after all three messages were sent, so it shows the script ran to its end. The
    // second message has a label byte of 0x3f, which announces 63 bytes where only three follow.
    EXPECT_EQ(run.out, "sent\n");
    EXPECT_TRUE(relay->Commands(kcomm::eCheckDomainBypass).empty());
    EXPECT_EQ(router.Snooper().WaitingCount(), 0u);
    // A normal query afterwards shows that the relay and the router still work.
    EXPECT_TRUE(Has(Dig({"www.example.com", "A"}), "93.184.216.34"));
}

}  // namespace
}  // namespace veyra::config
