// Stream control with real kernel TCP: curl in one network namespace talks to an HTTP server in
// another through the component. The test relays the packets between TUN devices: the client's
// device, the direct path's server and the cloud path's server (both answer on the same address).
// Captures of both sides are checked by tshark: valid checksums and a sequence space without gaps.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "OneShotServer.h"
#include "support/TunDevice.h"
#include "util/packet_us/PacketHeaders.h"
#include "veyra_us/cdq/CDQComponent.h"

namespace veyra {
namespace {

// Returns zero only when the command ran and succeeded. The redirection is appended to the text,
// so it applies to a single command.
int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Reads until the command closes its output and drops the exit status. A command that fails
// without printing looks the same as one with nothing to report, which callers have to tell apart
// themselves.
std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// Raw-IP capture file that tshark reads.
class Pcap {
public:
    // The file header is six 32-bit words, 24 bytes in all, in host byte order. It has to come
    // before the first packet record.
    explicit Pcap(const std::string& path) : m_out(path, std::ios::binary) {
        const uint32_t header[] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101};
        m_out.write(reinterpret_cast<const char*>(header), 4);
        m_out.write(reinterpret_cast<const char*>(header) + 4, 20);
    }
    // The lock keeps a record header and its packet bytes together when two threads write to the
    // same capture.
    void Write(const uint8_t* data, std::size_t size) {
        std::lock_guard lock(m_mutex);
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
        // Splits the time into seconds and microseconds: 1'500'000 us becomes 1 and 500000. The
        // two sizes are equal because packets are stored whole.
        const uint32_t record[] = {static_cast<uint32_t>(us / 1000000), static_cast<uint32_t>(us % 1000000),
                                   static_cast<uint32_t>(size), static_cast<uint32_t>(size)};
        m_out.write(reinterpret_cast<const char*>(record), sizeof record);
        m_out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        // Flushed per packet, so the capture holds everything up to the last packet even if the
        // process dies.
        m_out.flush();
    }

private:
    std::mutex m_mutex;
    std::ofstream m_out;
};

// Namespaces, devices and servers of one test, removed even when it fails.
class Lab {
public:
    // Any early return leaves m_ready false, but the object is still constructed, so the
    // destructor cleans up whatever was made so far. Callers must check Ready() before using a
    // descriptor.
    Lab() {
        // At most five digits, which gives device names of up to 5 + 1 + 5 = 11 characters; Linux
        // allows 15.
        const std::string tag = std::to_string(::getpid() % 100000);
        for (const char* role : {"c", "d", "k"}) {
            m_namespaces.push_back("channel-cdq-" + std::string(role) + tag);
            m_devices.push_back("chcdq" + std::string(role) + tag);
        }
        for (std::size_t i = 0; i < 3; ++i) {
            if (Shell("ip netns add " + m_namespaces[i]) != 0) return;
            // The device is opened in the test's own namespace and moved afterwards. The
            // descriptor stays usable here, so one process can relay between all three namespaces.
            m_fds.push_back(test::OpenTun(m_devices[i], O_NONBLOCK));
            if (m_fds.back() < 0) return;
            const std::string ip = "ip -n " + m_namespaces[i] + " ";
            if (Shell("ip link set " + m_devices[i] + " netns " + m_namespaces[i]) != 0) return;
            const bool client = i == 0;
            Shell(ip + "link set lo up");
            // Both servers can hold the same address because each lives in its own namespace. A
            // /32 brings no route to the peer, so one is added below, after the link is up, since
            // the kernel refuses a route over a device that is down.
            Shell(ip + "addr add " + (client ? "10.0.0.5/32" : "203.0.113.7/32") + " dev " + m_devices[i]);
            Shell(ip + "link set " + m_devices[i] + " up");
            Shell(ip + "route add " + (client ? "203.0.113.0/24" : "10.0.0.0/24") + " dev " + m_devices[i]);
        }
        m_ready = true;
    }
    ~Lab() {
        // "ip netns exec" replaces itself with the server, so this pid is the server's own. It is
        // waited for, to leave no zombie and no process in the namespace when that is deleted.
        for (pid_t pid : m_servers) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        // A failed OpenTun leaves its negative result as the last entry.
        for (int fd : m_fds)
            if (fd >= 0) ::close(fd);
        for (int fd : m_pipes) ::close(fd);
        for (const auto& ns : m_namespaces) Shell("ip netns del " + ns);
    }
    bool Ready() const { return m_ready; }
    int Fd(int i) const { return m_fds[static_cast<std::size_t>(i)]; }
    const std::string& Namespace(int i) const { return m_namespaces[static_cast<std::size_t>(i)]; }

