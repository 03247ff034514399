// The owner of a new socket is found among the processes started lately, without a look at every
// process of the machine, and what the index or the cache remembers is never taken unchecked: an
// ended owner, a pid given again, a kernel that does not answer.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "linux/netlink/NetlinkChannel.h"
#include "linux/sockowner/SockDiagOwnerLookup.h"

namespace veyra::platform {
namespace {

using std::chrono::milliseconds;
namespace ip = boost::asio::ip;
using std::chrono::steady_clock;

const boost::system::error_code kNoSocket(ENOENT, boost::system::system_category());
const boost::system::error_code kTimedOut(ETIMEDOUT, boost::system::system_category());

SocketPair ClientPairOf(const ip::tcp::socket& client) {
    SocketPair pair;
    pair.localAddress = client.local_endpoint().address();
    pair.localPort = client.local_endpoint().port();
    pair.remoteAddress = client.remote_endpoint().address();
    pair.remotePort = client.remote_endpoint().port();
    return pair;
}

// A child process that runs `body` (given the write end of a pipe to report on), as the user `uid`
// where one is given, and then waits until it is killed; stopped by its pid when the guard goes.
class Child {
public:
    template <typename Body>
    static std::unique_ptr<Child> Start(Body body, pid_t wantedPid = 0, uid_t uid = 0) {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return nullptr;
        pid_t pid = -1;
        if (wantedPid == 0) {
            pid = ::fork();
        } else {
            // The pid of an ended process, given again (needs CAP_SYS_ADMIN or CAP_CHECKPOINT_RESTORE).
            clone_args args{};
            args.exit_signal = SIGCHLD;
            pid_t tids[1] = {wantedPid};
            args.set_tid = reinterpret_cast<uintptr_t>(tids);
            args.set_tid_size = 1;
            pid = static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args));
        }
        if (pid < 0) {
            ::close(report[0]);
            ::close(report[1]);
            return nullptr;
        }
        if (pid == 0) {
            ::close(report[0]);
            if (uid != 0 &&
                (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
                ::_exit(1);
            body(report[1]);
            for (;;) ::pause();
        }
        ::close(report[1]);
        auto child = std::unique_ptr<Child>(new Child(pid, report[0]));
        return child;
    }
    ~Child() { Stop(); }
    void Stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        if (m_report >= 0) ::close(m_report);
        m_report = -1;
    }
    pid_t Pid() const { return m_pid; }
    // A number the child wrote on its pipe (-1 when it wrote none).
    long Read() const {
        char line[32] = {};
        const ssize_t got = ::read(m_report, line, sizeof line - 1);
        return got > 0 ? std::strtol(line, nullptr, 10) : -1;
    }

private:
    Child(pid_t pid, int report) : m_pid(pid), m_report(report) {}
    pid_t m_pid;
    int m_report;
};

void Write(int fd, long value) {
    const std::string text = std::to_string(value) + "\n";
    [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
}

// In a child: connects the socket to the loopback port and reports its local port (exits on failure).
void ConnectSocketAndReport(int fd, uint16_t port, int report) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(1);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    Write(report, ntohs(local.sin_port));
}

// In a child: a descriptor table of its own, the standard three and the report's end moved to a
// high number (returned), so that the socket it opens next takes the lowest free number.
int KeepOnlyTheStandardThreeAndTheReport(int report) {
    constexpr int kReport = 200;
    if (::dup2(report, kReport) != kReport) ::_exit(1);
    ::close_range(3, kReport - 1, 0);
    ::close_range(kReport + 1, ~0u, 0);
    return kReport;
}

// A connection to the port made in the child, its local port reported.
auto ConnectAndReport(uint16_t port) {
    return [port](int report) { ConnectSocketAndReport(::socket(AF_INET, SOCK_STREAM, 0), port, report); };
}

SocketPair LoopbackPair(uint16_t localPort, uint16_t remotePort) {
    SocketPair pair;
    pair.localAddress = ip::address_v4::loopback();
    pair.localPort = localPort;
    pair.remoteAddress = ip::address_v4::loopback();
    pair.remotePort = remotePort;
    return pair;
}

class NewProcessOwner : public ::testing::TestWithParam<ProcessIndex::Source> {};

// A process started after the lookup knew the machine's processes (its first socket, as a new
// program's first connection) is its socket's owner, found without looking at every process;
// in between, many processes holding sockets start and end, and the one asked for is not the
// newest. With the kernel's process events, the pids given out, and listings of the process
// directory.
TEST_P(NewProcessOwner, IsFoundAmongTheNewestWithoutAWalkOfTheMachine) {
    const ProcessIndex::Source wanted = GetParam();
    boost::asio::io_context io;
    ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    const uint16_t port = acceptor.local_endpoint().port();
    SockDiagOwnerLookup::Options options;
    options.index = wanted;
    const SockDiagOwnerLookup kernel("/proc", std::move(options));
    // The index is made with the first owner looked for.
    ip::tcp::socket ours(io);
    ours.connect(acceptor.local_endpoint());
    uint32_t pid = 0;
    ASSERT_FALSE(kernel.FindOwner(ClientPairOf(ours), pid));
    ASSERT_TRUE(kernel.IndexFollows());
    if (wanted == ProcessIndex::Source::eEvents && *kernel.IndexFollows() != wanted)
        GTEST_SKIP() << "[needs root in the initial namespaces] the kernel's process events cannot be joined here";
    if (wanted == ProcessIndex::Source::ePidsGiven && *kernel.IndexFollows() != wanted)
        GTEST_SKIP() << "the process directory does not show the last pid given (sys/kernel/ns_last_pid)";
    EXPECT_EQ(*kernel.IndexFollows(), wanted);
    const uint64_t walks = kernel.MachineWalks();

    // The test's processes run as a user of their own: the newest processes of the user are then
    // the test's, however many processes of other users (a busy machine's compilers, other tests)
    // start meanwhile.
    const uid_t uid = ::geteuid() == 0 ? static_cast<uid_t>(3000000 + ::getpid() % 100000) : 0;
    std::vector<std::unique_ptr<Child>> children;
    std::vector<ip::tcp::socket> peers;
    for (int i = 0; i < 3; ++i) {
        children.push_back(Child::Start(ConnectAndReport(port), 0, uid));
        ASSERT_TRUE(children.back());
        peers.push_back(acceptor.accept());
    }
    std::vector<long> ports;
    for (const auto& child : children) ports.push_back(child->Read());
    // Newer ones: some holding sockets, some ended already.
    std::vector<std::unique_ptr<Child>> newer;
    for (int i = 0; i < 6; ++i) {
        newer.push_back(Child::Start(
            [](int report) {
                for (int k = 0; k < 20; ++k) (void)::socket(AF_INET, SOCK_DGRAM, 0);
                Write(report, 0);
            },
            0, uid));
        ASSERT_TRUE(newer.back());
        EXPECT_EQ(newer.back()->Read(), 0);
        if (i % 2 == 0) newer.back()->Stop();
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
        SCOPED_TRACE(i);
        pid = 0;
        ASSERT_FALSE(kernel.FindOwner(LoopbackPair(static_cast<uint16_t>(ports[i]), port), pid));
        EXPECT_EQ(pid, static_cast<uint32_t>(children[i]->Pid()));
    }
    EXPECT_EQ(kernel.MachineWalks(), walks);
    // Ended: its socket has no owner any more, and no other process is named for it.
    children[0]->Stop();
    EXPECT_TRUE(kernel.FindOwner(LoopbackPair(static_cast<uint16_t>(ports[0]), port), pid));
}

INSTANTIATE_TEST_SUITE_P(IndexFollows, NewProcessOwner,
                         ::testing::Values(ProcessIndex::Source::eEvents, ProcessIndex::Source::ePidsGiven,
                                           ProcessIndex::Source::eListing),
                         [](const auto& info) {
                             return info.param == ProcessIndex::Source::eEvents      ? "ProcessEvents"
                                    : info.param == ProcessIndex::Source::ePidsGiven ? "PidsGiven"
                                                                                     : "Listing";
                         });

// A child that, each time it is told (a byte on its command pipe), makes one more connection to
// the port and reports its local port.
auto ConnectWhenTold(int command, uint16_t port) {
    return [command, port](int report) {
        char byte;
        while (::read(command, &byte, 1) == 1) ConnectAndReport(port)(report);
    };
}

// Many processes that keep making connections (a busy machine's programs) are looked at in their
// kept tables first, also when more of them than a few ran since a process's last connection: a
// socket of each is found with no descriptor table listed.
TEST(RecentOwnersTest, TheNewSocketsOfManyRunningOwnersAreFoundInTheirKeptTables) {
    boost::asio::io_context io;
    ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    const uint16_t port = acceptor.local_endpoint().port();
    const SockDiagOwnerLookup kernel;
    constexpr int kOwners = 7;  // more than half the quick looks, fewer than all of them
    static_assert(kOwners <= static_cast<int>(SockDiagOwnerLookup::kQuickLooks));
    struct Owner {
        std::unique_ptr<Child> child;
        int command = -1;
    };
    std::vector<Owner> owners(kOwners);
    std::vector<ip::tcp::socket> peers;
    for (auto& owner : owners) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        owner.child = Child::Start(ConnectWhenTold(fds[0], port));
        ::close(fds[0]);
        owner.command = fds[1];
        ASSERT_TRUE(owner.child);
    }
    auto connect = [&](Owner& owner) {
        [[maybe_unused]] const ssize_t told = ::write(owner.command, "c", 1);
        peers.push_back(acceptor.accept());
        return static_cast<uint16_t>(owner.child->Read());
    };
    // Each one's first socket: its table is listed and kept.
    for (auto& owner : owners) {
        uint32_t pid = 0;
        ASSERT_FALSE(kernel.FindOwner(LoopbackPair(connect(owner), port), pid));
        EXPECT_EQ(pid, static_cast<uint32_t>(owner.child->Pid()));
    }
    const uint64_t read = kernel.ProcessesRead();
    // Their next sockets, oldest owner first: each one's owner is behind all the others.
    for (int round = 0; round < 2; ++round)
        for (auto& owner : owners) {
            SCOPED_TRACE(round);
            uint32_t pid = 0;
            ASSERT_FALSE(kernel.FindOwner(LoopbackPair(connect(owner), port), pid));
            EXPECT_EQ(pid, static_cast<uint32_t>(owner.child->Pid()));
        }
    EXPECT_EQ(kernel.ProcessesRead(), read) << "a table was listed";
    for (auto& owner : owners) {
        ::close(owner.command);
        owner.child->Stop();
    }
}

