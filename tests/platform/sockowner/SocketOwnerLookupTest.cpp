#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake/sockowner/FakeSocketOwnerLookup.h"
#include "linux/sockowner/SockDiagOwnerLookup.h"

namespace veyra::platform {
namespace {

namespace ip = boost::asio::ip;

// The same contract for the kernel lookup and the fake: a real connected socket pair on loopback
// is owned by this process; a pair with no socket is ENOENT.
class SocketOwnerContract : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        acceptor =
            std::make_unique<ip::tcp::acceptor>(io, GetParam() ? ip::tcp::endpoint(ip::address_v6::loopback(), 0)
                                                               : ip::tcp::endpoint(ip::address_v4::loopback(), 0));
        client = std::make_unique<ip::tcp::socket>(io);
        client->connect(acceptor->local_endpoint());
        server = std::make_unique<ip::tcp::socket>(acceptor->accept());
        pair.protocol = 6;
        pair.localAddress = client->local_endpoint().address();
        pair.localPort = client->local_endpoint().port();
        pair.remoteAddress = client->remote_endpoint().address();
        pair.remotePort = client->remote_endpoint().port();
        fake.SetOwner(pair, static_cast<uint32_t>(::getpid()));
    }
    boost::asio::io_context io;
    std::unique_ptr<ip::tcp::acceptor> acceptor;
    std::unique_ptr<ip::tcp::socket> client, server;
    SocketPair pair;
    FakeSocketOwnerLookup fake;
    SockDiagOwnerLookup kernel;
};