    // An HTTP server in the namespace that answers every GET with the body text; waits until it listens.
    bool StartServer(int i, const std::string& body, const std::string& directory) {
        // The page is written before the server starts, so the first GET already finds it.
        std::filesystem::create_directories(directory);
        std::ofstream(directory + "/index.html") << body;
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) return false;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(pipeFds[1], 1);
            ::close(pipeFds[0]);
            ::execlp("ip", "ip", "netns", "exec", Namespace(i).c_str(), "/usr/bin/python3", "-u", "-c",
                     "import http.server,functools,sys\n"
                     "h=functools.partial(http.server.SimpleHTTPRequestHandler,directory=sys.argv[1])\n"
                     "s=http.server.HTTPServer(('203.0.113.7',80),h)\nprint('ready',flush=True)\n"
                     "s.serve_forever()\n",
                     directory.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        // Recorded before the wait below, so the destructor stops the server even if it never
        // reports ready.
        m_servers.push_back(pid);
        m_pipes.push_back(pipeFds[0]);  // open while the server runs
        std::string line;
        char c = 0;
        // The child prints "ready" once its socket is bound and listening. The parent has closed
        // its own write end, so a child that dies early gives end-of-file instead of a hang, and
        // the line stays too short to match.
        while (line.size() < 16) {
            const ssize_t n = ::read(pipeFds[0], &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || c == '\n') break;
            line.push_back(c);
        }
        return line == "ready";
    }

private:
    std::vector<std::string> m_namespaces;
    std::vector<std::string> m_devices;
    std::vector<int> m_fds;
    std::vector<pid_t> m_servers;
    std::vector<int> m_pipes;
    bool m_ready = false;
};

// The values index the namespaces, the descriptors and the captures, so their order must match the
// roles "c", "d", "k" in Lab.
enum Side { eClient = 0, eDirect = 1, eCloud = 2 };

// The provider and the tunnel as the component sees them: command 100 goes to the direct path,
// 101 to the client, the cloud path to the cloud server; a hook request is answered at once.
struct Relay : CdqInterceptorComm, CdqConnectionManager {
    // Holds a reference to the lab and plain pointers to the captures, so all of them must outlive
    // the relay.
    Relay(const Lab& lab, std::vector<Pcap*> captures) : lab(lab), captures(std::move(captures)) {}
    // Recorded before it is sent, so that a packet stands in the capture ahead of the reply it
    // causes.
    void Write(Side side, const util::AutoBuffer& packet) {
        captures[side]->Write(packet.Data(), packet.Size());
        [[maybe_unused]] const auto n = ::write(lab.Fd(side), packet.Data(), packet.Size());
    }
    // Hook requests are only queued here. The relay loop answers them later, so the component
    // never gets the reply inside its own call.
    void SendCommandToInterceptor(uint32_t command, const util::AutoBuffer& payload) override {
        if (command == kcommHookInbound) {
            std::lock_guard lock(mutex);
            hooks.push_back(payload);
            return;
        }
        Write(command == 101 ? eClient : eDirect, payload);
    }
    void SendPacket(util::AutoBuffer& packet) override { Write(eCloud, packet); }
    // Takes the whole batch and leaves an empty queue. The lock is released before the replies are
    // handled, so a reply that leads to another hook request can queue it without a deadlock.
    std::deque<util::AutoBuffer> TakeHooks() {
        std::lock_guard lock(mutex);
        return std::exchange(hooks, {});
    }
    static constexpr uint32_t kcommHookInbound = 109;
    const Lab& lab;
    std::vector<Pcap*> captures;  // per side
    std::mutex mutex;
    std::deque<util::AutoBuffer> hooks;
};

class CdqKernelTcp : public ::testing::Test {
protected:
    // Namespaces and TUN devices need root; skipping here also keeps the test body from running.
    void SetUp() override {
        if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0)
            GTEST_SKIP() << "[needs root] and a TUN device";
        m_dir = std::filesystem::temp_directory_path() / ("channel-cdq-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
    }
    // After a failure the captures and server directories stay for inspection.
    void TearDown() override {
        if (!HasFailure()) std::filesystem::remove_all(m_dir);
    }