// A new process's socket is found under whatever number it has: its highest (the usual), one in a
// hole below its other descriptors, one far above them.
TEST(NewProcessOwnerTest, ItsSocketIsFoundUnderAnyNumber) {
    boost::asio::io_context io;
    ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    const uint16_t port = acceptor.local_endpoint().port();
    const SockDiagOwnerLookup kernel;
    const struct {
        const char* name;
        int opened;   // descriptors opened before the socket
        int hole;     // one of them closed before the socket (-1: none)
        int movedTo;  // the socket's number moved there (-1: not moved)
    } cases[] = {
        {"its highest", 6, -1, -1},
        {"in a hole", 12, 5, -1},
        {"far above the others", 4, -1, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = Child::Start([&c, port](int report) {
            std::vector<int> opened;
            for (int i = 0; i < c.opened; ++i) opened.push_back(::open("/dev/null", O_RDONLY));
            if (c.hole >= 0) ::close(opened[static_cast<std::size_t>(c.hole)]);
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (c.movedTo >= 0) {
                fd = ::dup2(fd, c.movedTo) == c.movedTo ? (::close(fd), c.movedTo) : -1;
                if (fd < 0) ::_exit(1);
            }
            ConnectSocketAndReport(fd, port, report);
        });
        ASSERT_TRUE(child);
        auto peer = acceptor.accept();
        const long local = child->Read();
        ASSERT_GT(local, 0);
        uint32_t pid = 0;
        ASSERT_FALSE(kernel.FindOwner(LoopbackPair(static_cast<uint16_t>(local), port), pid));
        EXPECT_EQ(pid, static_cast<uint32_t>(child->Pid()));
    }
}

// A new program's socket (its user's newest process's) is read at its likely numbers, no table
// listed: its highest descriptor, or the first free one above the standard three where the
// program was handed descriptors of higher numbers (as a shell hands its own).
TEST(NewProcessOwnerTest, ItsSocketAtALikelyNumberIsFoundWithNoTableListed) {
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root] the test's processes run as a user of their own";
    boost::asio::io_context io;
    ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    const uint16_t port = acceptor.local_endpoint().port();
    const SockDiagOwnerLookup kernel;
    // The index is made with the first owner looked for.
    ip::tcp::socket ours(io);
    ours.connect(acceptor.local_endpoint());
    uint32_t pid = 0;
    ASSERT_FALSE(kernel.FindOwner(ClientPairOf(ours), pid));
    const uid_t uid = static_cast<uid_t>(3100000 + ::getpid() % 100000);
    const struct {
        const char* name;
        int opened;  // descriptors opened before the socket
        int handed;  // the first of two descriptors of high numbers it was handed (-1: none)
    } cases[] = {
        {"its highest", 3, -1},
        {"below descriptors it was handed", 0, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = Child::Start(
            [&c, port](int report) {
                // A table of its own: the standard three, the report's end moved high, then the case's.
                const int kept = KeepOnlyTheStandardThreeAndTheReport(report);
                if (c.handed >= 0 && (::dup2(2, c.handed) != c.handed || ::dup2(2, c.handed + 1) != c.handed + 1))
                    ::_exit(1);
                for (int i = 0; i < c.opened; ++i) (void)::open("/dev/null", O_RDONLY);
                ConnectSocketAndReport(::socket(AF_INET, SOCK_STREAM, 0), port, kept);
            },
            0, uid);
        ASSERT_TRUE(child);
        auto peer = acceptor.accept();
        const long local = child->Read();
        ASSERT_GT(local, 0);
        const uint64_t listed = kernel.TablesListed();
        ASSERT_FALSE(kernel.FindOwner(LoopbackPair(static_cast<uint16_t>(local), port), pid));
        EXPECT_EQ(pid, static_cast<uint32_t>(child->Pid()));
        EXPECT_EQ(kernel.TablesListed(), listed) << "a table was listed";
    }
}

// A quick look finds a socket's owner only where that costs a few link reads: among the recent
// owners, or as the user's newest process at its likely numbers. An owner further back is left to
// the full lookup (EWOULDBLOCK), no table listed and no process walked meanwhile.
TEST(QuickOwnerTest, FindsRecentOwnersAndTheNewestProcessAndLeavesTheRest) {
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root] the test's processes run as a user of their own";
    boost::asio::io_context io;
    ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    const uint16_t port = acceptor.local_endpoint().port();
    const SockDiagOwnerLookup kernel;
    const uid_t uid = static_cast<uid_t>(3200000 + ::getpid() % 100000);
    // A process of the user holding a connection at its lowest free number, the only one it made.
    auto holder = [port] {
        return [port](int report) {
            const int kept = KeepOnlyTheStandardThreeAndTheReport(report);
            ConnectSocketAndReport(::socket(AF_INET, SOCK_STREAM, 0), port, kept);
        };
    };
    const auto entryOf = [&](long local, SocketPair& pair) {
        pair = LoopbackPair(static_cast<uint16_t>(local), port);
        SocketEntry entry;
        if (kernel.FindSocketEntry(pair, entry)) return false;
        pair.inode = entry.inode;
        pair.uid = entry.uid;
        return true;
    };
    auto first = Child::Start(holder(), 0, uid);
    ASSERT_TRUE(first);
    auto firstPeer = acceptor.accept();
    SocketPair firstPair;
    ASSERT_TRUE(entryOf(first->Read(), firstPair));
    // A newer process of the user: the first one is neither recent nor the newest.
    auto newer = Child::Start([](int report) { Write(report, 1); }, 0, uid);
    ASSERT_TRUE(newer);
    ASSERT_EQ(newer->Read(), 1);
    const uint64_t listed = kernel.TablesListed(), walks = kernel.MachineWalks();
    uint32_t pid = 0;
    EXPECT_EQ(kernel.FindQuickOwner(firstPair, pid),
              boost::system::error_code(EWOULDBLOCK, boost::system::system_category()));
    EXPECT_EQ(kernel.TablesListed(), listed) << "a quick look listed a table";
    EXPECT_EQ(kernel.MachineWalks(), walks) << "a quick look walked the machine";
    ASSERT_FALSE(kernel.FindOwner(firstPair, pid));
    EXPECT_EQ(pid, static_cast<uint32_t>(first->Pid()));
    newer->Stop();

    // The user's newest process, at its likely numbers; then the recent owner again.
    auto newest = Child::Start(holder(), 0, uid);
    ASSERT_TRUE(newest);
    auto newestPeer = acceptor.accept();
    SocketPair newestPair;
    ASSERT_TRUE(entryOf(newest->Read(), newestPair));
    const uint64_t listedBefore = kernel.TablesListed();
    pid = 0;
    ASSERT_FALSE(kernel.FindQuickOwner(newestPair, pid));
    EXPECT_EQ(pid, static_cast<uint32_t>(newest->Pid()));
    pid = 0;
    ASSERT_FALSE(kernel.FindQuickOwner(firstPair, pid));
    EXPECT_EQ(pid, static_cast<uint32_t>(first->Pid()));
    EXPECT_EQ(kernel.TablesListed(), listedBefore) << "a quick look listed a table";
    // Without the socket's inode there is no quick look.
    SocketPair bare = newestPair;
    bare.inode = 0;
    EXPECT_EQ(kernel.FindQuickOwner(bare, pid),
              boost::system::error_code(EWOULDBLOCK, boost::system::system_category()));
}