TEST_P(SocketOwnerContract, ConnectedLoopbackSocketIsOurs) {
    for (const SocketOwnerLookup* lookup :
         {static_cast<const SocketOwnerLookup*>(&kernel), static_cast<const SocketOwnerLookup*>(&fake)}) {
        uint32_t pid = 0;
        ASSERT_FALSE(lookup->FindOwner(pair, pid));
        EXPECT_EQ(pid, static_cast<uint32_t>(::getpid()));
        SocketPair other = pair;
        other.remotePort = static_cast<uint16_t>(pair.remotePort == 1 ? 2 : 1);
        pid = 7;
        EXPECT_EQ(lookup->FindOwner(other, pid), boost::system::error_code(ENOENT, boost::system::system_category()));
        EXPECT_EQ(pid, 7u);
    }
    EXPECT_EQ(fake.Requests().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Families, SocketOwnerContract, ::testing::Values(false, true));

// A UDP socket is found by the datagram it sends: bound only (as most resolvers' sockets are) or
// connected to the address it sends to.
TEST(SockDiagOwnerLookupTest, UdpSocketsAreFoundByWhereTheySend) {
    boost::asio::io_context io;
    for (const bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "connected" : "bound only");
        ip::udp::socket socket(io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
        const ip::udp::endpoint destination(ip::make_address("127.0.0.53"), 53);
        if (connected) socket.connect(destination);
        SocketPair pair;
        pair.protocol = 17;
        pair.localAddress = socket.local_endpoint().address();
        pair.localPort = socket.local_endpoint().port();
        pair.remoteAddress = destination.address();
        pair.remotePort = destination.port();
        uint32_t pid = 0;
        ASSERT_FALSE(SockDiagOwnerLookup().FindOwner(pair, pid));
        EXPECT_EQ(pid, static_cast<uint32_t>(::getpid()));
    }
}

TEST(SockDiagOwnerLookupTest, ASocketBoundToADeviceIsFoundUnderThatDevice) {
    // A socket bound to a device (as every socket that sends into the tunnel device is) is known
    // to the kernel's exact lookup only together with the device.
    boost::asio::io_context io;
    ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    ip::tcp::socket client(io);
    client.open(ip::tcp::v4());
    const char device[] = "lo";
    if (::setsockopt(client.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, device, sizeof device) != 0)
        GTEST_SKIP() << "[needs root] (CAP_NET_RAW) for SO_BINDTODEVICE: " << std::strerror(errno);
    client.connect(acceptor.local_endpoint());
    SocketPair pair;
    pair.localAddress = client.local_endpoint().address();
    pair.localPort = client.local_endpoint().port();
    pair.remoteAddress = client.remote_endpoint().address();
    pair.remotePort = client.remote_endpoint().port();
    const SockDiagOwnerLookup kernel;
    uint32_t pid = 0;
    EXPECT_EQ(kernel.FindOwner(pair, pid), boost::system::error_code(ENOENT, boost::system::system_category()));
    pair.interfaceIndex = ::if_nametoindex("lo");
    ASSERT_FALSE(kernel.FindOwner(pair, pid));
    EXPECT_EQ(pid, static_cast<uint32_t>(::getpid()));
}

// The pair of a connected loopback client socket.
SocketPair PairOf(const ip::tcp::socket& client) {
    SocketPair pair;
    pair.localAddress = client.local_endpoint().address();
    pair.localPort = client.local_endpoint().port();
    pair.remoteAddress = client.remote_endpoint().address();
    pair.remotePort = client.remote_endpoint().port();
    return pair;
}

// A socket of a process that owned a recent one is found in that process's kept descriptor table
// without listing any table, however many descriptors other processes hold; a socket of a process
// not seen before is still found by looking further.
TEST(SockDiagOwnerLookupTest, ARecentOwnersNewSocketIsFoundInItsOwnTableAlone) {
    boost::asio::io_context io;
    ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    // Another process, newer than this one, holding many descriptors and one connection.
    const std::string script =
        "import socket, sys\n"
        "held = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(800)]\n"
        "c = socket.create_connection(('127.0.0.1', " +
        std::to_string(acceptor.local_endpoint().port()) +
        "))\n"
        "print(c.getsockname()[1], flush=True)\n"
        "sys.stdin.read()\n";
    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(toChild[0], STDIN_FILENO);
        ::dup2(fromChild[1], STDOUT_FILENO);
        ::execlp("python3", "python3", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    ip::tcp::socket childsPeer(io);
    acceptor.accept(childsPeer);
    char line[32] = {};
    ASSERT_GT(::read(fromChild[0], line, sizeof line - 1), 0);

    const SockDiagOwnerLookup kernel;
    SocketPair childs;
    childs.localAddress = ip::address_v4::loopback();
    childs.localPort = static_cast<uint16_t>(std::atoi(line));
    childs.remoteAddress = ip::address_v4::loopback();
    childs.remotePort = acceptor.local_endpoint().port();
    uint32_t pid = 0;
    EXPECT_FALSE(kernel.FindOwner(childs, pid));
    EXPECT_EQ(pid, static_cast<uint32_t>(child));

    // Our first socket: found past the recent owner; each later one (under the number the one
    // before had) without listing a table.
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ip::tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        const uint64_t before = kernel.ProcessesRead();
        pid = 0;
        ASSERT_FALSE(kernel.FindOwner(PairOf(client), pid));
        EXPECT_EQ(pid, static_cast<uint32_t>(::getpid()));
        if (i > 0) {
            EXPECT_EQ(kernel.ProcessesRead() - before, 0u);
        }
    }
    // The other process's socket again: its owner is still known.
    const uint64_t before = kernel.ProcessesRead();
    EXPECT_FALSE(kernel.FindOwner(childs, pid));
    EXPECT_EQ(pid, static_cast<uint32_t>(child));
    EXPECT_EQ(kernel.ProcessesRead() - before, 0u);

    ::close(toChild[1]);
    ::waitpid(child, nullptr, 0);
    ::close(fromChild[0]);
    // A process that is gone owns nothing any more.
    EXPECT_EQ(kernel.FindOwner(childs, pid), boost::system::error_code(ENOENT, boost::system::system_category()));
}

// Short-lived programs one after another (as scripts run them): each one's socket goes to it, and
// the owners that ended before are let go once their end is seen, whichever pid comes next.
TEST(SockDiagOwnerLookupTest, OwnersThatEndedAreLetGoAndNeverNamed) {
    boost::asio::io_context io;
    ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    const SockDiagOwnerLookup kernel;
    std::vector<std::unique_ptr<ip::tcp::socket>> peers;
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        auto client = std::make_unique<ip::tcp::socket>(io);
        client->connect(acceptor.local_endpoint());
        peers.push_back(std::make_unique<ip::tcp::socket>(acceptor.accept()));
        const SocketPair pair = PairOf(*client);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) ::pause();
        }
        client.reset();  // the child's copy is the only one
        uint32_t pid = 0;
        ASSERT_FALSE(kernel.FindOwner(pair, pid));
        EXPECT_EQ(pid, static_cast<uint32_t>(child));
        // The ones before ended: only this one's table is kept.
        EXPECT_EQ(kernel.TablesKept(), 1u);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // Ended: its socket is nobody's (the peer's end is still open).
        EXPECT_EQ(kernel.FindOwner(pair, pid), boost::system::error_code(ENOENT, boost::system::system_category()));
    }
}