    // One curl request through the component with the query server's answer; returns what curl printed.
    std::string Run(const std::string& queryAnswer, test::OneShotServer::Mode mode, int& finalState) {
        // Locals are destroyed in reverse order: the component goes first, then the captures, and
        // the lab last, so nothing is written to a closed device or file.
        Lab lab;
        EXPECT_TRUE(lab.Ready());
        if (!lab.Ready()) return {};
        EXPECT_TRUE(lab.StartServer(eDirect, "from the direct path", (m_dir / "direct").string()));
        EXPECT_TRUE(lab.StartServer(eCloud, "from the cloud path", (m_dir / "cloud").string()));
        Pcap clientSide((m_dir / "client.pcap").string());
        Pcap directSide((m_dir / "direct.pcap").string());
        Pcap cloudSide((m_dir / "cloud.pcap").string());
        test::OneShotServer query(mode, queryAnswer);
        auto relay = std::make_shared<Relay>(lab, std::vector<Pcap*>{&clientSide, &directSide, &cloudSide});
        CDQComponent::Options options;
        options.viDodado = true;
        // No threads of its own: the loop below drives the component through PollIo and
        // RunPendingWork, which keeps its work on this thread.
        options.startThreads = false;
        const uint16_t queryPort = query.Port();
        // Ignores the endpoint the component asks for and sends the query to the local one-shot
        // server. The port is captured by value.
        options.queryTarget = [queryPort](const boost::asio::ip::tcp::endpoint&) {
            return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), queryPort);
        };
        CDQComponent component(relay, relay, options);

        // curl blocks until it has its answer, so it needs its own thread while this one moves the
        // packets. Its limit of 20 seconds ends it before the loop's 30.
        auto curl = std::async(std::launch::async, [&] {
            return Output("ip netns exec " + lab.Namespace(eClient) +
                          " curl -s -m 20 -H 'Host: a.example' http://203.0.113.7/index.html");
        });
        // Larger than the 65535 bytes an IPv4 packet can have, so a read never cuts one short.
        std::vector<uint8_t> buffer(65536);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (curl.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < until) {
            // The wait is at most 5 ms, so the component's queries and pending work go on even
            // when no packet arrives.
            pollfd fds[3] = {{lab.Fd(0), POLLIN, 0}, {lab.Fd(1), POLLIN, 0}, {lab.Fd(2), POLLIN, 0}};
            ::poll(fds, 3, 5);
            for (int side = 0; side < 3; ++side) {
                if (!(fds[side].revents & POLLIN)) continue;
                const ssize_t n = ::read(lab.Fd(side), buffer.data(), buffer.size());
                // The first four bits are the IP version: 0x45 gives 4, while IPv6 packets the
                // kernel sends by itself give 6 and are dropped. The read result is tested first,
                // as the buffer may still hold an older packet.
                if (n <= 0 || (buffer[0] >> 4) != 4) continue;
                util::AutoBuffer packet(buffer.data(), static_cast<uint32_t>(n));
                if (side == eClient) {
                    clientSide.Write(packet.Data(), packet.Size());
                    // Remembers the first TCP packet's source, which identifies the stream for
                    // StateOf after the loop. Port 0 means not seen yet.
                    if (m_clientPort == 0 && util::IP::GetProtocol(packet) == util::IP::kProtoTCP) {
                        m_clientAddress = util::IP::GetSourceIp(packet);
                        m_clientPort = util::IP::GetTcpSourcePort(packet, true);
                    }
                    // False means the component did not take the packet, so the relay forwards it
                    // unchanged; when it returns true, sending it here as well would duplicate it.
                    if (!component.CheckViDodado(packet)) relay->Write(eCloud, packet);
                } else if (side == eDirect) {
                    // Replies from the direct server go to the client without passing through the
                    // component.
                    directSide.Write(packet.Data(), packet.Size());
                    relay->Write(eClient, packet);
                } else {
                    cloudSide.Write(packet.Data(), packet.Size());
                    // Cloud replies are offered to the component first, which can keep one back,
                    // such as the second SYN-ACK the client must not see.
                    if (!component.CheckTcpSplice(packet)) relay->Write(eClient, packet);
                }
            }
            for (const auto& hook : relay->TakeHooks()) component.HandleInboundHookReply(hook);
            component.PollIo();
            // Runs until nothing is pending, so that work queued by this round's packets does not
            // wait for the next poll.
            while (component.RunPendingWork()) {
            }
        }
        finalState = component.StateOf(m_clientAddress, m_clientPort);
        return curl.get();
    }

    // tshark's findings on a capture: bad checksums and holes in the sequence space. A capture of
    // which tshark shows no TCP segment at all (tshark missing, the file unreadable) is one too.
    std::string Problems(const std::string& capture) {
        // Without this check a missing tshark would print nothing and pass as a capture without
        // problems.
        if (Fields(capture, "tcp").empty()) return "tshark shows no TCP segment of " + capture;
        // Checksum checking is switched on explicitly, as the result must not depend on tshark's
        // settings. Each frame with a problem prints a line, so "" is the passing result.
        return Output("tshark -r " + (m_dir / capture).string() +
                      " -o tcp.check_checksum:TRUE -o ip.check_checksum:TRUE -Y "
                      "'tcp.checksum.status == \"Bad\" || ip.checksum.status == \"Bad\" || "
                      "tcp.analysis.lost_segment || tcp.analysis.ack_lost_segment || tcp.analysis.out_of_order' "
                      "-T fields -e frame.number -e _ws.expert.message 2>/dev/null");
    }
    // Prints one frame number per line, so the number of newlines is the number of matching
    // frames.
    std::string Fields(const std::string& capture, const std::string& filter) {
        return Output("tshark -r " + (m_dir / capture).string() + " -Y '" + filter +
                      "' -T fields -e frame.number 2>/dev/null");
    }

    std::filesystem::path m_dir;
    util::IP::IpAddr_t m_clientAddress;
    // gtest builds a new fixture for each test, so this starts at 0 every time.
    uint16_t m_clientPort = 0;
};