// The index hands the newest processes of a user, newest first; with the process events, where
// the owner of each is kept, a process that changed its user is handed as the new user's.
TEST(ProcessIndexTest, TheNewestOfAUserFollowTheirOwnersChanges) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start processes of other users";
    for (const auto source : {ProcessIndex::Source::eEvents, ProcessIndex::Source::eListing}) {
        ProcessIndex index("/proc", source);
        if (index.Follows() != source) {
            std::cout << "[needs root in the initial namespaces] the process events cannot be joined here\n";
            continue;
        }
        SCOPED_TRACE(source == ProcessIndex::Source::eEvents ? "events" : "listing");
        const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(proc, 0);
        const uid_t first = static_cast<uid_t>(3100000 + ::getpid() % 100000);
        const uid_t second = first + 1;
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const int command = fds[0];
        // One that changes its user when told, and a newer one of the first user.
        auto changing = Child::Start([command, first, second](int report) {
            // Root kept as the saved user, to take the second user later.
            if (::setresuid(first, first, 0) != 0) ::_exit(1);
            Write(report, 0);
            char byte;
            if (::read(command, &byte, 1) != 1 || ::setresuid(-1, 0, -1) != 0 ||
                ::setresuid(second, second, second) != 0)
                ::_exit(1);
            Write(report, 1);
        });
        ASSERT_TRUE(changing);
        EXPECT_EQ(changing->Read(), 0);
        auto newer = Child::Start([](int report) { Write(report, 0); }, 0, first);
        ASSERT_TRUE(newer);
        EXPECT_EQ(newer->Read(), 0);
        const auto pidOf = [](const std::unique_ptr<Child>& child) { return static_cast<uint32_t>(child->Pid()); };
        EXPECT_EQ(index.NewestOf(first, 16, 256, proc), (std::vector<uint32_t>{pidOf(newer), pidOf(changing)}));
        EXPECT_EQ(index.NewestOf(first, 1, 256, proc), (std::vector<uint32_t>{pidOf(newer)}));
        EXPECT_EQ(index.NewestOf(first, 16, 256, proc), (std::vector<uint32_t>{pidOf(newer), pidOf(changing)}));
        EXPECT_GT(index.OwnersLooked(), 0u);
        [[maybe_unused]] const ssize_t told = ::write(fds[1], "u", 1);
        EXPECT_EQ(changing->Read(), 1);
        EXPECT_EQ(index.NewestOf(first, 16, 256, proc), (std::vector<uint32_t>{pidOf(newer)}));
        EXPECT_EQ(index.NewestOf(second, 16, 256, proc), (std::vector<uint32_t>{pidOf(changing)}));
        // An ended one is no longer handed.
        newer->Stop();
        EXPECT_EQ(index.NewestOf(first, 16, 256, proc), std::vector<uint32_t>{});
        ::close(fds[0]);
        ::close(fds[1]);
        ::close(proc);
    }
}

