// Process records built from this machine's procfs and user database.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/times.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "linux/process/ProcfsProcessTable.h"
#include "linux/process/SharedPidfds.h"
#include "linux/users/PasswdUserDatabase.h"
#include "support/TestSupport.h"
#include "util/processinfo_us/ProcessInfo.h"

extern char** environ;

namespace veyra::util {
namespace {

// A /bin/cat child reading a pipe, started through a relative argv[0] with a misleading PWD in its
// environment and another working directory; it exits when Finish closes the pipe.
class CatChild {
public:
    explicit CatChild(const std::string& workingDirectory) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
        char arg0[] = "./cat";
        char* argv[] = {arg0, nullptr};
        std::string pwd = "PWD=" + workingDirectory;
        char* envp[] = {pwd.data(), nullptr};
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, "/bin/cat", &actions, nullptr, argv, envp);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
        if (rc != 0) throw std::runtime_error("spawn");
        m_pid = pid;
        m_writeEnd = fds[1];
    }
    ~CatChild() { Finish(); }
    void Finish() {
        if (m_pid <= 0) return;
        ::close(m_writeEnd);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    std::uint32_t Pid() const { return static_cast<std::uint32_t>(m_pid); }

private:
    pid_t m_pid = -1;
    int m_writeEnd = -1;
};

std::string NameOfUid(uid_t uid) {
    std::optional<platform::PasswdEntry> account;
    if (platform::PasswdUserDatabase().LookupUid(uid, account) || !account) return {};
    return account->name;
}

TEST(ProcessInfoLinuxTest, OwnProcessRecord) {
    ProcessInfoMap processes;
    UserInfoMap users;
    boost::system::error_code ec;
    const auto record = AddProcInfo_dsk(processes, static_cast<std::uint32_t>(::getpid()), 8080, users, ec);
    ASSERT_TRUE(record) << ec.message();
    EXPECT_FALSE(ec);
    EXPECT_EQ(record->GetPath(), std::filesystem::canonical("/proc/self/exe").string());
    EXPECT_EQ(record->GetPort(), 8080u);
    EXPECT_GT(record->GetStartTime(), 0u);
    EXPECT_EQ(record->GetUser()->GetName(), NameOfUid(::geteuid()));
    if (::geteuid() == 0) {
        EXPECT_FALSE(record->GetUser()->IsInteractive());  // root never is
    }
    EXPECT_EQ(AddProcInfo_dsk(processes, static_cast<std::uint32_t>(::getpid()), 1, users, ec), record);
}

TEST(ProcessInfoLinuxTest, PathComesFromTheKernelNotTheProcessEnvironment) {
    test::TempDir dir;
    std::filesystem::create_directory(dir.Path() / "bin");
    test::WriteFile(dir / "bin/cat", "#!/bin/sh\n");  // what PWD + argv[0] would point at
    CatChild child((dir.Path() / "bin").string());
    ProcessInfoMap processes;
    UserInfoMap users;
    boost::system::error_code ec;
    const auto record = AddProcInfo_dsk(processes, child.Pid(), 1, users, ec);
    ASSERT_TRUE(record) << ec.message();
    EXPECT_EQ(record->GetPath(), std::filesystem::canonical("/bin/cat").string());
}

TEST(ProcessInfoLinuxTest, PurgeRemovesAChildThatExited) {
    test::TempDir dir;
    CatChild child(dir.Path().string());
    ProcessInfoMap processes;
    UserInfoMap users;
    boost::system::error_code ec;
    ASSERT_TRUE(AddProcInfo_dsk(processes, 0, 0, users, ec));
    ASSERT_TRUE(AddProcInfo_dsk(processes, static_cast<std::uint32_t>(::getpid()), 1, users, ec));
    ASSERT_TRUE(AddProcInfo_dsk(processes, child.Pid(), 2, users, ec));

    std::set<std::uint32_t> removed;
    Cleanup_dsk(processes, removed);
    EXPECT_TRUE(removed.empty());

    std::set<std::uint32_t> running;
    ASSERT_FALSE(GetRunningProcessIds(running));
    EXPECT_TRUE(running.count(child.Pid()));
    EXPECT_TRUE(running.count(static_cast<std::uint32_t>(::getpid())));

    const std::uint32_t childPid = child.Pid();
    child.Finish();
    Cleanup_dsk(processes, removed);
    EXPECT_EQ(removed, (std::set<std::uint32_t>{childPid}));
    EXPECT_EQ(processes.m_pidMap.size(), 2u);  // pid 0 and this process stay
}

TEST(ProcessInfoLinuxTest, ProcfsFilesAreParsedFromTheirOwnLayout) {
    test::TempDir root;
    const auto makeProcess = [&](const std::string& pid, const std::string& stat, const std::string& status) {
        std::filesystem::create_directory(root.Path() / pid);
        if (!stat.empty()) test::WriteFile(root / (pid + "/stat"), stat);
        if (!status.empty()) test::WriteFile(root / (pid + "/status"), status);
    };
    // A command name holding spaces and parentheses; start time is field 22.
    makeProcess(
        "123",
        "123 (evil) S 1 (x) S 1 123 123 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 98765 1000 10 18446744073709551615\n",
        "Name:\tevil\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t1000\t1001\t1002\t1003\nGid:\t0\t0\t0\t0\n");
    makeProcess("7", "7 (k) S 2 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 42 0 0 0\n", "Uid:\t0\t0\t0\t0\n");
    makeProcess("8", "8 (gone) S 2 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 42 0 0 0\n", "");  // ended between reads
    makeProcess("self", "", "");
    std::filesystem::create_symlink("/usr/bin/true", root.Path() / "123/exe");

    platform::ProcfsProcessTable table(root.Path().string());
    platform::ProcessEntry entry;
    ASSERT_FALSE(table.ReadProcess(123, entry));
    EXPECT_EQ(entry.pid, 123u);
    EXPECT_EQ(entry.effectiveUid, 1001u);
    EXPECT_EQ(entry.startTime, 98765u);
    EXPECT_EQ(table.ReadProcess(8, entry), boost::system::error_code(ESRCH, boost::system::system_category()));
    EXPECT_EQ(table.ReadProcess(9, entry), boost::system::error_code(ESRCH, boost::system::system_category()));

    std::vector<platform::ProcessEntry> entries;
    ASSERT_FALSE(table.ListProcesses(entries));
    ASSERT_EQ(entries.size(), 2u);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    EXPECT_EQ(entries[0].pid, 7u);
    EXPECT_EQ(entries[0].startTime, 42u);
    EXPECT_EQ(entries[1].pid, 123u);

    std::string path;
    ASSERT_FALSE(table.ReadExecutablePath(123, path));
    EXPECT_EQ(path, "/usr/bin/true");
    // The details and the link read together, through the one directory; a process without a
    // link (a kernel thread's) is read all the same, its path error told apart.
    path.clear();
    boost::system::error_code pathError;
    ASSERT_FALSE(table.ReadProcessAndPath(123, entry, path, pathError));
    EXPECT_FALSE(pathError);
    EXPECT_EQ(path, "/usr/bin/true");
    EXPECT_EQ(entry.startTime, 98765u);
    path = "unchanged";
    ASSERT_FALSE(table.ReadProcessAndPath(7, entry, path, pathError));
    EXPECT_EQ(pathError, boost::system::error_code(ENOENT, boost::system::system_category()));
    EXPECT_EQ(path, "unchanged");
    EXPECT_EQ(entry.startTime, 42u);
    EXPECT_EQ(table.ReadProcessAndPath(8, entry, path, pathError),
              boost::system::error_code(ESRCH, boost::system::system_category()));

    makeProcess("124", "124 no parenthesis\n", "Uid:\t0\t0\t0\t0\n");
    EXPECT_EQ(table.ReadProcess(124, entry), boost::system::error_code(EPROTO, boost::system::system_category()));
    makeProcess("125", "125 (short) S 1 2 3\n", "Uid:\t0\t0\t0\t0\n");
    EXPECT_EQ(table.ReadProcess(125, entry), boost::system::error_code(EPROTO, boost::system::system_category()));
}

TEST(ProcessInfoLinuxTest, OnlyAMissingPidEndsARecord) {
    test::TempDir root;
    const auto makeProcess = [&](const std::string& pid, std::uint64_t start) {
        std::filesystem::create_directory(root.Path() / pid);
        test::WriteFile(root / (pid + "/stat"),
                        pid + " (p) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(start) + " 0 0 0\n");
        test::WriteFile(root / (pid + "/status"), "Uid:\t0\t0\t0\t0\n");
    };
    for (const char* pid : {"31", "32", "33", "34"}) makeProcess(pid, 500);
    const auto table = std::make_shared<platform::ProcfsProcessTable>(root.Path().string());
    platform::SetProcessTable(table);
    struct Restore {
        ~Restore() { platform::SetProcessTable(nullptr); }
    } restore;
    ProcessInfoMap processes;
    UserInfoMap users;
    boost::system::error_code ec;
    for (std::uint32_t pid : {31u, 32u, 33u, 34u}) ASSERT_TRUE(AddProcInfo_dsk(processes, pid, 1, users, ec)) << pid;

    test::WriteFile(root / "31/stat", "31 no command name\n");  // cannot be parsed
    std::filesystem::remove(root.Path() / "32/status");
    std::filesystem::create_directory(root.Path() / "32/status");  // cannot be read (EISDIR, also for root)
    std::filesystem::remove_all(root.Path() / "33");               // ended

    std::vector<platform::ProcessEntry> entries;
    ASSERT_FALSE(table->ListProcesses(entries));
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].pid, 31u);
    EXPECT_FALSE(entries[0].detailsKnown);
    EXPECT_EQ(entries[1].pid, 32u);
    EXPECT_FALSE(entries[1].detailsKnown);
    EXPECT_EQ(entries[2].pid, 34u);
    EXPECT_TRUE(entries[2].detailsKnown);