// The query server answers 204, after which the held request must reach the direct server. Both
// servers have the same address, so the page text is what tells which of them answered.
TEST_F(CdqKernelTcp, GoDirectAnswerReleasesTheHeldStreamOnTheDirectPath) {
    int state = -1;
    const std::string printed =
        Run("HTTP/1.1 204 No Content\r\nCache-Control: max-age=60\r\n\r\n", test::OneShotServer::Mode::eAnswer, state);
    EXPECT_EQ(printed, "from the direct path");
    EXPECT_EQ(state, CDQComponent::eStraight);
    EXPECT_EQ(Problems("client.pcap"), "");
    EXPECT_EQ(Problems("direct.pcap"), "");
    // The two captures above were readable, so an empty result here means no TCP segment rather
    // than a missing tshark.
    EXPECT_EQ(Fields("cloud.pcap", "tcp"), "") << "nothing took the cloud path";
}

// The query server closes without an answer, and the stream is expected on the cloud path. curl's
// connection began with the direct server's sequence numbers, while the cloud server chose its
// own, so they must be translated both ways. A wrong offset would show as a gap in a capture or as
// a missing page.
TEST_F(CdqKernelTcp, CloudAnswerSplicesTheStreamOntoTheCloudPathWithTranslatedSequenceNumbers) {
    int state = -1;
    const std::string printed = Run("", test::OneShotServer::Mode::eCloseEarly, state);
    EXPECT_EQ(printed, "from the cloud path");
    EXPECT_EQ(state, CDQComponent::eSpliced);
    EXPECT_EQ(Problems("client.pcap"), "");
    // The client saw one handshake only: the cloud server's SYN-ACK was taken by the component.
    const std::string synAcks = Fields("client.pcap", "tcp.flags.syn == 1 && tcp.flags.ack == 1");
    // A second SYN-ACK passed on to the client would make this count 2.
    EXPECT_EQ(std::count(synAcks.begin(), synAcks.end(), '\n'), 1) << synAcks;
    EXPECT_EQ(Problems("direct.pcap"), "");
    EXPECT_EQ(Problems("cloud.pcap"), "");
    // The direct server's connection was reset; the cloud server answered the request.
    EXPECT_NE(Fields("direct.pcap", "tcp.flags.reset == 1"), "");
    EXPECT_NE(Fields("cloud.pcap", "http.request"), "");
}

}  // namespace
}  // namespace veyra
