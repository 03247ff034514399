// The preferences file as other programs see it: python's plistlib reads and writes it, and several
// threads and processes commit to it at once without losing each other's keys.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "PreferencesFixture.h"

namespace veyra::util {
namespace {

const std::string kSharingApp = kVeyraAppKey;

// The file's entries as JSON (data entries as hexadecimal), read by python's plistlib.
std::string ReadWithPlistlib(const test::TempDir& dir, const std::string& plist) {
    const std::string out = dir.File("plistlib.json");
    // JSON has no type for raw bytes, hence the conversion to hexadecimal. Sorted keys give the
    // output one fixed order, so a test can compare the whole text with a literal.
    const int status = test::RunProgram(
        {"python3", "-c",
         "import json, plistlib, sys\n"
         "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
         "json.dump({k: (v.hex() if isinstance(v, bytes) else v) for k, v in d.items()}, open(sys.argv[2], 'w'),"
         " sort_keys=True)\n",
         plist, out});
    // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions that return
    // void.
    EXPECT_EQ(status, 0);
    return test::ReadFile(out);
}

TEST_F(PreferencesFileTest, PythonPlistlibReadsTheFile) {
    auto prefs = Open();
    // These four bytes are expected back as the text "deadbeef".
    boost::shared_array<uint8_t> bytes(new uint8_t[4]{0xde, 0xad, 0xbe, 0xef});
    ASSERT_TRUE(prefs->SetPref(kSharingApp, "EnableTrace", "TRUE"));
    ASSERT_TRUE(prefs->SetPref(kSharingApp, "x-guid", "<&>\"' \xc3\xa9"));
    // Stored as text: the number 8080 comes back from plistlib as the string "8080", in quotes.
    ASSERT_TRUE(prefs->SetPref(kSharingApp, "localProxyPort", uint32_t{8080}));
    ASSERT_TRUE(prefs->SetPref(kSharingApp, "blob", bytes, 4));
    ASSERT_TRUE(prefs->Commit(kSharingApp));
    EXPECT_EQ(ReadWithPlistlib(m_root, m_plist),
              "{\"EnableTrace\": \"TRUE\", \"blob\": \"deadbeef\", \"localProxyPort\": \"8080\", \"x-guid\": "
              "\"<&>\\\"' \\u00e9\"}");
}

TEST_F(PreferencesFileTest, FilesOfOtherWritersLoadAndTheirEntriesSurvive) {
    // Nothing has been committed yet, so the directory has to exist before python can create the
    // file in it.
    std::filesystem::create_directories(m_dataDir);
    // An XML property list with entries of types this code never writes.
    ASSERT_EQ(test::RunProgram({"python3", "-c",
                                "import plistlib, sys\n"
                                "plistlib.dump({'tolkenv': 'prod', 'count': 7, 'flag': True, 'list': ['a', 'b']},"
                                " open(sys.argv[1], 'wb'), fmt=plistlib.FMT_XML)\n",
                                m_plist}),
              0);
    EXPECT_EQ(Text("tolkenv"), "prod");
    auto prefs = Open();
    std::string value;
    EXPECT_FALSE(prefs->GetPref(kSharingApp, "count", value));  // not a text entry
    // Present but not readable as text: a false GetPref alone does not mean that the key is
    // missing.
    EXPECT_TRUE(prefs->PrefExists(kSharingApp, "count"));
    // Any change makes Commit write the file again. The number 7, the boolean and the list must
    // come through that with their types kept, not turned into text.
    ASSERT_TRUE(prefs->SetPref(kSharingApp, "added", "yes"));
    ASSERT_TRUE(prefs->Commit(kSharingApp));
    EXPECT_EQ(ReadWithPlistlib(m_root, m_plist),
              "{\"added\": \"yes\", \"count\": 7, \"flag\": true, \"list\": [\"a\", \"b\"], \"tolkenv\": \"prod\"}");
    // Searching backwards from position 0 can only match at the very start, so 0 means the file
    // begins with the XML declaration.
    EXPECT_EQ(test::ReadFile(m_plist).rfind("<?xml", 0), 0u);  // written back as XML
}

// A commit merges the instance's own sets and removals into the file as it is at that moment; it
// does not write the instance's whole view over it.
TEST_F(PreferencesFileTest, CommitAppliesOnlyThisInstancesChanges) {
    auto seed = Open();
    ASSERT_TRUE(seed->SetPref(kSharingApp, "a", "1"));
    ASSERT_TRUE(seed->SetPref(kSharingApp, "gone", "x"));
    ASSERT_TRUE(seed->Commit(kSharingApp));

    // Both are opened before either commits: each starts with "gone" present and "b" missing, and
    // the agent's view is out of date once the launcher commits.
    auto agent = Open();
    auto launcher = Open();
    ASSERT_TRUE(launcher->SetPref(kSharingApp, "b", "2"));
    ASSERT_TRUE(launcher->RemovePref(kSharingApp, "gone"));
    ASSERT_TRUE(launcher->Commit(kSharingApp));
    ASSERT_TRUE(agent->SetPref(kSharingApp, "a", "changed"));
    ASSERT_TRUE(agent->Commit(kSharingApp));  // its older snapshot does not bring "gone" back or drop "b"

    EXPECT_EQ(Text("a"), "changed");
    EXPECT_EQ(Text("b"), "2");
    EXPECT_EQ(Text("gone"), "<absent>");
    std::string value;
    EXPECT_TRUE(agent->GetPref(kSharingApp, "b", value));  // the instance now holds the committed view
    EXPECT_EQ(value, "2");
}

// Eight threads with ten keys each: all 80 must be in the file at the end, none overwritten by a
// commit that ran alongside.
TEST_F(PreferencesFileTest, ConcurrentThreadsKeepEveryKey) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int r = 0; r < kRounds; ++r) {
                // A new instance in each round makes each commit meet changes other threads have
                // written since. Results are ignored here, because a lost write shows up below as
                // a missing key.
                auto prefs = Preferences::Create(kVeyraAppKey);
                (void)prefs->SetPref(kVeyraAppKey, "t" + std::to_string(t) + "-" + std::to_string(r), "v");
                (void)prefs->Commit(kVeyraAppKey);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    auto prefs = Open();
    for (int t = 0; t < kThreads; ++t) {
        for (int r = 0; r < kRounds; ++r) {
            EXPECT_TRUE(prefs->PrefExists(kSharingApp, "t" + std::to_string(t) + "-" + std::to_string(r)))
                << t << " " << r;
        }
    }
}

// Four processes with 15 keys each, 60 in all. A lock held only inside one process would pass the
// thread test above and fail this one.
TEST_F(PreferencesFileTest, ConcurrentProcessesKeepEveryKey) {
    constexpr int kProcesses = 4;
    constexpr int kRounds = 15;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child has to end with _exit. Returning from here would let it carry on with the test
        // run as a second copy of the parent.
        if (child == 0) {
            bool ok = true;
            for (int r = 0; r < kRounds; ++r) {
                auto prefs = Preferences::Create(kVeyraAppKey);
                // The call stands left of "&& ok", so it still runs after an earlier failure and
                // the remaining keys are attempted.
                ok = prefs->SetPref(kVeyraAppKey, "p" + std::to_string(p) + "-" + std::to_string(r), "v") && ok;
                ok = prefs->Commit(kVeyraAppKey) && ok;
            }
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The exit status only has meaning after a normal exit, so a child killed by a signal
        // counts as failed as well.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto prefs = Open();
    for (int p = 0; p < kProcesses; ++p) {
        for (int r = 0; r < kRounds; ++r) {
            EXPECT_TRUE(prefs->PrefExists(kSharingApp, "p" + std::to_string(p) + "-" + std::to_string(r)))
                << p << " " << r;
        }
    }
}

}  // namespace
}  // namespace veyra::util
