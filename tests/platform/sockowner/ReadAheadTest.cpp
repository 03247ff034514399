// What a new program's first flow needs of its process is read when the program starts: the
// process table's details and executable, and the owner lookup's descriptor table. What was read
// ahead is answered only while it is still the process's (a program executed anew, a user
// changed, a process that ended: read afresh), and one user's burst of programs never takes
// another user's share of the reads.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "linux/process/ProcfsProcessTable.h"
#include "linux/sockowner/ExecWatch.h"
#include "linux/sockowner/SockDiagOwnerLookup.h"

namespace veyra::platform {
namespace {

namespace ip = boost::asio::ip;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// These tests are about what is read ahead and the users' shares, not about how late the watch's
// thread comes to a program: on a loaded machine it can come later than the product's age bound,
// and the program is then rightly passed over.
constexpr std::chrono::seconds kAnyAge{30};

// A program started by its path with its arguments, as the user uid where one is given, its input
// from a pipe this end writes; killed and reaped by its pid when the guard goes.
class Program {
public:
    Program(const std::vector<std::string>& argv, uid_t uid = 0) {
        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(input[0], STDIN_FILENO);
            if (uid != 0 &&
                (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
                ::_exit(126);
            std::vector<char*> args;
            for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(input[0]);
        m_input = input[1];
    }
    ~Program() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_input >= 0) ::close(m_input);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    uint32_t Pid() const { return static_cast<uint32_t>(m_pid); }
    void Say(const std::string& line) const { (void)!::write(m_input, line.data(), line.size()); }
    // Waits until the process's executable is the one at path and its exec has returned (true), or
    // two seconds passed. The link names the new program while the exec still runs, before the
    // kernel sends the exec's event; the program's own first step comes after it. So the process
    // must be seen waiting in a call of its new program: one that is runnable (preempted, also
    // inside the exec on a loaded machine) shows "running" there, which tells nothing.
    bool WaitExecutes(const std::string& path) const {
        const std::string link = "/proc/" + std::to_string(m_pid) + "/exe";
        const std::string syscall = "/proc/" + std::to_string(m_pid) + "/syscall";
        for (const auto deadline = steady_clock::now() + std::chrono::seconds(2); steady_clock::now() < deadline;) {
            char target[4096] = {};
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            std::string call;
            std::ifstream(syscall) >> call;
            const bool waiting = !call.empty() &&
                                 std::all_of(call.begin(), call.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                                 call != std::to_string(SYS_execve) && call != std::to_string(SYS_execveat);
            if (n > 0 && path == std::string(target, static_cast<std::size_t>(n)) && waiting) return true;
            std::this_thread::sleep_for(milliseconds(2));
        }
        return false;
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
};

std::string Resolved(const char* path) {
    char real[4096] = {};
    return ::realpath(path, real) != nullptr ? std::string(real) : std::string(path);
}

// What the watch's listeners were told, for the test to wait on.
struct Told {
    std::mutex mutex;
    std::vector<uint32_t> prefetched;
    std::vector<uint32_t> forgotten;
    bool Has(const std::vector<uint32_t>& list, uint32_t pid) {
        std::lock_guard lock(mutex);
        return std::find(list.begin(), list.end(), pid) != list.end();
    }
    bool WaitPrefetched(uint32_t pid) {
        for (const auto deadline = steady_clock::now() + std::chrono::seconds(2); steady_clock::now() < deadline;) {
            if (Has(prefetched, pid)) return true;
            std::this_thread::sleep_for(milliseconds(2));
        }
        return false;
    }
    std::size_t PrefetchedOf(const std::vector<uint32_t>& pids) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count_if(prefetched.begin(), prefetched.end(), [&](uint32_t pid) {
            return std::find(pids.begin(), pids.end(), pid) != pids.end();
        }));
    }
};

ExecWatch::Listener Recorder(Told& told) {
    return {[&told](uint32_t pid, uint32_t, int) {
                std::lock_guard lock(told.mutex);
                told.prefetched.push_back(pid);
            },
            [&told](uint32_t pid) {
                std::lock_guard lock(told.mutex);
                told.forgotten.push_back(pid);
            },
            nullptr};
}

// The process table reading ahead what the watch tells it, then the recorder (last: a program it
// was told of is read ahead by then).
std::vector<ExecWatch::Listener> ReadingAhead(const ProcfsProcessTable& table, Told& told) {
    return {{[&table](uint32_t pid, uint32_t, int) { table.Prefetch(pid); },
             [&table](uint32_t pid) { table.Forget(pid); }, [&table] { table.ForgetAll(); }},
            Recorder(told)};
}

// Waits (at most two seconds) for a connection to the loopback acceptor; pair: the connecting
// socket's, as the owner lookup is asked for it.
boost::system::error_code AcceptConnection(ip::tcp::acceptor& acceptor, ip::tcp::socket& peer, SocketPair& pair) {
    boost::system::error_code accepted;
    acceptor.non_blocking(true);
    for (const auto deadline = steady_clock::now() + std::chrono::seconds(2); steady_clock::now() < deadline;) {
        acceptor.accept(peer, accepted);
        if (!accepted) break;
        std::this_thread::sleep_for(milliseconds(5));
    }
    if (accepted) return accepted;
    pair.localAddress = ip::address_v4::loopback();
    pair.localPort = peer.remote_endpoint().port();
    pair.remoteAddress = ip::address_v4::loopback();
    pair.remotePort = acceptor.local_endpoint().port();
    return {};
}

const char* const kSleep = "/bin/sleep";
const char* const kShell = "/bin/sh";
const char* const kBash = "/bin/bash";

// Read ahead, a process's details answer its next read with its executable while it runs that
// program; a change told of, or its end, has it read afresh (or not at all).
TEST(ProcessTableReadAheadTest, AnswersWhileTheProcessRunsItsProgramAndReadsAfreshOtherwise) {
    const ProcfsProcessTable table;
    const struct {
        const char* name;
        bool forget;   // a change of the process told of after the read ahead
        bool ends;     // the process ends after the read ahead
        bool answers;  // from what was read ahead
    } cases[] = {
        {"running its program", false, false, true},
        {"executed anew or changed its user", true, false, false},
        {"ended", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto program = std::make_unique<Program>(std::vector<std::string>{kSleep, "30"});
        ASSERT_TRUE(program->WaitExecutes(Resolved(kSleep)));
        const uint32_t pid = program->Pid();
        table.Prefetch(pid);
        if (c.forget) table.Forget(pid);
        if (c.ends) program.reset();
        const uint64_t used = table.PrefetchesUsed();
        const uint64_t read = table.StartTimesRead();
        ProcessEntry entry;
        std::string path;
        boost::system::error_code pathError;
        const auto error = table.ReadProcessAndPath(pid, entry, path, pathError);
        EXPECT_EQ(table.PrefetchesUsed() - used, c.answers ? 1u : 0u);
        if (c.ends) {
            EXPECT_TRUE(error);
            continue;
        }
        ASSERT_FALSE(error) << error.message();
        EXPECT_FALSE(pathError);
        EXPECT_EQ(path, Resolved(kSleep));
        EXPECT_EQ(entry.effectiveUid, ::geteuid());
        EXPECT_EQ(table.StartTimesRead() - read, c.answers ? 0u : 1u);
        // The start time stays kept as a read's does.
        uint64_t startTime = 0;
        ASSERT_FALSE(table.ReadStartTime(pid, startTime));
        EXPECT_EQ(startTime, entry.startTime);
        EXPECT_EQ(table.StartTimesRead() - read, c.answers ? 0u : 1u);
    }
}

// What is kept of one user's burst of programs never pushes out another user's program.
TEST(ProcessTableReadAheadTest, OneUsersBurstLetsGoOfItsOwnOldestOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root] the test's programs run as users of their own";
    const ProcfsProcessTable table;
    const uid_t busy = static_cast<uid_t>(3600000 + ::getpid() % 100000);
    Program other({kSleep, "30"}, busy + 1);
    ASSERT_TRUE(other.WaitExecutes(Resolved(kSleep)));
    table.Prefetch(other.Pid());
    std::vector<std::unique_ptr<Program>> burst;
    for (std::size_t i = 0; i < ProcfsProcessTable::kPrefetchedPerUser + 4; ++i) {
        burst.push_back(std::make_unique<Program>(std::vector<std::string>{kSleep, "30"}, busy));
        ASSERT_TRUE(burst.back()->WaitExecutes(Resolved(kSleep)));
        table.Prefetch(burst.back()->Pid());
    }
    auto answered = [&table](uint32_t pid) {
        const uint64_t used = table.PrefetchesUsed();
        ProcessEntry entry;
        std::string path;
        boost::system::error_code pathError;
        EXPECT_FALSE(table.ReadProcessAndPath(pid, entry, path, pathError));
        return table.PrefetchesUsed() > used;
    };
    EXPECT_TRUE(answered(other.Pid()));
    EXPECT_FALSE(answered(burst.front()->Pid())) << "the busy user's oldest is let go";
    EXPECT_TRUE(answered(burst.back()->Pid()));
}

// With the kernel's exec events: a program is read ahead as it starts, and a process that
// executes another program afterwards is answered with the new one, however soon it is asked.
TEST(ExecWatchTest, AProgramIsReadAheadAndAnExecAfterIsNeverAnsweredWithTheEarlierProgram) {
    const ProcfsProcessTable table;
    Told told;
    std::vector<ExecWatch::Listener> listeners = ReadingAhead(table, told);
    auto watch = ExecWatch::Start(std::move(listeners), "/proc", kAnyAge);
    if (!watch)
        GTEST_SKIP() << "[needs root in the initial namespaces] the kernel's process events cannot be joined here";
    table.SetSettle([w = watch.get()] { w->Settle(); });
    // As a user of their own: the machine's other programs (of root) take root's share.
    const uid_t uid = ::geteuid() == 0 ? static_cast<uid_t>(3400000 + ::getpid() % 100000) : 0;
    // Two programs a round, all within the user's share.
    static_assert(ExecWatch::kPerUserBurst >= 6);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Program program({kShell, "-c", std::string("read line; exec ") + kSleep + " 30"}, uid);
        ASSERT_TRUE(told.WaitPrefetched(program.Pid()));
        program.Say("go\n");
        ASSERT_TRUE(program.WaitExecutes(Resolved(kSleep)));
        ProcessEntry entry;
        std::string path;
        boost::system::error_code pathError;
        ASSERT_FALSE(table.ReadProcessAndPath(program.Pid(), entry, path, pathError));
        EXPECT_EQ(path, Resolved(kSleep));
        EXPECT_TRUE(told.Has(told.forgotten, program.Pid()));
    }
    // A program that executes nothing after is answered from what was read ahead. (Above, the new
    // program's own read ahead may come after the test's read, or never where that read took in
    // its exec first: either is right.)
    {
        Program program({kSleep, "30"}, uid);
        ASSERT_TRUE(told.WaitPrefetched(program.Pid()));
        ASSERT_TRUE(program.WaitExecutes(Resolved(kSleep)));
        const uint64_t used = table.PrefetchesUsed();
        ProcessEntry entry;
        std::string path;
        boost::system::error_code pathError;
        ASSERT_FALSE(table.ReadProcessAndPath(program.Pid(), entry, path, pathError));
        EXPECT_EQ(path, Resolved(kSleep));
        EXPECT_EQ(table.PrefetchesUsed(), used + 1) << "the read was not answered from what was read ahead";
    }
    table.SetSettle(nullptr);
    watch.reset();
}

// One user's burst takes at most that user's share of the reads ahead; another user's program
// that starts meanwhile is read ahead all the same.
TEST(ExecWatchTest, OneUsersBurstLeavesAnotherUsersShare) {
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root] the test's programs run as users of their own";
    Told told;
    auto watch = ExecWatch::Start({Recorder(told)}, "/proc", kAnyAge);
    if (!watch)
        GTEST_SKIP() << "[needs root in the initial namespaces] the kernel's process events cannot be joined here";
    const uid_t busy = static_cast<uid_t>(3200000 + ::getpid() % 100000);
    const uid_t other = busy + 1;
    constexpr int kBurst = 48;
    std::vector<std::unique_ptr<Program>> burst;
    std::vector<uint32_t> burstPids;
    const auto started = steady_clock::now();
    for (int i = 0; i < kBurst; ++i) {
        burst.push_back(std::make_unique<Program>(std::vector<std::string>{kSleep, "30"}, busy));
        burstPids.push_back(burst.back()->Pid());
    }
    Program another({kSleep, "30"}, other);
    EXPECT_TRUE(told.WaitPrefetched(another.Pid()));
    const double seconds = std::chrono::duration<double>(steady_clock::now() - started).count();
    const auto allowed =
        static_cast<std::size_t>(ExecWatch::kPerUserBurst + ExecWatch::kPerUserPerSecond * seconds + 1);
    EXPECT_LE(told.PrefetchedOf(burstPids), allowed);
    EXPECT_GT(told.PrefetchedOf(burstPids), 0u);
    const auto counts = watch->GetCounts();
    EXPECT_GE(counts.events, static_cast<uint64_t>(kBurst + 1));
}

// A user whose programs' first flows use what was read ahead keeps a full share however many
// programs it starts; one whose programs make no flow is held to its share.
TEST(ExecWatchTest, AUsersShareLastsWhileItsProgramsUseWhatWasReadAhead) {
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root] the test's programs run as a user of their own";
    const ProcfsProcessTable table;
    Told told;
    std::vector<ExecWatch::Listener> listeners = ReadingAhead(table, told);
    auto watch = ExecWatch::Start(std::move(listeners), "/proc", kAnyAge);
    if (!watch)
        GTEST_SKIP() << "[needs root in the initial namespaces] the kernel's process events cannot be joined here";
    table.SetSettle([w = watch.get()] { w->Settle(); });
    table.SetUsed([w = watch.get()](uint32_t uid) { w->Used(uid); });
    const uid_t uid = static_cast<uid_t>(3500000 + ::getpid() % 100000);
    constexpr int kPrograms = 2 * ExecWatch::kPerUserBurst;
    const auto started = steady_clock::now();
    int prefetched = 0;
    for (int i = 0; i < kPrograms; ++i) {
        Program program({kSleep, "30"}, uid);
        if (!told.WaitPrefetched(program.Pid())) continue;
        ++prefetched;
        // Its first flow's read of its process.
        ProcessEntry entry;
        std::string path;
        boost::system::error_code pathError;
        ASSERT_FALSE(table.ReadProcessAndPath(program.Pid(), entry, path, pathError));
        EXPECT_EQ(entry.effectiveUid, uid);
    }
    const double seconds = std::chrono::duration<double>(steady_clock::now() - started).count();
    table.SetSettle(nullptr);
    table.SetUsed(nullptr);
    EXPECT_EQ(prefetched, kPrograms) << "in " << seconds << " s";
    EXPECT_EQ(watch->GetCounts().used, static_cast<uint64_t>(prefetched));
}