// An index that follows the process events, /proc and an empty directory to look in (where no
// owner can be seen: what is handed from there came from the events), and a pipe to tell a child
// what to do (its read end is `command`).
class ProcessEventsIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to start processes of other users";
        index.emplace("/proc", ProcessIndex::Source::eEvents);
        if (index->Follows() != ProcessIndex::Source::eEvents)
            GTEST_SKIP() << "[needs root in the initial namespaces] the process events cannot be joined here";
        proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(proc, 0);
        ASSERT_NE(::mkdtemp(emptyPath), nullptr);
        empty = ::open(emptyPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(empty, 0);
        ASSERT_EQ(::pipe(fds), 0);
        command = fds[0];
    }
    void TearDown() override {
        for (const int fd : {fds[0], fds[1], empty, proc})
            if (fd >= 0) ::close(fd);
        if (empty >= 0) ::rmdir(emptyPath);
    }
    // Tells the child once.
    void Tell() { [[maybe_unused]] const ssize_t told = ::write(fds[1], "n", 1); }

    std::optional<ProcessIndex> index;
    int proc = -1;
    char emptyPath[32] = "/tmp/owner-index-empty.XXXXXX";
    int empty = -1;
    int fds[2] = {-1, -1};
    int command = -1;
};

// With the process events, a process started by one whose owner the index kept, and the program
// it executes, are handed as that user's without a look at their directories (looked for in an
// empty directory here, where no owner can be seen).
TEST_F(ProcessEventsIndexTest, ANewProcessHasItsParentsOwnerWithoutALook) {
    const uid_t user = static_cast<uid_t>(3200000 + ::getpid() % 100000);
    // When told, it starts a process that executes a program, and reports that one's pid.
    auto parent = Child::Start(
        [command = command](int report) {
            Write(report, 0);
            char byte;
            if (::read(command, &byte, 1) != 1) ::_exit(1);
            const pid_t started = ::fork();
            if (started == 0) {
                ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
                ::_exit(1);
            }
            Write(report, started);
        },
        0, user);
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->Read(), 0);
    const auto parentPid = static_cast<uint32_t>(parent->Pid());
    EXPECT_EQ(index->NewestOf(user, 1, 256, proc), std::vector<uint32_t>{parentPid});
    EXPECT_EQ(index->NewestOf(user, 1, 256, empty), std::vector<uint32_t>{parentPid});
    Tell();
    const long started = parent->Read();
    ASSERT_GT(started, 0);
    // Once it executes the program.
    const std::string comm = "/proc/" + std::to_string(started) + "/comm";
    std::string name;
    for (int i = 0; i < 200 && name != "sleep\n"; ++i) {
        char text[32] = {};
        const int fd = ::open(comm.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            const ssize_t got = ::read(fd, text, sizeof text - 1);
            ::close(fd);
            name.assign(text, got > 0 ? static_cast<std::size_t>(got) : 0);
        }
        if (name != "sleep\n") std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(name, "sleep\n");
    EXPECT_EQ(index->NewestOf(user, 16, 256, empty),
              (std::vector<uint32_t>{static_cast<uint32_t>(started), parentPid}));
    ::kill(static_cast<pid_t>(started), SIGKILL);
    parent->Stop();
}

