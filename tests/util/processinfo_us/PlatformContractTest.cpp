// The same expectations of the process table and the user database, run against the Linux
// implementations (on this machine) and against the fakes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include "fake/process/FakeProcessTable.h"
#include "fake/users/FakeUserDatabase.h"
#include "linux/process/ProcfsProcessTable.h"
#include "linux/users/PasswdUserDatabase.h"

// POSIX leaves it to the program to declare this variable; SpawnCat passes it on as the child's
// environment.
extern char** environ;

namespace veyra::platform {
namespace {

// Error codes compare by value and category, so both tables must report exactly this one for a pid
// that is gone.
const boost::system::error_code kNoSuchProcess(ESRCH, boost::system::system_category());

// A live process for a contract case; End() makes it go away.
struct LiveProcess {
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;
    std::string path;
    // Must return only once the process is gone, as the contract queries the table right after the
    // call. It is called once: for a real child it closes a descriptor whose number may be reused
    // later.
    std::function<void()> end;
};

struct ProcessTableSetup {
    // Ends up in the name of the gtest case, where only letters, digits and underscores are
    // allowed and each name must be unique.
    const char* name;
    // Fills in the process it is handed and returns a table that shows this process, so the test
    // can compare the two.
    std::function<std::shared_ptr<ProcessTable>(LiveProcess&)> make;
};

// A child running /bin/cat on a pipe: it exits when the pipe's write end is closed.
LiveProcess SpawnCat() {
    int fds[2];
    // Close-on-exec keeps the write end out of cat. If cat held a copy itself, closing ours would
    // not give it end of file, and the wait in end would block for good.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on descriptor 0 does not inherit close-on-exec, so cat keeps its standard
    // input.
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    char arg0[] = "cat";
    char* argv[] = {arg0, nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, "/bin/cat", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0) throw std::runtime_error("spawn");
    LiveProcess process;
    process.pid = static_cast<std::uint32_t>(pid);
    // The child runs under the test's own effective uid, whichever user that is.
    process.uid = ::geteuid();
    // The kernel reports the resolved path. Where /bin is a link to /usr/bin, "/bin/cat" itself
    // would not match.
    process.path = std::filesystem::canonical("/bin/cat").string();
    const int writeEnd = fds[1];
    // Captured by value, as the locals are gone when this runs. Closing the pipe makes cat exit,
    // and waitpid reaps it; until then a zombie would still have its directory in procfs.
    process.end = [pid, writeEnd] {
        ::close(writeEnd);
        int status = 0;
        ::waitpid(pid, &status, 0);
    };
    return process;
}

class ProcessTableContract : public ::testing::TestWithParam<ProcessTableSetup> {};

TEST_P(ProcessTableContract, LiveProcessIsListedReadAndGoneAfterItEnds) {
    LiveProcess process;
    const auto table = GetParam().make(process);

    ProcessEntry entry;
    // An error code converts to true when it holds an error, so ASSERT_FALSE asks for success.
    ASSERT_FALSE(table->ReadProcess(process.pid, entry));
    EXPECT_EQ(entry.pid, process.pid);
    EXPECT_EQ(entry.effectiveUid, process.uid);
    EXPECT_GT(entry.startTime, 0u);

    std::vector<ProcessEntry> entries;
    ASSERT_FALSE(table->ListProcesses(entries));
    const auto it =
        std::find_if(entries.begin(), entries.end(), [&](const ProcessEntry& e) { return e.pid == process.pid; });
    // Has to stop the test here, since the next lines dereference the iterator.
    ASSERT_NE(it, entries.end());
    // A pid can be reused, and the start time tells its holders apart, so the listing and the
    // single read must agree on it.
    EXPECT_EQ(it->startTime, entry.startTime);
    EXPECT_EQ(it->effectiveUid, entry.effectiveUid);

    std::string path = "unchanged";
    ASSERT_FALSE(table->ReadExecutablePath(process.pid, path));
    EXPECT_EQ(path, process.path);
    // Both at once: the same details and path.
    ProcessEntry both;
    std::string bothPath;
    // Kept apart from the returned error, because the details may be readable where the path is
    // not, as for a kernel thread.
    boost::system::error_code pathError;
    ASSERT_FALSE(table->ReadProcessAndPath(process.pid, both, bothPath, pathError));
    EXPECT_FALSE(pathError);
    EXPECT_EQ(bothPath, process.path);
    EXPECT_EQ(both.startTime, entry.startTime);
    EXPECT_EQ(both.effectiveUid, entry.effectiveUid);

    process.end();
    // After the end no call may answer from what it read earlier, although this table has just
    // served the same pid.
    EXPECT_EQ(table->ReadProcessAndPath(process.pid, both, bothPath, pathError), kNoSuchProcess);
    EXPECT_EQ(table->ReadProcess(process.pid, entry), kNoSuchProcess);
    // Emptied first, so an entry from the earlier listing cannot be mistaken for a new one.
    entries.clear();
    ASSERT_FALSE(table->ListProcesses(entries));
    EXPECT_TRUE(
        std::none_of(entries.begin(), entries.end(), [&](const ProcessEntry& e) { return e.pid == process.pid; }));
    path = "unchanged";
    // The contract asks for some error here without fixing which, but the caller's path must stay
    // as it was.
    EXPECT_TRUE(table->ReadExecutablePath(process.pid, path));
    EXPECT_EQ(path, "unchanged");
}

INSTANTIATE_TEST_SUITE_P(Tables, ProcessTableContract,
                         ::testing::Values(ProcessTableSetup{"procfs",
                                                             [](LiveProcess& process) {
                                                                 // Runs when the test calls make, not when the suite
                                                                 // is registered, so no child is started for a test
                                                                 // that is filtered out.
                                                                 process = SpawnCat();
                                                                 return std::make_shared<ProcfsProcessTable>();
                                                             }},
                                           ProcessTableSetup{"fake",
                                                             [](LiveProcess& process) {
                                                                 auto table = std::make_shared<FakeProcessTable>();
                                                                 process.pid = 4321;
                                                                 process.uid = 1000;
                                                                 process.path = "/usr/bin/cat";
                                                                 table->AddProcess(4321, 1000, 555, "/usr/bin/cat");
                                                                 // A second process, so that finding the right one
                                                                 // depends on the pid.
                                                                 table->AddProcess(1, 0, 1, "/sbin/init");
                                                                 // Holds a shared pointer to the table, which keeps
                                                                 // it alive as long as this function exists.
                                                                 process.end = [table] { table->RemoveProcess(4321); };
                                                                 return table;
                                                             }}),
                         [](const auto& info) { return std::string(info.param.name); });

struct UserDatabaseSetup {
    const char* name;
    std::function<std::shared_ptr<UserDatabase>()> make;
};

class UserDatabaseContract : public ::testing::TestWithParam<UserDatabaseSetup> {};

TEST_P(UserDatabaseContract, RootIsFoundByIdAndNameAndUnknownNamesAreAbsent) {
    const auto database = GetParam().make();
    // A lookup has three outcomes: an error code when it fails, an empty optional when there is no
    // such account, and a filled one when there is.
    std::optional<PasswdEntry> account;
    ASSERT_FALSE(database->LookupUid(0, account));
    ASSERT_TRUE(account);
    EXPECT_EQ(account->name, "root");
    EXPECT_EQ(account->uid, 0u);
    // Only checked for being set, as root's shell differs from machine to machine.
    EXPECT_FALSE(account->shell.empty());

    // Cleared so that the lookup by name cannot pass on the answer left by the lookup by id.
    account.reset();
    ASSERT_FALSE(database->LookupName("root", account));
    ASSERT_TRUE(account);
    EXPECT_EQ(account->uid, 0u);

    for (const char* name : {"no-such-user-veyra", ""}) {
        // Filled beforehand: a lookup that finds nothing must empty it, or the caller would take
        // an old account for the answer.
        account = PasswdEntry{};
        EXPECT_FALSE(database->LookupName(name, account)) << name;
        EXPECT_FALSE(account) << name;
    }
    account = PasswdEntry{};
    EXPECT_FALSE(database->LookupUid(3999999999u, account));
    EXPECT_FALSE(account);
}

// Accounts found by id are answered again from memory for a while: each id keeps its own account
// (lookups of several ids interleaved, again and again, give what the system gives for each), and
// an id without an account is never answered with another's.
TEST(PasswdUserDatabase, RememberedAccountsAreEachIdsOwn) {
    const PasswdUserDatabase remembering;
    // With a duration of zero this one serves as the reference that the remembering database is
    // compared with.
    const PasswdUserDatabase asking(std::chrono::milliseconds(0));
    // Ids with and without an account alternate, so an answer kept for the wrong id would show.
    // Whether 65534 and 1 exist depends on the machine, which is why the two databases are
    // compared with each other and not with fixed names.
    std::vector<std::uint32_t> ids = {0, 3999999999u, 65534, 1, 3999999998u};
    // The first round fills the memory; the later two can be answered from it.
    for (int round = 0; round < 3; ++round)
        for (const std::uint32_t uid : ids) {
            std::optional<PasswdEntry> remembered, asked;
            ASSERT_FALSE(remembering.LookupUid(uid, remembered)) << uid;
            ASSERT_FALSE(asking.LookupUid(uid, asked)) << uid;
            // Both must agree before either is dereferenced below.
            ASSERT_EQ(remembered.has_value(), asked.has_value()) << uid;
            if (!asked) continue;
            EXPECT_EQ(remembered->uid, uid);
            EXPECT_EQ(remembered->name, asked->name) << uid;
            EXPECT_EQ(remembered->shell, asked->shell) << uid;
        }
}

INSTANTIATE_TEST_SUITE_P(Databases, UserDatabaseContract,
                         ::testing::Values(UserDatabaseSetup{"passwd",
                                                             [] { return std::make_shared<PasswdUserDatabase>(); }},
                                           UserDatabaseSetup{"fake",
                                                             [] {
                                                                 auto database = std::make_shared<FakeUserDatabase>();
                                                                 // The contract looks up root by id and by name, so
                                                                 // the fake needs that account; the second one makes
                                                                 // the lookup choose.
                                                                 database->AddAccount("root", 0, "/bin/bash");
                                                                 database->AddAccount("alice", 1000, "/bin/bash");
                                                                 return database;
                                                             }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veyra::platform