// A descriptor table opened ahead is where a new program's first socket is found (no table opened
// for it then), looked for first under the numbers the table left free when it was read: found there
// without a listing; under a number far above them, found by the listing.
TEST(OwnerReadAheadTest, ANewProgramsSocketIsFoundInTheTableOpenedAheadUnderTheNumbersLeftFreeOrByTheListing) {
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root] the test's program runs as a user of its own";
    if (::access(kBash, X_OK) != 0) GTEST_SKIP() << "no " << kBash << " here";
    struct Case {
        int number;  // the socket's descriptor number in the program
        uint64_t listed;
    };
    for (const Case c : {Case{3, 0}, Case{40, 1}}) {
        SCOPED_TRACE(c.number);
        boost::asio::io_context io;
        ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
        const uint16_t port = acceptor.local_endpoint().port();
        const SockDiagOwnerLookup kernel;
        const uid_t uid = static_cast<uid_t>(3400000 + ::getpid() % 100000);
        // A shell that connects when told, itself (its redirection opens the socket), and holds it.
        Program program({kBash, "-c",
                         "read line; exec " + std::to_string(c.number) + "<>/dev/tcp/127.0.0.1/" +
                             std::to_string(port) + "; read line"},
                        uid);
        ASSERT_TRUE(program.WaitExecutes(Resolved(kBash)));
        const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(proc, 0);
        kernel.Prefetch(program.Pid(), uid, proc);
        ::close(proc);
        program.Say("go\n");
        ip::tcp::socket peer(io);
        SocketPair pair;
        const boost::system::error_code accepted = AcceptConnection(acceptor, peer, pair);
        ASSERT_FALSE(accepted) << "the shell did not connect: " << accepted.message();
        uint32_t pid = 0;
        ASSERT_FALSE(kernel.FindOwner(pair, pid));
        EXPECT_EQ(pid, program.Pid());
        EXPECT_EQ(kernel.TablesAheadUsed(), 1u);
        EXPECT_EQ(kernel.TablesListed(), c.listed);
    }
}