// A launcher whose owner the index never looked at (it changed its user after it started) starts
// one program after another: once the first of them was looked at, the launcher's owner is kept,
// and the next ones are handed as that user's without a look of their own (looked for in an empty
// directory, where no owner can be seen).
TEST_F(ProcessEventsIndexTest, TheNextProcessesOfALauncherFollowItsFirstOnesLook) {
    const uid_t user = static_cast<uid_t>(3300000 + ::getpid() % 100000);
    // Each byte told starts one more process, whose pid it reports.
    auto launcher = Child::Start(
        [command = command](int report) {
            Write(report, 0);
            char byte;
            while (::read(command, &byte, 1) == 1) {
                const pid_t started = ::fork();
                if (started == 0)
                    for (;;) ::pause();
                Write(report, started);
            }
            ::_exit(1);
        },
        0, user);
    ASSERT_TRUE(launcher);
    EXPECT_EQ(launcher->Read(), 0);
    std::vector<pid_t> started;
    const auto startOne = [&] {
        Tell();
        started.push_back(static_cast<pid_t>(launcher->Read()));
        return static_cast<uint32_t>(started.back());
    };
    const uint32_t first = startOne();
    ASSERT_GT(first, 0u);
    // Only the newest is looked at (the launcher is older).
    EXPECT_EQ(index->NewestOf(user, 1, 256, proc), std::vector<uint32_t>{first});
    const uint32_t second = startOne();
    ASSERT_GT(second, 0u);
    EXPECT_EQ(index->NewestOf(user, 1, 256, empty), std::vector<uint32_t>{second});
    const uint32_t third = startOne();
    ASSERT_GT(third, 0u);
    EXPECT_EQ(index->NewestOf(user, 2, 256, empty), (std::vector<uint32_t>{third, second}));
    for (const pid_t pid : started) ::kill(pid, SIGKILL);
    launcher->Stop();
}