// The descriptors of an owner that ended (its table, its pidfd) are let go on a flow's way, and
// closed there only when nothing reads ahead; with a read ahead, by the next one instead.
TEST(SockDiagOwnerLookupTest, AnEndedOwnersDescriptorsAreClosedByTheNextReadAhead) {
    const auto openDescriptors = [] {
        std::size_t count = 0;
        DIR* fds = ::opendir("/proc/self/fd");
        if (fds == nullptr) return count;
        while (const dirent* entry = ::readdir(fds)) count += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(fds);
        return count;
    };
    for (const bool readAhead : {false, true}) {
        SCOPED_TRACE(readAhead);
        boost::asio::io_context io;
        ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
        const SockDiagOwnerLookup kernel;
        const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(proc, 0);
        // No such pid: nothing is read ahead, only what was let go is closed.
        constexpr uint32_t kNoProcess = 0x7ffffff0;
        if (readAhead) kernel.Prefetch(kNoProcess, 0, proc);
        std::vector<std::unique_ptr<ip::tcp::socket>> peers;
        std::vector<pid_t> children;
        std::size_t before = 0, after = 0;
        for (int i = 0; i < 2; ++i) {
            auto client = std::make_unique<ip::tcp::socket>(io);
            client->connect(acceptor.local_endpoint());
            peers.push_back(std::make_unique<ip::tcp::socket>(acceptor.accept()));
            const SocketPair pair = PairOf(*client);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                for (;;) ::pause();
            }
            children.push_back(child);
            client.reset();
            if (i == 1) {
                // The first owner ended; its descriptors are still counted here.
                ::kill(children[0], SIGKILL);
                ::waitpid(children[0], nullptr, 0);
                before = openDescriptors();
            }
            uint32_t pid = 0;
            ASSERT_FALSE(kernel.FindOwner(pair, pid));
            EXPECT_EQ(pid, static_cast<uint32_t>(child));
            EXPECT_EQ(kernel.TablesKept(), 1u);
            if (i == 1) after = openDescriptors();
        }
        // The second owner's descriptors came; the first one's went with the flow only where
        // nothing reads ahead.
        if (readAhead) {
            EXPECT_GT(after, before);
            kernel.Prefetch(kNoProcess, 0, proc);
            // The first owner's went (as many as the second one's came).
            EXPECT_EQ(openDescriptors(), before);
        } else {
            EXPECT_EQ(after, before);
        }
        ::close(proc);
        ::kill(children[1], SIGKILL);
        ::waitpid(children[1], nullptr, 0);
    }
}