// A new program's socket is found in its own table opened ahead however many processes of the
// same user started after it (a busy user's other programs come between a program's start and its
// first socket) and however many of that user's programs read ahead ended since: no other
// process's table opened, none listed, no walk of the machine. Of two programs of that user read
// ahead, the one that made the socket is named, the older or the newer.
TEST(OwnerReadAheadTest, ANewProgramsSocketIsFoundInItsTableOpenedAheadPastNewerProcessesOfItsUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root] the test's programs run as a user of their own";
    if (::access(kBash, X_OK) != 0 || ::access("/bin/sleep", X_OK) != 0) GTEST_SKIP() << "no bash or sleep here";
    for (const bool olderConnects : {true, false}) {
        SCOPED_TRACE(olderConnects ? "the older program connects" : "the newer program connects");
        boost::asio::io_context io;
        ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
        const uint16_t port = acceptor.local_endpoint().port();
        const SockDiagOwnerLookup kernel;
        const uid_t uid = static_cast<uid_t>(3500000 + ::getpid() % 100000);
        const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(proc, 0);
        const std::vector<std::string> shell = {
            kBash, "-c", "read line; exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "; read line"};
        Program older(shell, uid);
        ASSERT_TRUE(older.WaitExecutes(Resolved(kBash)));
        kernel.Prefetch(older.Pid(), uid, proc);
        kernel.TakeInProcessEvents();
        // More of that user's processes than the lookup looks at among the newest.
        std::vector<std::unique_ptr<Program>> others;
        for (std::size_t i = 0; i < SockDiagOwnerLookup::kNewestLooked + 4; ++i) {
            others.push_back(std::make_unique<Program>(std::vector<std::string>{"/bin/sleep", "30"}, uid));
            ASSERT_TRUE(others.back()->WaitExecutes(Resolved("/bin/sleep")));
        }
        // Programs of that user read ahead that ended before the socket was made (their tables show
        // nothing), between the two.
        for (int i = 0; i < 3; ++i) {
            Program ended({"/bin/sleep", "30"}, uid);
            ASSERT_TRUE(ended.WaitExecutes(Resolved("/bin/sleep")));
            kernel.Prefetch(ended.Pid(), uid, proc);
        }
        Program newer(shell, uid);
        ASSERT_TRUE(newer.WaitExecutes(Resolved(kBash)));
        kernel.Prefetch(newer.Pid(), uid, proc);
        // Newer still than both.
        Program newest({"/bin/sleep", "30"}, uid);
        ASSERT_TRUE(newest.WaitExecutes(Resolved("/bin/sleep")));
        ::close(proc);
        const Program& maker = olderConnects ? older : newer;
        maker.Say("go\n");
        ip::tcp::socket peer(io);
        SocketPair pair;
        const boost::system::error_code accepted = AcceptConnection(acceptor, peer, pair);
        ASSERT_FALSE(accepted) << "the shell did not connect: " << accepted.message();
        uint32_t pid = 0;
        ASSERT_FALSE(kernel.FindOwner(pair, pid));
        EXPECT_EQ(pid, maker.Pid());
        EXPECT_EQ(kernel.TablesAheadUsed(), 1u);
        EXPECT_EQ(kernel.ProcessesRead(), 1u) << "tables of other processes were opened";
        EXPECT_EQ(kernel.TablesListed(), 0u);
        EXPECT_EQ(kernel.MachineWalks(), 0u);
        // Asked again, it is found in the table now kept for its owner.
        uint32_t again = 0;
        ASSERT_FALSE(kernel.FindOwner(pair, again));
        EXPECT_EQ(again, maker.Pid());
        EXPECT_EQ(kernel.TablesListed(), 0u);
    }
}

}  // namespace
}  // namespace veyra::platform