// The cache and the index name a pid for a socket; that pid ended and was given to another
// process. The socket's remaining holder is named, never the pid remembered, and the new process
// under the old pid is the owner of its own socket.
TEST(StaleOwnerTest, AnEndedOwnersPidGivenAgainIsCheckedNotTrusted) {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) GTEST_SKIP() << "no child subreaper: " << std::strerror(errno);
    boost::asio::io_context io;
    ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    const uint16_t port = acceptor.local_endpoint().port();
    auto shared = std::make_unique<ip::tcp::socket>(io);
    shared->connect(acceptor.local_endpoint());
    ip::tcp::socket sharedPeer = acceptor.accept();
    const SocketPair sharedPair = ClientPairOf(*shared);
    const SockDiagOwnerLookup kernel;

    // The first owner holds the socket alone; asked, it starts a second holder and ends.
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    auto first = Child::Start([go](int report) {
        char byte;
        if (::read(go[0], &byte, 1) != 1) ::_exit(1);
        const pid_t second = ::fork();
        if (second == 0) {
            for (;;) ::pause();
        }
        Write(report, second);
        ::_exit(0);
    });
    ASSERT_TRUE(first);
    shared.reset();
    ::close(go[0]);
    const pid_t firstPid = first->Pid();
    uint32_t pid = 0;
    ASSERT_FALSE(kernel.FindOwner(sharedPair, pid));
    EXPECT_EQ(pid, static_cast<uint32_t>(firstPid));

    ASSERT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[1]);
    const pid_t secondPid = static_cast<pid_t>(first->Read());
    ASSERT_GT(secondPid, 0);
    ASSERT_EQ(::waitpid(firstPid, nullptr, 0), firstPid);
    struct Reaped {
        pid_t pid;
        ~Reaped() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } second{secondPid};

    // The old pid for a new process with a connection of its own.
    auto reused = Child::Start(ConnectAndReport(port), firstPid);
    if (!reused)
        GTEST_SKIP() << "[needs root] a chosen pid (clone3 set_tid) cannot be given here: " << std::strerror(errno);
    ip::tcp::socket reusedPeer = acceptor.accept();
    const long reusedPort = reused->Read();
    ASSERT_GT(reusedPort, 0);
    ASSERT_EQ(reused->Pid(), firstPid);

    pid = 0;
    ASSERT_FALSE(kernel.FindOwner(sharedPair, pid));
    EXPECT_EQ(pid, static_cast<uint32_t>(secondPid));
    pid = 0;
    ASSERT_FALSE(kernel.FindOwner(LoopbackPair(static_cast<uint16_t>(reusedPort), port), pid));
    EXPECT_EQ(pid, static_cast<uint32_t>(firstPid));
    // Both remembered now; the second holder ends: nobody holds the socket.
    ::kill(secondPid, SIGKILL);
    ::waitpid(secondPid, nullptr, 0);
    EXPECT_TRUE(kernel.FindOwner(sharedPair, pid));
    pid = 0;
    ASSERT_FALSE(kernel.FindOwner(LoopbackPair(static_cast<uint16_t>(reusedPort), port), pid));
    EXPECT_EQ(pid, static_cast<uint32_t>(firstPid));
}

