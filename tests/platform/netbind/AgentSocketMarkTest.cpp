// The agent's socket mark on real sockets: unmarked by default, the set mark on every socket the
// agent marks, and a libcurl transfer's connection carrying it (looked up among the process's own
// file descriptors while the loopback server holds the connection).

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "fake/pac/FakePacEvaluator.h"
#include "fake/proxy/FakeSystemProxySettings.h"
#include "linux/urlsession/CurlUrlSession.h"
#include "netbind/AgentSocketMark.h"

namespace veyra::platform {
namespace {

// Nonzero, because 0 stands for "off" and is also what an unmarked socket reports; with any other
// value a missing mark shows.
constexpr uint32_t kMark = 0x2;

// Asks the kernel for the socket's SO_MARK instead of relying on what the agent stored. If the
// read fails, the expectation records it and 0 comes back.
uint32_t MarkOf(int fd) {
    uint32_t mark = 0;
    socklen_t size = sizeof(mark);
    EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &size), 0) << std::strerror(errno);
    return mark;
}

// Host byte order, so results compare directly with each other and can go into a URL.
uint16_t PortOf(const sockaddr_in& address) { return ntohs(address.sin_port); }

// The process's own socket whose local port is localPort and whose peer port is peerPort.
std::optional<int> FindOwnSocket(uint16_t localPort, uint16_t peerPort) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return std::nullopt;
    std::optional<int> found;
    while (const dirent* entry = ::readdir(dir)) {
        // The entries "." and ".." turn into 0 here, so the fd <= 2 test drops them along with the
        // standard three.
        const int fd = std::atoi(entry->d_name);
        struct stat info {};
        if (fd <= 2 || ::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t localSize = sizeof(local);
        socklen_t peerSize = sizeof(peer);
        // Other families are skipped: their addresses do not have the sockaddr_in layout the ports
        // are read from.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 || local.sin_family != AF_INET)
            continue;
        // A listening socket has no peer, so the test's own listener drops out here.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) continue;
        // Both ends of the loopback connection belong to this process, with mirrored ports. With
        // client port 50000 and server port 8080, the client's end is 50000 to 8080 and the
        // accepted end 8080 to 50000, so the order of the two ports picks the client's.
        if (PortOf(local) == localPort && PortOf(peer) == peerPort) found = fd;
    }
    ::closedir(dir);
    return found;
}

class AgentSocketMarkTest : public ::testing::Test {
protected:
    // The mark is shared by the whole process; without this reset it would leak into the next
    // test, and the one expecting 0 would depend on the order of running.
    void TearDown() override { SetAgentSocketMark(0); }
};

TEST_F(AgentSocketMarkTest, SocketsStayUnmarkedWhileTheMarkIsOff) {
    EXPECT_EQ(GetAgentSocketMark(), 0u);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // A false result means no error: with the mark off the call succeeds and changes nothing.
    EXPECT_FALSE(ApplyAgentSocketMark(fd));
    EXPECT_EQ(MarkOf(fd), 0u);
    ::close(fd);
}

TEST_F(AgentSocketMarkTest, TheSetMarkReachesTcpUdpAndIpv6Sockets) {
    // Setting a nonzero SO_MARK is a privileged operation on Linux (CAP_NET_ADMIN, for one), so
    // this test needs that right.
    SetAgentSocketMark(kMark);
    for (const auto& [family, type] :
         {std::pair{AF_INET, SOCK_STREAM}, std::pair{AF_INET, SOCK_DGRAM}, std::pair{AF_INET6, SOCK_STREAM}}) {
        const int fd = ::socket(family, type, 0);
        ASSERT_GE(fd, 0);
        EXPECT_FALSE(ApplyAgentSocketMark(fd));
        EXPECT_EQ(MarkOf(fd), kMark);
        ::close(fd);
    }
}

TEST_F(AgentSocketMarkTest, AClosedDescriptorIsAnError) {
    SetAgentSocketMark(kMark);
    EXPECT_TRUE(ApplyAgentSocketMark(-1));
}

// Refuses redirects, ignores the data and keeps just the outcome, which DidComplete hands to the
// thread blocked in Wait.
class QuietDelegate final : public UrlSessionDelegate {
public:
    bool ShouldAcceptServerTrustWithoutEvaluation() override { return false; }
    bool ShouldFollowRedirection(int, const std::string&) override { return false; }
    void DidReceiveResponse(const UrlResponse&) override {}
    void DidReceiveData(const uint8_t*, size_t) override {}
    void DidWriteData(int64_t, int64_t, int64_t) override {}
    void DidFinishDownloadingTo(const std::string&) override {}
    void DidComplete(const std::optional<UrlTaskError>& error, int status) override {
        std::lock_guard lock(m_mutex);
        // 0 is reserved for "not finished", so an error is stored as -1 to wake the waiter too.
        m_status = error ? -1 : status;
        m_done.notify_all();
    }
    void DidBecomeInvalid(const std::optional<UrlTaskError>&) override {}
    int Wait() {
        std::unique_lock lock(m_mutex);
        // The predicate covers a completion that came before the wait. After 20 seconds without
        // one, Wait returns 0, which fails the check for 200.
        m_done.wait_for(lock, std::chrono::seconds(20), [this] { return m_status != 0; });
        return m_status;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    int m_status = 0;
};

TEST_F(AgentSocketMarkTest, LibcurlTransfersCarryTheMark) {
    SetAgentSocketMark(kMark);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    // Listening starts before the client does, so its connection queues even if the server thread
    // has not reached accept yet.
    ASSERT_EQ(::listen(listener, 4), 0);
    // The bind left the port at 0, so the kernel chose a free one; this reads it back.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const uint16_t serverPort = PortOf(address);

    std::optional<uint32_t> clientMark;
    std::thread server([&] {
        sockaddr_in peer{};
        socklen_t peerSize = sizeof(peer);
        const int connection = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerSize);
        if (connection < 0) return;
        // The client's end is one of this process's descriptors: look at its mark while it is open.
        if (const auto fd = FindOwnSocket(PortOf(peer), serverPort)) clientMark = MarkOf(*fd);
        // The request is read before closing, since closing a TCP socket with unread data can
        // reset the connection and lose the answer.
        char request[4096];
        (void)::recv(connection, request, sizeof(request), 0);
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(connection);
    });

    {
        CurlUrlSessionFactory factory(std::make_shared<FakeSystemProxySettings>(),
                                      std::make_shared<FakePacEvaluator>());
        auto delegate = std::make_shared<QuietDelegate>();
        auto session = factory.Create(UrlSessionConfiguration{}, delegate);
        const std::string url = "http://127.0.0.1:" + std::to_string(serverPort) + "/policy";
        ASSERT_TRUE(session->StartTask({UrlTaskRequest::Kind::kData, url, "GET", {}, {}, nullptr}));
        EXPECT_EQ(delegate->Wait(), 200);
        session->InvalidateAndCancel();
    }
    // The join orders the server thread's write of clientMark before the reads below.
    server.join();
    ::close(listener);
    EXPECT_TRUE(WaitForUrlSessionWorkers(std::chrono::seconds(10)));
    // Empty when accept failed or no descriptor matched the two ports.
    ASSERT_TRUE(clientMark.has_value());
    EXPECT_EQ(*clientMark, kMark);
}

}  // namespace
}  // namespace veyra::platform