    std::set<std::uint32_t> removed;
    Cleanup_dsk(processes, removed);
    EXPECT_EQ(removed, (std::set<std::uint32_t>{33}));
    EXPECT_EQ(processes.m_pidMap.size(), 3u);

    std::filesystem::remove_all(root.Path() / "31");
    removed.clear();
    Cleanup_dsk(processes, removed);
    EXPECT_EQ(removed, (std::set<std::uint32_t>{31}));
}

// A child that waits for its pipe to close, made with clone3 so that it can be given the pid it
// asks for (the pid of a process that ended); -1 with errno when that is refused.
struct PipeChild {
    pid_t pid = -1;
    int writeEnd = -1;
    void Finish() {
        if (pid <= 0) return;
        ::close(writeEnd);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};
PipeChild StartPipeChild(pid_t wanted) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    clone_args args{};
    args.exit_signal = SIGCHLD;
    pid_t tid = wanted;
    if (wanted > 0) {
        args.set_tid = reinterpret_cast<std::uintptr_t>(&tid);
        args.set_tid_size = 1;
    }
    const long pid = ::syscall(SYS_clone3, &args, sizeof args);
    if (pid == 0) {
        // The child: only system calls until it ends.
        ::close(fds[1]);
        char byte;
        while (::read(fds[0], &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(fds[0]);
    PipeChild child;
    if (pid < 0) {
        const int error = errno;
        ::close(fds[1]);
        errno = error;
        return child;
    }
    child.pid = static_cast<pid_t>(pid);
    child.writeEnd = fds[1];
    return child;
}

// The kernel's clock ticks, the unit of a process's start time.
clock_t Ticks() {
    tms unused{};
    return ::times(&unused);
}

// The start times the table keeps are answered without reading the process again, and never
// outlive the process: the pid of one that ended, given to a new process, gets the new one's.
TEST(ProcessInfoLinuxTest, KeptStartTimesFollowThePidToTheNextProcess) {
    platform::ProcfsProcessTable table;
    PipeChild first = StartPipeChild(0);
    ASSERT_GT(first.pid, 0) << std::strerror(errno);
    const auto pid = static_cast<std::uint32_t>(first.pid);
    platform::ProcessEntry entry;
    ASSERT_FALSE(table.ReadProcess(pid, entry));
    std::uint64_t kept = 0;
    ASSERT_FALSE(table.ReadStartTime(pid, kept));
    EXPECT_EQ(kept, entry.startTime);
    const std::uint64_t reads = table.StartTimesRead();
    for (int i = 0; i < 3; ++i) {
        std::uint64_t again = 0;
        ASSERT_FALSE(table.ReadStartTime(pid, again));
        EXPECT_EQ(again, entry.startTime);
    }
    EXPECT_EQ(table.StartTimesRead(), reads);

    // The next process must start in a later tick than the first, or both start times are equal.
    const clock_t started = Ticks();
    while (Ticks() < started + 2) ::usleep(1000);
    first.Finish();
    PipeChild second = StartPipeChild(static_cast<pid_t>(pid));
    if (second.pid < 0 && errno == EPERM)
        GTEST_SKIP() << "[needs root] (CAP_SYS_ADMIN) to choose the pid of a new process";
    ASSERT_EQ(second.pid, static_cast<pid_t>(pid)) << std::strerror(errno);
    // The same pid, asked before the table learns the first process ended.
    ASSERT_FALSE(table.ReadProcess(pid, entry));
    std::uint64_t reused = 0;
    ASSERT_FALSE(table.ReadStartTime(pid, reused));
    EXPECT_EQ(reused, entry.startTime);
    EXPECT_NE(reused, kept);
    second.Finish();
}

// A process another holder keeps a pidfd of (the owner lookup, which found a new program's socket)
// is read with that pidfd, no second one opened; once it ended, its pid is never answered with it:
// the process that has the pid next gets a pidfd, and a start time, of its own.
TEST(ProcessInfoLinuxTest, APidfdKeptElsewhereIsSharedOnlyWhileItsProcessRuns) {
    platform::ProcfsProcessTable table;
    PipeChild first = StartPipeChild(0);
    ASSERT_GT(first.pid, 0) << std::strerror(errno);
    const auto pid = static_cast<std::uint32_t>(first.pid);
    const auto held = platform::SharedPidfd(pid);
    ASSERT_TRUE(held) << std::strerror(errno);
    EXPECT_EQ(platform::SharedPidfd(pid), held);
    const std::uint64_t opened = platform::SharedPidfdsOpened();
    platform::ProcessEntry entry;
    ASSERT_FALSE(table.ReadProcess(pid, entry));
    EXPECT_EQ(platform::SharedPidfdsOpened(), opened);
    const std::uint64_t firstStart = entry.startTime;

    const clock_t started = Ticks();
    while (Ticks() < started + 2) ::usleep(1000);
    first.Finish();
    EXPECT_TRUE(platform::PidfdExited(*held));
    // Ended and reaped: no pidfd of it is given for the pid, though one is still held.
    EXPECT_FALSE(platform::SharedPidfd(pid));
    PipeChild second = StartPipeChild(static_cast<pid_t>(pid));
    if (second.pid < 0 && errno == EPERM)
        GTEST_SKIP() << "[needs root] (CAP_SYS_ADMIN) to choose the pid of a new process";
    ASSERT_EQ(second.pid, static_cast<pid_t>(pid)) << std::strerror(errno);
    const auto next = platform::SharedPidfd(pid);
    ASSERT_TRUE(next);
    EXPECT_NE(next, held);
    EXPECT_FALSE(platform::PidfdExited(*next));
    ASSERT_FALSE(table.ReadProcess(pid, entry));
    EXPECT_NE(entry.startTime, firstStart);
    std::uint64_t startTime = 0;
    ASSERT_FALSE(table.ReadStartTime(pid, startTime));
    EXPECT_EQ(startTime, entry.startTime);
    second.Finish();
}

// A process read once (a new program's record) answers its start time for the decisions that
// follow without being read again; a process's start time is never taken from a listing.
TEST(ProcessInfoLinuxTest, AProcessReadOnceAnswersItsStartTimeFromWhatWasKept) {
    platform::ProcfsProcessTable table;
    PipeChild child = StartPipeChild(0);
    ASSERT_GT(child.pid, 0) << std::strerror(errno);
    const auto pid = static_cast<std::uint32_t>(child.pid);
    platform::ProcessEntry entry;
    ASSERT_FALSE(table.ReadProcess(pid, entry));
    const std::uint64_t reads = table.StartTimesRead();
    std::uint64_t startTime = 0;
    ASSERT_FALSE(table.ReadStartTime(pid, startTime));
    EXPECT_EQ(startTime, entry.startTime);
    EXPECT_EQ(table.StartTimesRead(), reads);
    std::vector<platform::ProcessEntry> listed;
    ASSERT_FALSE(table.ListProcesses(listed));
    EXPECT_EQ(table.StartTimesRead(), reads);
    child.Finish();
    EXPECT_EQ(table.ReadStartTime(pid, startTime), boost::system::error_code(ESRCH, boost::system::system_category()));
}

// A process whose start time was kept and which ended before the pid is asked again.
TEST(ProcessInfoLinuxTest, KeptStartTimeOfAProcessThatEndedIsNotAnswered) {
    platform::ProcfsProcessTable table;
    PipeChild child = StartPipeChild(0);
    ASSERT_GT(child.pid, 0) << std::strerror(errno);
    const auto pid = static_cast<std::uint32_t>(child.pid);
    std::uint64_t startTime = 0;
    ASSERT_FALSE(table.ReadStartTime(pid, startTime));
    EXPECT_GT(startTime, 0u);
    child.Finish();
    EXPECT_EQ(table.ReadStartTime(pid, startTime), boost::system::error_code(ESRCH, boost::system::system_category()));
    // Tables over another procfs tree (as tests make) keep nothing: their pids are not the system's.
    test::TempDir root;
    std::filesystem::create_directory(root.Path() / "77");
    test::WriteFile(root / "77/stat", "77 (p) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 900 0 0 0\n");
    test::WriteFile(root / "77/status", "Uid:\t0\t0\t0\t0\n");
    platform::ProcfsProcessTable other(root.Path().string());
    ASSERT_FALSE(other.ReadStartTime(77, startTime));
    EXPECT_EQ(startTime, 900u);
    test::WriteFile(root / "77/stat", "77 (p) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 901 0 0 0\n");
    ASSERT_FALSE(other.ReadStartTime(77, startTime));
    EXPECT_EQ(startTime, 901u);
}

// A full table of kept start times makes room for a new process's by letting the processes that
// ended go (a script's programs, each asked once), however many there are, and keeps every one
// that still runs; where none ended, the least recently asked one goes, and only that one.
TEST(ProcessInfoLinuxTest, AFullTableOfKeptStartTimesLetsTheEndedGoFirst) {
    constexpr std::size_t kKept = platform::ProcfsProcessTable::kKeptStartTimes;
    platform::ProcfsProcessTable table;
    std::vector<PipeChild> children;
    // Ended by a signal: each child holds the pipes of those started before it, so that none sees
    // its own pipe close.
    const auto end = [](PipeChild& child) {
        if (child.pid <= 0) return;
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, nullptr, 0);
        ::close(child.writeEnd);
        child.pid = -1;
    };
    struct Finisher {
        std::vector<PipeChild>& children;
        std::function<void(PipeChild&)> end;
        ~Finisher() {
            for (auto& child : children) end(child);
        }
    } finisher{children, end};
    const auto start = [&] {
        children.push_back(StartPipeChild(0));
        if (children.back().pid <= 0) throw std::runtime_error(std::strerror(errno));
        std::uint64_t startTime = 0;
        if (table.ReadStartTime(static_cast<std::uint32_t>(children.back().pid), startTime))
            throw std::runtime_error("start time not read");
        return static_cast<std::uint32_t>(children.back().pid);
    };
    // Answered from what was kept: no read of the process's files.
    const auto kept = [&](std::uint32_t pid) {
        const std::uint64_t reads = table.StartTimesRead();
        std::uint64_t startTime = 0;
        return !table.ReadStartTime(pid, startTime) && table.StartTimesRead() == reads;
    };
    std::vector<std::uint32_t> pids;
    for (std::size_t i = 0; i < kKept; ++i) pids.push_back(start());
    std::vector<std::uint32_t> running, ended;
    for (std::size_t i = 0; i < kKept; ++i) {
        if (i % 2 == 0) {
            end(children[i]);
            ended.push_back(pids[i]);
        } else {
            running.push_back(pids[i]);
        }
    }
    const std::uint32_t newcomer = start();
    EXPECT_TRUE(kept(newcomer));
    for (const std::uint32_t pid : running) EXPECT_TRUE(kept(pid)) << pid;
    // Full again with processes that all run: the one asked longest ago goes alone.
    std::vector<std::uint32_t> more;
    while (running.size() + more.size() + 1 < kKept) more.push_back(start());
    for (const std::uint32_t pid : running) ASSERT_TRUE(kept(pid));
    for (const std::uint32_t pid : more) ASSERT_TRUE(kept(pid));
    // The newcomer was asked longest ago now.
    const std::uint32_t last = start();
    EXPECT_TRUE(kept(last));
    for (const std::uint32_t pid : running) EXPECT_TRUE(kept(pid)) << pid;
    for (const std::uint32_t pid : more) EXPECT_TRUE(kept(pid)) << pid;
    EXPECT_FALSE(kept(newcomer));
}

// A child that takes the given user ids (and says whether it may be dumped), tells it is ready,
// and waits for its pipe to close.
struct CredentialChild {
    uid_t real = 0, effective = 0, saved = 0;
    bool dumpable = true;
};
PipeChild StartCredentialChild(const CredentialChild& wanted) {
    int wait[2], ready[2];
    if (::pipe2(wait, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(wait[1]);
        ::close(ready[0]);
        if (::setresuid(wanted.real, wanted.effective, wanted.saved) != 0) ::_exit(1);
        if (!wanted.dumpable && ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) ::_exit(1);
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        char got;
        while (::read(wait[0], &got, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(wait[0]);
    ::close(ready[1]);
    PipeChild child;
    char byte = 0;
    if (pid < 0 || ::read(ready[0], &byte, 1) != 1) {
        ::close(ready[0]);
        ::close(wait[1]);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        return child;
    }
    ::close(ready[0]);
    child.pid = pid;
    child.writeEnd = wait[1];
    return child;
}

// A process's effective uid comes from its directory's owner, without its status file: for every
// kind of process (root's, another user's, one that changed its effective user, one that may not
// be dumped, whose other files show as root's), the uid, and the record's user and path, are the
// process's own. (A procfs tree of a test's own is read from its status files: see above.)
TEST(ProcessInfoLinuxTest, TheEffectiveUidIsTheProcesssOwnWithOrWithoutItsStatus) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start children of other users";
    constexpr uid_t kNobody = 65534;
    const struct {
        const char* name;
        CredentialChild child;
    } cases[] = {
        {"another user's process", {kNobody, kNobody, kNobody, true}},
        {"root's process", {0, 0, 0, true}},
        {"a process that changed its effective user", {0, kNobody, 0, true}},
        {"another user's process that may not be dumped", {kNobody, kNobody, kNobody, false}},
        {"a process whose effective user is root, its real user another", {kNobody, 0, 0, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipeChild child = StartCredentialChild(c.child);
        ASSERT_GT(child.pid, 0) << std::strerror(errno);
        const auto pid = static_cast<std::uint32_t>(child.pid);
        platform::ProcfsProcessTable table;
        platform::ProcessEntry entry;
        ASSERT_FALSE(table.ReadProcess(pid, entry));
        EXPECT_EQ(entry.effectiveUid, c.child.effective);
        EXPECT_GT(entry.startTime, 0u);
        EXPECT_EQ(table.StatusesRead(), 0u);
        // The record made from the process table of the machine.
        ProcessInfoMap processes;
        UserInfoMap users;
        boost::system::error_code ec;
        const auto record = AddProcInfo_dsk(processes, pid, 1, users, ec);
        ASSERT_TRUE(record) << ec.message();
        EXPECT_EQ(record->GetUser()->GetName(), NameOfUid(c.child.effective));
        EXPECT_EQ(record->GetPath(), std::filesystem::canonical("/proc/self/exe").string());
        EXPECT_EQ(record->GetStartTime(), entry.startTime);
        child.Finish();
    }
}

// A process that ends while it is read (its directory, once the process is reaped, shows root as
// its owner) is reported gone, never as root's: a new program's record must not be charged to root
// because it ended as it was read. Each round reads another user's child over and over while it
// ends and is reaped.
TEST(ProcessInfoLinuxTest, AProcessThatEndsWhileItIsReadIsNeverTakenForRoots) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start children of other users";
    constexpr uid_t kNobody = 65534;
    int misread = 0;
    int ended = 0;
    std::uint32_t misreadUid = 0;
    for (int round = 0; round < 200 && misread == 0; ++round) {
        PipeChild child = StartCredentialChild({kNobody, kNobody, kNobody, true});
        ASSERT_GT(child.pid, 0) << std::strerror(errno);
        const auto pid = static_cast<std::uint32_t>(child.pid);
        platform::ProcfsProcessTable table;
        platform::ProcessEntry first;
        ASSERT_FALSE(table.ReadProcess(pid, first));
        ASSERT_EQ(first.effectiveUid, kNobody);
        std::atomic<bool> reading{false};
        std::thread reader([&] {
            platform::ProcessEntry entry;
            for (;;) {
                const auto error = table.ReadProcess(pid, entry);
                reading = true;
                // (A pid given to another process meanwhile would have another start time.)
                if (error || entry.startTime != first.startTime) break;
                if (entry.effectiveUid != kNobody) {
                    ++misread;
                    misreadUid = entry.effectiveUid;
                    break;
                }
            }
            ++ended;
        });
        while (!reading) std::this_thread::yield();
        child.Finish();
        reader.join();
    }
    EXPECT_EQ(misread, 0) << "read as uid " << misreadUid << " in round " << ended;
}

}  // namespace
}  // namespace veyra::util