// A netlink peer that reads the questions and answers none, on a bus user programs may use.
struct SilentPeer {
    SilentPeer() {
        boost::system::error_code error;
        peer = netlink::Channel::Open(NETLINK_USERSOCK, 0, error);
        asking = netlink::Channel::Open(NETLINK_USERSOCK, 0, error);
        asking.SetPeer(peer.PortId());
    }
    bool Ok() const { return peer.Valid() && asking.Valid(); }
    netlink::Channel peer, asking;
};

// The lookup asks a socket table that never answers: each question ends with ETIMEDOUT within
// its wait, and a later question is not held up by the earlier one.
TEST(NetlinkDeadlineTest, ALookupWhoseTableNeverAnswersFailsWithinTheWait) {
    SilentPeer silent;
    if (!silent.Ok()) GTEST_SKIP() << "no NETLINK_USERSOCK socket here";
    constexpr milliseconds kWait{60};
    SockDiagOwnerLookup::Options options;
    options.table = std::make_unique<SockDiagSocket>(std::move(silent.asking), kWait);
    const SockDiagOwnerLookup lookup("/proc", std::move(options));
    boost::asio::io_context io;
    ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto start = steady_clock::now();
        uint32_t pid = 0;
        EXPECT_EQ(lookup.FindOwner(ClientPairOf(client), pid), kTimedOut);
        uint32_t uid = 0;
        EXPECT_EQ(lookup.FindSocketUid(ClientPairOf(client), uid), kTimedOut);
        const auto took = steady_clock::now() - start;
        EXPECT_GE(took, 2 * kWait);
        EXPECT_LT(took, 2 * kWait + milliseconds(200));
    }
}

