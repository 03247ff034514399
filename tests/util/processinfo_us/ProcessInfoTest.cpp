/*
 * Runs the process and user record caches against an in-memory process table, user database and
 * log. A test seeds the fakes, adds records through the fixture, then checks the returned
 * pointers, the two maps, the recorded lookups and the trace lines. The lookup lists matter as
 * much as the results, since they show when a cached record spared a read. The later tests cover a
 * pid that changes hands, the purge of ended processes, failed listings and adds from several
 * threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fake/process/FakeProcessTable.h"
#include "fake/syslog/RecordingSystemLog.h"
#include "fake/users/FakeUserDatabase.h"
#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/processinfo_us/ProcessInfo.h"

namespace veyra::util {
namespace {

using Lines = std::vector<std::string>;

// GoogleTest builds a new fixture object for each test, so both maps, both fakes and the log start
// empty apart from the accounts that SetUp adds.
class ProcessInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_users->AddAccount("root", 0, "/bin/bash");
        m_users->AddAccount("alice", 1000, "/bin/bash");
        m_users->AddAccount("bob", 1001, "/usr/bin/zsh");
        m_users->AddAccount("daemon", 1, "/usr/sbin/nologin");
        m_users->AddAccount("tinyproxy", 102, "/bin/false");
        platform::SetProcessTable(m_table);
        platform::SetUserDatabase(m_users);
        // The sink is a plain pointer to a fixture member, so TearDown must clear it before the
        // fixture is destroyed, or later trace output would go to a dead object.
        logging::SetTraceSink(&m_log);
        logging::TraceEnabled() = true;
    }
    // The sink, the trace flag and the two platform hooks are set outside the fixture object and
    // would otherwise carry over into the next test.
    void TearDown() override {
        logging::TraceEnabled() = false;
        logging::SetTraceSink(nullptr);
        platform::SetProcessTable(nullptr);
        platform::SetUserDatabase(nullptr);
    }
    // Passes the same two maps on every call, so successive adds in one test see each other's
    // process and user records. The error code belongs to the caller and is often reused between
    // calls.
    std::shared_ptr<ProcessInfoBase_dsk> Add(std::uint32_t pid, std::uint16_t port, boost::system::error_code& ec) {
        return AddProcInfo_dsk(m_processes, pid, port, m_users_map, ec);
    }

    std::shared_ptr<platform::FakeProcessTable> m_table = std::make_shared<platform::FakeProcessTable>();
    std::shared_ptr<platform::FakeUserDatabase> m_users = std::make_shared<platform::FakeUserDatabase>();
    platform::RecordingSystemLog m_log;
    ProcessInfoMap m_processes;
    UserInfoMap m_users_map;
};

TEST_F(ProcessInfoTest, PidZeroGivesTheDefaultRecordOnce) {
    // Starts out holding an error, so the check that it is clear afterwards proves that a
    // successful add resets it instead of leaving it alone.
    boost::system::error_code ec = MakeErrorCode(eTimeout);
    const auto first = Add(0, 443, ec);
    ASSERT_TRUE(first);
    EXPECT_FALSE(ec);
    EXPECT_EQ(first->GetPid(), 0u);
    EXPECT_EQ(first->GetPath(), "");
    // Port 443 was passed in, yet the default record reports 0: the port argument has no effect
    // for pid 0.
    EXPECT_EQ(first->GetPort(), 0u);
    EXPECT_EQ(first->GetUser()->GetName(), "non-interactive-user");
    EXPECT_EQ(first->GetUser()->GetId(), 0u);
    EXPECT_FALSE(first->GetUser()->IsInteractive());
    EXPECT_EQ(Add(0, 80, ec), first);
    EXPECT_TRUE(m_table->Requests().empty());    // the kernel's pid needs no table read
    EXPECT_TRUE(m_users_map.m_userMap.empty());  // the default user is not a map entry
    EXPECT_EQ(m_log.LinesContaining("Creating default process info").size(), 1u);
    // The two spaces are intended: the path printed between "Process " and " found" is empty for
    // this record. One line is expected because only the second add meets an existing record.
    EXPECT_EQ(m_log.LinesContaining("Process  found for PID: 0").size(), 1u);
}

TEST_F(ProcessInfoTest, RecordHoldsPathFirstPortAndOwner) {
    m_table->AddProcess(4242, 1000, 77, "/usr/bin/curl");
    boost::system::error_code ec;
    const auto record = Add(4242, 51000, ec);
    ASSERT_TRUE(record);
    EXPECT_FALSE(ec);
    EXPECT_EQ(record->GetPid(), 4242u);
    EXPECT_EQ(record->GetPath(), "/usr/bin/curl");
    EXPECT_EQ(record->GetPort(), 51000u);
    EXPECT_EQ(record->GetStartTime(), 77u);
    EXPECT_EQ(record->GetUser()->GetName(), "alice");
    EXPECT_EQ(record->GetUser()->GetOSUserName(), "alice");
    EXPECT_EQ(record->GetUser()->GetDomain(), "");
    EXPECT_TRUE(record->GetUser()->IsInteractive());
    EXPECT_EQ(FindUserInfo(m_users_map, "alice", ec), record->GetUser());

    const auto again = Add(4242, 52000, ec);
    EXPECT_EQ(again, record);
    EXPECT_EQ(again->GetPort(), 51000u);
    // The first add reads the entry and then resolves the path. The second reads the entry once
    // more, which gives it the chance to notice a reused pid, but does not resolve the path again.
    EXPECT_EQ(m_table->Requests(), (Lines{"read 4242", "exe 4242", "read 4242"}));
    // The owner is resolved by uid, then looked up by name to decide interactivity. The list spans
    // both adds and the FindUserInfo call, so neither later step went back to the database.
    EXPECT_EQ(m_users->Requests(), (Lines{"getpwuid 1000", "getpwnam alice"}));
    EXPECT_EQ(m_log.LinesContaining("Creating process info for pid:4242, port:51000").size(), 1u);
    EXPECT_EQ(m_log.LinesContaining("Added user: alice").size(), 1u);
    EXPECT_EQ(m_log.LinesContaining("Process /usr/bin/curl entry created for PID: 4242 user: alice").size(), 1u);
    EXPECT_EQ(m_log.LinesContaining("Process /usr/bin/curl found for PID: 4242").size(), 1u);

    std::string path = "unchanged";
    GetProcPath(m_processes, 4242, path);
    EXPECT_EQ(path, "/usr/bin/curl");
    EXPECT_EQ(FindProcInfo(m_processes, 4242, ec), record);
    EXPECT_FALSE(ec);
}

TEST_F(ProcessInfoTest, SecondProcessOfAUserSharesTheUserRecord) {
    m_table->AddProcess(10, 1001, 1, "/usr/bin/a");
    m_table->AddProcess(11, 1001, 2, "/usr/bin/b");
    boost::system::error_code ec;
    const auto a = Add(10, 1, ec);
    // Drops the two lookups made for the first process, leaving only what the second add causes.
    m_users->ClearRequests();
    const auto b = Add(11, 2, ec);
    EXPECT_EQ(a->GetUser(), b->GetUser());
    EXPECT_EQ(m_users->Requests(), (Lines{"getpwuid 1001"}));  // no second interactivity lookup
}

TEST_F(ProcessInfoTest, UnknownPidIsNotFoundAndLaterAddTriesAgain) {
    boost::system::error_code ec;
    EXPECT_EQ(Add(5555, 1, ec), nullptr);
    EXPECT_EQ(ec, MakeErrorCode(eNotFound));
    // A failed add leaves no placeholder behind, which is what lets the add at the end of this
    // test succeed once the process exists.
    EXPECT_TRUE(m_processes.m_pidMap.empty());
    EXPECT_EQ(m_log.LinesContaining("Could not find info for process 5555").size(), 1u);
    EXPECT_TRUE(m_log.LinesContaining("sysctl error").empty());  // a missing process is no read failure

    // The preset text makes a skipped write visible: GetProcPath must leave the caller's string
    // alone when the pid has no record.
    std::string path = "unchanged";
    GetProcPath(m_processes, 5555, path);
    EXPECT_EQ(path, "unchanged");
    EXPECT_EQ(m_log.LinesContaining("pid(5555) not found in process info map").size(), 1u);
    EXPECT_EQ(FindProcInfo(m_processes, 5555, ec), nullptr);
    EXPECT_EQ(ec, MakeErrorCode(eNotFound));

    m_table->AddProcess(5555, 1000, 9, "/opt/tool");
    const auto record = Add(5555, 2, ec);
    ASSERT_TRUE(record);
    EXPECT_FALSE(ec);
    EXPECT_EQ(record->GetPath(), "/opt/tool");
}

TEST_F(ProcessInfoTest, UnreadablePathLeavesItEmpty) {
    // An empty path makes the fake's path lookup fail. That failure is only traced: the add still
    // returns a record and a clear error code.
    m_table->AddProcess(77, 1000, 3, "");
    boost::system::error_code ec;
    const auto record = Add(77, 1, ec);
    ASSERT_TRUE(record);
    EXPECT_FALSE(ec);
    EXPECT_EQ(record->GetPath(), "");
    EXPECT_EQ(m_log.LinesContaining("Failed to get path for pid:77").size(), 1u);
}

TEST_F(ProcessInfoTest, OwnersWithoutAccountsOrNamesAreNotInteractive) {
    m_table->AddProcess(20, 4000, 1, "/x");  // uid without a database entry
    boost::system::error_code ec;
    const auto record = Add(20, 1, ec);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->GetUser()->GetName(), "");
    EXPECT_FALSE(record->GetUser()->IsInteractive());

    m_users->AddAccount("", 4001, "/bin/bash");  // an entry whose name is empty
    m_table->AddProcess(21, 4001, 1, "/y");
    ASSERT_TRUE(Add(21, 1, ec));
    // The count covers both adds, so exactly one of the two owners led to this line even though
    // neither has a usable name.
    EXPECT_EQ(m_log.LinesContaining("Username was empty").size(), 1u);
}

TEST_F(ProcessInfoTest, Interactivity) {
    m_users->AddAccount("carol", 1002, "/USR/BIN/FALSE");
    m_users->AddAccount("dave", 1003, "/sbin/nologin");
    m_users->AddAccount("erin", 1004, "");
    // The rows pin down the edge cases. Root is refused by name alone, in either letter case.
    // Carol's upper-case shell shows that shells are compared without regard to case, and erin's
    // empty shell counts as interactive. A name with no account, including the empty name, is
    // looked up and then refused.
    const struct {
        const char* name;
        bool interactive;
        // The exact requests expected; an empty list means the answer was reached without asking
        // the database.
        Lines lookups;
    } cases[] = {
        {"root", false, {}},
        {"ROOT", false, {}},
        {"alice", true, {"getpwnam alice"}},
        {"bob", true, {"getpwnam bob"}},
        {"daemon", false, {"getpwnam daemon"}},
        {"tinyproxy", false, {"getpwnam tinyproxy"}},
        {"carol", false, {"getpwnam carol"}},
        {"dave", false, {"getpwnam dave"}},
        {"erin", true, {"getpwnam erin"}},
        {"nosuchuser", false, {"getpwnam nosuchuser"}},
        {"", false, {"getpwnam "}},
    };
    for (const auto& c : cases) {
        m_users->ClearRequests();
        EXPECT_EQ(IsUserInteractive(c.name), c.interactive) << c.name;
        EXPECT_EQ(m_users->Requests(), c.lookups) << c.name;
    }
    EXPECT_EQ(m_log.LinesContaining("User: alice is interactive").size(), 1u);
    EXPECT_EQ(m_log.LinesContaining("User: daemon is NOT interactive").size(), 1u);

    // Alice was interactive in the loop above, so a false result here comes from the failed lookup
    // alone. EIO has the value 5, which is the number in the trace line; the message text after it
    // is not checked.
    m_users->SetLookupError(boost::system::error_code(EIO, boost::system::system_category()));
    EXPECT_FALSE(IsUserInteractive("alice"));
    EXPECT_EQ(m_log.LinesContaining("Failed to acquire user info: (5) - ").size(), 1u);
}

TEST_F(ProcessInfoTest, RootOwnedProcessGetsANonInteractiveUserWithoutNameLookup) {
    m_table->AddProcess(1, 0, 1, "/sbin/init");
    boost::system::error_code ec;
    const auto record = Add(1, 1, ec);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->GetUser()->GetName(), "root");
    EXPECT_FALSE(record->GetUser()->IsInteractive());
    // The uid still has to be turned into a name, but once that name is root no getpwnam request
    // follows.
    EXPECT_EQ(m_users->Requests(), (Lines{"getpwuid 0"}));
}

TEST_F(ProcessInfoTest, ReusedPidGetsANewRecord) {
    m_table->AddProcess(300, 1000, 100, "/usr/bin/old");
    boost::system::error_code ec;
    const auto old = Add(300, 1, ec);
    ASSERT_TRUE(old);

    // The process ended and the kernel gave its pid to a process of another user.
    m_table->AddProcess(300, 1001, 250, "/usr/bin/new");
    // Same pid, but the start time went from 100 to 250 and the owner from alice to bob, so the
    // cached record no longer describes the running process.
    const auto fresh = Add(300, 2, ec);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(ec);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(fresh->GetPath(), "/usr/bin/new");
    EXPECT_EQ(fresh->GetUser()->GetName(), "bob");
    EXPECT_EQ(fresh->GetPort(), 2u);
    EXPECT_EQ(fresh->GetStartTime(), 250u);
    EXPECT_EQ(FindProcInfo(m_processes, 300, ec), fresh);
    EXPECT_EQ(old->GetPath(), "/usr/bin/old");  // holders keep the old record

    // The purge reports the old process as gone, and the new record stays.
    std::set<std::uint32_t> removed;
    Cleanup_dsk(m_processes, removed);
    // Pid 300 is reported although the map still holds an entry for it. The set therefore names
    // pids whose earlier process ended, not pids missing from the map, and callers must not assume
    // the two are the same.
    EXPECT_EQ(removed, (std::set<std::uint32_t>{300}));
    EXPECT_EQ(FindProcInfo(m_processes, 300, ec), fresh);

    // An ended process whose pid is free keeps its record until the purge.
    m_table->RemoveProcess(300);
    // For a pid without a record the same missing table entry gives null, as the unknown pid test
    // shows. Here the cached record is returned instead.
    EXPECT_EQ(Add(300, 3, ec), fresh);
}

TEST_F(ProcessInfoTest, PurgeRemovesEndedAndReusedPidsAndKeepsTheKernel) {
    boost::system::error_code ec;
    ASSERT_TRUE(Add(0, 0, ec));
    for (std::uint32_t pid : {10u, 11u, 12u, 13u}) {
        m_table->AddProcess(pid, 1000, pid * 10, "/bin/p" + std::to_string(pid));
        ASSERT_TRUE(Add(pid, 1, ec));
    }
    m_table->RemoveProcess(11);
    // The owner stays the same while the start time goes from 120 to 999 and the path changes, so
    // a reused pid is recognised even when the user does not change.
    m_table->AddProcess(12, 1000, 999, "/bin/other");  // pid 12 reused
    // Discards the traces of the adds, so the counts below come from the purge alone.
    m_log.Clear();

    std::set<std::uint32_t> removed;
    Cleanup_dsk(m_processes, removed);
    EXPECT_EQ(removed, (std::set<std::uint32_t>{11, 12}));
    // Five records went in: 0, 10, 11, 12 and 13. Taking away 11 and 12 leaves three. Pid 0 stays
    // although it was never put in the process table.
    EXPECT_EQ(m_processes.m_pidMap.size(), 3u);
    EXPECT_TRUE(m_processes.m_pidMap.count(0));
    EXPECT_TRUE(m_processes.m_pidMap.count(10));
    EXPECT_TRUE(m_processes.m_pidMap.count(13));
    EXPECT_EQ(m_log.LinesContaining("removed from m_pidMap").size(), 2u);
    EXPECT_EQ(m_log.LinesContaining("11 removed from m_pidMap").size(), 1u);

    // A second purge with no change in the table must report nothing, so each ended process is
    // announced once.
    std::set<std::uint32_t> none;
    Cleanup_dsk(m_processes, none);
    EXPECT_TRUE(none.empty());
}

TEST_F(ProcessInfoTest, PurgeKeepsProcessesThatRunButCannotBeRead) {
    boost::system::error_code ec;
    for (std::uint32_t pid : {20u, 21u, 22u}) {
        m_table->AddProcess(pid, 1000, pid, "/bin/p");
        ASSERT_TRUE(Add(pid, 1, ec));
    }
    // Still running, but their procfs entries are refused or hold what cannot be parsed.
    m_table->AddUnreadableProcess(20, boost::system::error_code(EACCES, boost::system::system_category()));
    m_table->AddUnreadableProcess(21, boost::system::error_code(EPROTO, boost::system::system_category()));
    m_table->RemoveProcess(22);

    std::set<std::uint32_t> removed;
    Cleanup_dsk(m_processes, removed);
    EXPECT_EQ(removed, (std::set<std::uint32_t>{22}));
    EXPECT_TRUE(m_processes.m_pidMap.count(20));
    EXPECT_TRUE(m_processes.m_pidMap.count(21));
    std::set<std::uint32_t> running;
    // A returned error code that tests false means success. Pids whose details cannot be read
    // still count as running.
    ASSERT_FALSE(GetRunningProcessIds(running));
    EXPECT_EQ(running, (std::set<std::uint32_t>{20, 21}));
    // A record is not taken for a reused pid while its details cannot be read.
    EXPECT_TRUE(Add(20, 2, ec));

    m_table->RemoveProcess(20);
    Cleanup_dsk(m_processes, removed);
    // The set still holds 22 from the first purge: Cleanup_dsk adds to the caller's set and does
    // not empty it.
    EXPECT_EQ(removed, (std::set<std::uint32_t>{20, 22}));
}

TEST_F(ProcessInfoTest, PurgeDoesNothingWhenTheTableCannotBeRead) {
    m_table->AddProcess(10, 1000, 1, "/bin/p");
    boost::system::error_code ec;
    ASSERT_TRUE(Add(10, 1, ec));
    m_table->RemoveProcess(10);
    // The last argument is how many listings fail, so only the next one does and the second purge
    // below works normally.
    m_table->FailListings(boost::system::error_code(EPERM, boost::system::system_category()), 1);

    std::set<std::uint32_t> removed;
    Cleanup_dsk(m_processes, removed);
    // Without a listing, ended and running processes cannot be told apart. Treating the failure as
    // an empty table would drop records of live processes, so nothing is removed or reported.
    EXPECT_TRUE(removed.empty());
    EXPECT_EQ(m_processes.m_pidMap.size(), 1u);
    EXPECT_EQ(m_log.LinesContaining("sysctl failed: 1, ").size(), 1u);

    Cleanup_dsk(m_processes, removed);
    EXPECT_EQ(removed, (std::set<std::uint32_t>{10}));
}

TEST_F(ProcessInfoTest, ProcessListRetriesWhenTheTableGrew) {
    m_table->AddProcess(10, 1000, 1, "/bin/p");
    m_table->AddProcess(11, 1000, 1, "/bin/q");
    // Two ENOMEM failures followed by a success explain the three list requests expected below.
    m_table->FailListings(boost::system::error_code(ENOMEM, boost::system::system_category()), 2);
    // Pid 99 is not in the table; its survival shows that found pids are added to the set without
    // replacing its contents.
    std::set<std::uint32_t> pids = {99};
    EXPECT_FALSE(GetRunningProcessIds(pids));
    EXPECT_EQ(pids, (std::set<std::uint32_t>{10, 11, 99}));
    EXPECT_EQ(m_table->Requests(), (Lines{"list", "list", "list"}));

    m_table->FailListings(boost::system::error_code(EACCES, boost::system::system_category()), 1);
    std::vector<platform::ProcessEntry> entries;
    // Only one failure is queued, so a retry would have succeeded. Getting EACCES back proves that
    // this error, unlike ENOMEM, ends the call at once.
    EXPECT_EQ(GetBSDProcessList(entries), boost::system::error_code(EACCES, boost::system::system_category()));
    EXPECT_TRUE(entries.empty());
}

TEST_F(ProcessInfoTest, ConcurrentAddsOfOnePidCreateOneRecord) {
    logging::TraceEnabled() = false;
    // Odd pids belong to uid 1001 and even ones to uid 1000, which is why exactly two user records
    // are expected at the end.
    for (std::uint32_t pid = 1; pid <= 20; ++pid) m_table->AddProcess(pid, 1000 + pid % 2, pid, "/bin/x");
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Sized before the threads start, so each thread writes its own slot and the vector never
    // reallocates under them.
    std::vector<std::shared_ptr<ProcessInfoBase_dsk>> first(8);
    for (int t = 0; t < 8; ++t) {
        // The loop counter is captured by value because it changes while the threads run.
        // Everything else is captured by reference and outlives them thanks to the join below.
        threads.emplace_back([&, t] {
            for (std::uint32_t pid = 1; pid <= 20; ++pid) {
                boost::system::error_code ec;
                const auto record = Add(pid, static_cast<std::uint16_t>(t), ec);
                if (!record || ec) ++failures;
                if (pid == 7) first[t] = record;
            }
            std::set<std::uint32_t> removed;
            // This purge may overlap with adds on other threads. No process ends during the test,
            // so any reported pid counts as a failure.
            Cleanup_dsk(m_processes, removed);
            if (!removed.empty()) ++failures;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Each thread passed a different port for pid 7, yet all must hold the same object. Eight null
    // pointers would also compare equal, but they would already have raised the failure count.
    for (const auto& record : first) EXPECT_EQ(record, first[0]);
    EXPECT_EQ(m_processes.m_pidMap.size(), 20u);
    EXPECT_EQ(m_users_map.m_userMap.size(), 2u);
}

}  // namespace
}  // namespace veyra::util