// Sockets under numbers a recent owner used are told apart by the socket itself: the sockets of
// many processes of an unprivileged user, all under one number, and a new socket of ours under
// that number each go to their own owner; the tables kept open stay within their bound however
// many processes owned sockets, and a gone owner leaves nothing found.
TEST(SockDiagOwnerLookupTest, KeptTablesNameOnlyTheSocketsTheyHoldAndStayBounded) {
    boost::asio::io_context io;
    ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    const SockDiagOwnerLookup kernel;
    struct Child {
        pid_t pid;
        SocketPair pair;
    };
    std::vector<Child> children;
    std::vector<std::unique_ptr<ip::tcp::socket>> peers;
    auto countOpen = [] {
        int count = 0;
        const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return -1;
        DIR* listing = ::fdopendir(dir);
        while (dirent* entry = ::readdir(listing)) count += entry->d_name[0] != '.';
        ::closedir(listing);
        return count;
    };
    const int openBefore = countOpen();
    const std::size_t owners = SockDiagOwnerLookup::kRecentOwners + 16;
    for (std::size_t i = 0; i < owners; ++i) {
        // The socket is made here, then held by the child alone (each under the same number).
        auto client = std::make_unique<ip::tcp::socket>(io);
        client->connect(acceptor.local_endpoint());
        peers.push_back(std::make_unique<ip::tcp::socket>(acceptor.accept()));
        const SocketPair pair = PairOf(*client);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // An unprivileged user's processes, where the test may make them one.
            if (::getuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
                ::_exit(1);
            for (;;) ::pause();
        }
        children.push_back({child, pair});
        // Ours no more: the child's copy is the only one.
        client.reset();
        uint32_t pid = 0;
        ASSERT_FALSE(kernel.FindOwner(pair, pid)) << i;
        EXPECT_EQ(pid, static_cast<uint32_t>(child)) << i;
    }
    // Every child's socket is its own, also under numbers the others' sockets had.
    for (const auto& child : children) {
        uint32_t pid = 0;
        ASSERT_FALSE(kernel.FindOwner(child.pair, pid));
        EXPECT_EQ(pid, static_cast<uint32_t>(child.pid));
    }
    // A socket of ours under the number the children's had.
    ip::tcp::socket ours(io);
    ours.connect(acceptor.local_endpoint());
    uint32_t pid = 0;
    ASSERT_FALSE(kernel.FindOwner(PairOf(ours), pid));
    EXPECT_EQ(pid, static_cast<uint32_t>(::getpid()));
    EXPECT_LE(kernel.TablesKept(), SockDiagOwnerLookup::kRecentOwners);
    // Tables (each with its process's pidfd), peers, ours, the process index's event socket and the
    // process directory the lookup keeps open.
    EXPECT_LE(
        countOpen() - openBefore,
        static_cast<int>(SockDiagOwnerLookup::kRecentOwners * SockDiagOwnerLookup::kDescriptorsPerOwner + owners + 3));
    for (const auto& child : children) {
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, nullptr, 0);
    }
    // Gone: their sockets are found nowhere (the peers' ends are still open).
    for (const auto& child : children) {
        EXPECT_TRUE(kernel.FindOwner(child.pair, pid));
    }
}

// A kept socket answers question after question as a fresh one does, found or not.
TEST(SockDiagOwnerLookupTest, AKeptDiagSocketAnswersEveryQuestionAsAFreshOneDoes) {
    boost::asio::io_context io;
    ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    std::vector<std::unique_ptr<ip::tcp::socket>> clients;
    SockDiagSocket kept;
    for (int i = 0; i < 50; ++i) {
        clients.push_back(std::make_unique<ip::tcp::socket>(io));
        clients.back()->connect(acceptor.local_endpoint());
        SocketPair pair = PairOf(*clients.back());
        if (i % 3 == 0) pair.remotePort = static_cast<uint16_t>(pair.remotePort == 1 ? 2 : 1);  // no such socket
        SocketEntry fresh, again;
        const auto expected = FindSocketEntry(pair, fresh);
        EXPECT_EQ(kept.Find(pair, again), expected) << i;
        EXPECT_EQ(again.inode, expected ? 0u : fresh.inode) << i;
        if (!expected) {
            EXPECT_EQ(again.uid, fresh.uid);
        }
    }
}

}  // namespace
}  // namespace veyra::platform