// An answer that comes after its question timed out is not taken for the next question's.
TEST(NetlinkDeadlineTest, ALateAnswerIsPassedOver) {
    SilentPeer pair;
    if (!pair.Ok()) GTEST_SKIP() << "no NETLINK_USERSOCK socket here";
    struct Message {
        nlmsghdr header;
        uint32_t value;
    };
    auto answer = [&](uint32_t value) {
        std::vector<char> buffer;
        std::size_t got = 0;
        ASSERT_FALSE(pair.peer.WaitReadable(netlink::After(milliseconds(1000))));
        ASSERT_FALSE(pair.peer.Receive(buffer, got));
        ASSERT_GE(got, sizeof(Message));
        Message reply{};
        std::memcpy(&reply, buffer.data(), sizeof reply);
        reply.header.nlmsg_type = NLMSG_MIN_TYPE;
        reply.header.nlmsg_flags = 0;
        reply.value = value;
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        to.nl_pid = pair.asking.PortId();
        ASSERT_EQ(::sendto(pair.peer.Fd(), &reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(sizeof reply));
    };
    uint32_t seen = 0;
    auto take = [&seen](const nlmsghdr& header) {
        seen = reinterpret_cast<const Message*>(&header)->value;
        return true;
    };
    Message question{};
    question.header.nlmsg_type = NLMSG_MIN_TYPE;
    question.header.nlmsg_flags = NLM_F_REQUEST;
    EXPECT_EQ(pair.asking.Ask(&question, sizeof question, netlink::After(milliseconds(30)), take), kTimedOut);
    answer(1);  // too late
    // The next question: the late answer waits in front of its own.
    std::thread peer([&] { answer(2); });
    EXPECT_FALSE(pair.asking.Ask(&question, sizeof question, netlink::After(milliseconds(2000)), take));
    peer.join();
    EXPECT_EQ(seen, 2u);
}

}  // namespace
}  // namespace veyra::platform
