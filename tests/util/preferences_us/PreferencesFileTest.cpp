/*
 * Tests a preferences store kept as an XML property list, using real files in a directory the
 * fixture provides. An instance loads the file when opened, changes stay in its memory, and Commit
 * writes them out, so most tests set values, commit, then open a fresh instance to see what was
 * stored. Bad contents, unreadable files, lock files and a missing data directory are each set up
 * on disk before Open or Commit runs. Trace counts show which path was taken where a return value
 * alone could not.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "PreferencesFixture.h"
#include "logging/DiagnosticLogUS.h"

namespace veyra::util {
namespace {

const std::string kApp = kVeyraAppKey;

TEST_F(PreferencesFileTest, InstancesAreSnapshotsUntilCommit) {
    auto first = Open();
    auto second = Open();
    EXPECT_NE(first, second);
    EXPECT_TRUE(std::filesystem::is_directory(m_dataDir));  // created by the first instance
    // Casting to a reference throws std::bad_cast if Open ever returns another implementation.
    EXPECT_EQ(dynamic_cast<Preferences_osx&>(*first).PlistPath(), m_plist);

    ASSERT_TRUE(first->SetPref(kApp, "EnableTrace", "true"));
    std::string value;
    // The uncommitted change is seen neither by the other instance nor on disk, where no file
    // exists yet.
    EXPECT_FALSE(second->GetPref(kApp, "EnableTrace", value));
    EXPECT_FALSE(std::filesystem::exists(m_plist));
    ASSERT_TRUE(first->Commit(kApp));
    EXPECT_FALSE(second->GetPref(kApp, "EnableTrace", value));  // still its own snapshot
    EXPECT_EQ(Text("EnableTrace"), "true");
    EXPECT_TRUE(Open()->PrefExists(kApp, "EnableTrace"));

    struct stat info {};
    ASSERT_EQ(::stat(m_plist.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(m_dataDir)) names.push_back(e.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    // No temporary file stays; the last good copy is kept beside the file.
    EXPECT_EQ(names, (std::vector<std::string>{"com.orvalle.veyra.plist", "com.orvalle.veyra.plist.last-good",
                                               "com.orvalle.veyra.plist.lock"}));
}

TEST_F(PreferencesFileTest, TypedValues) {
    auto prefs = Open();
    boost::shared_array<uint8_t> bytes(new uint8_t[3]{0x00, 0xff, 0x10});
    ASSERT_TRUE(prefs->SetPref(kApp, "text", "a <b> & \"c\" 'd' \xc3\xa9\t\r\n"));
    ASSERT_TRUE(prefs->SetPref(kApp, "bytes", bytes, 3));
    ASSERT_TRUE(prefs->SetPref(kApp, "zero", uint32_t{0}));
    ASSERT_TRUE(prefs->SetPref(kApp, "max", uint32_t{4294967295u}));
    ASSERT_TRUE(prefs->SetPref(kApp, "mixed", "12abc"));
    ASSERT_TRUE(prefs->SetPref(kApp, "letters", "abc"));
    ASSERT_TRUE(prefs->SetPref(kApp, "signed", "  -1"));
    ASSERT_TRUE(prefs->SetPref(kApp, "wide", "4294967298"));
    ASSERT_TRUE(prefs->Commit(kApp));

    auto fresh = Open();
    std::string text;
    ASSERT_TRUE(fresh->GetPref(kApp, "text", text));
    EXPECT_EQ(text, "a <b> & \"c\" 'd' \xc3\xa9\t\r\n");
    ASSERT_TRUE(fresh->GetPref(kApp, "zero", text));
    EXPECT_EQ(text, "0");
    // Text is read as a number from its leading digits and cut to 32 bits: "12abc" gives 12, "-1"
    // wraps to 4294967295, and 4294967298 - 4294967296 leaves 2. Text without digits gives 0 and
    // still counts as success.
    const struct {
        const char* key;
        uint32_t expected;
    } numbers[] = {{"zero", 0},    {"max", 4294967295u},    {"mixed", 12},
                   {"letters", 0}, {"signed", 4294967295u}, {"wide", 2}};
    for (const auto& n : numbers) {
        // A start value that no case expects shows that the result was really written, even where
        // it is 0.
        uint32_t number = 77;
        EXPECT_TRUE(fresh->GetPref(kApp, n.key, number)) << n.key;
        EXPECT_EQ(number, n.expected) << n.key;
    }
    boost::shared_array<uint8_t> readBytes;
    uint32_t length = 0;
    ASSERT_TRUE(fresh->GetPref(kApp, "bytes", readBytes, length));
    ASSERT_EQ(length, 3u);
    // The caller gets its own array, not the one passed to SetPref.
    EXPECT_NE(readBytes.get(), bytes.get());
    EXPECT_EQ(std::memcmp(readBytes.get(), bytes.get(), 3), 0);

    // Wrong types, absent keys.
    uint32_t number = 77;
    EXPECT_FALSE(fresh->GetPref(kApp, "bytes", text));
    EXPECT_FALSE(fresh->GetPref(kApp, "bytes", number));
    EXPECT_EQ(number, 77u);
    EXPECT_FALSE(fresh->GetPref(kApp, "text", readBytes, length));
    // A value of the wrong type fails without this line; only the absent key below adds it.
    EXPECT_EQ(m_trace.Count("CFDictionaryGetValue failed to retrieve the value"), 0u);
    EXPECT_FALSE(fresh->GetPref(kApp, "absent", readBytes, length));
    EXPECT_EQ(m_trace.Count("CFDictionaryGetValue failed to retrieve the value"), 1u);
    EXPECT_FALSE(fresh->GetPref(kApp, "absent", text));
}

TEST_F(PreferencesFileTest, ByteArrayEdges) {
    auto prefs = Open();
    boost::shared_array<uint8_t> empty;
    // Both faults are reported by one call, so the check for an empty key does not hide the one
    // for a zero length.
    EXPECT_FALSE(prefs->SetPref(kApp, "", empty, 0));
    EXPECT_EQ(m_trace.Count("key empty"), 1u);
    EXPECT_EQ(m_trace.Count("valueLen is 0"), 1u);
    EXPECT_FALSE(prefs->SetPref(kApp, "k", empty, 4));
    EXPECT_EQ(m_trace.Count("dataWithBytes Failed"), 1u);

    // A zero-length data entry written by another tool.
    std::filesystem::create_directories(m_dataDir);
    // The temporary stream closes at the end of the statement, so the file is complete before Open
    // reads it.
    std::ofstream(m_plist) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                              "<key>blob</key><data></data></dict></plist>\n";
    boost::shared_array<uint8_t> bytes;
    uint32_t length = 99;
    EXPECT_FALSE(Open()->GetPref(kApp, "blob", bytes, length));
    // A failed read of an empty entry still resets the length, here from 99 to 0.
    EXPECT_EQ(length, 0u);
}

TEST_F(PreferencesFileTest, AnotherAppKeyIsRefused) {
    auto prefs = Open();
    ASSERT_TRUE(prefs->SetPref(kApp, "k", "v"));
    // Differs from the real key only in letter case, so the comparison must be case-sensitive.
    const std::string other = "COM.orvalle.veyra.plist";
    std::string text;
    uint32_t number = 0;
    boost::shared_array<uint8_t> bytes(new uint8_t[1]{1});
    uint32_t length = 1;
    EXPECT_FALSE(prefs->PrefExists(other, "k"));
    EXPECT_FALSE(prefs->GetPref(other, "k", text));
    EXPECT_FALSE(prefs->SetPref(other, "k", "x"));
    EXPECT_FALSE(prefs->GetPref(other, "k", bytes, length));
    EXPECT_FALSE(prefs->SetPref(other, "k", bytes, 1));
    EXPECT_FALSE(prefs->GetPref(other, "k", number));
    EXPECT_FALSE(prefs->SetPref(other, "k", uint32_t{1}));
    EXPECT_FALSE(prefs->RemovePref(other, "k"));
    EXPECT_FALSE(prefs->Commit(other));
    // One line for each of the nine refused calls above.
    EXPECT_EQ(m_trace.Count("A different appKey was provided(COM.orvalle.veyra.plist); Prefs were created with: "
                            "com.orvalle.veyra.plist"),
              9u);
    // The refused SetPref and RemovePref left the stored value alone.
    ASSERT_TRUE(prefs->GetPref(kApp, "k", text));
    EXPECT_EQ(text, "v");
    EXPECT_FALSE(std::filesystem::exists(m_plist));
}

TEST_F(PreferencesFileTest, KeysAndTextsThatCannotBeStored) {
    auto prefs = Open();
    // The byte 0xFF never occurs in valid UTF-8.
    const std::string badKey = "k\xff";
    EXPECT_FALSE(prefs->SetPref(kApp, badKey, "v"));
    EXPECT_FALSE(prefs->PrefExists(kApp, badKey));
    EXPECT_FALSE(prefs->RemovePref(kApp, badKey));
    EXPECT_EQ(m_trace.Count("keyRef is NULL"), 1u);
    // 0xC3 starts a two-byte UTF-8 sequence whose second byte is missing.
    EXPECT_FALSE(prefs->SetPref(kApp, "k", "bad\xc3"));
    EXPECT_FALSE(prefs->SetPref(kApp, "k", std::string("nul\0inside", 10)));  // would be cut short
    EXPECT_FALSE(prefs->SetPref(kApp, "k", "bell\x07"));                      // not allowed in XML
    EXPECT_FALSE(prefs->PrefExists(kApp, "k"));
}

TEST_F(PreferencesFileTest, RemovingTheLastKeyNeverEmptiesTheFile) {
    auto writer = Open();
    ASSERT_TRUE(writer->SetPref(kApp, "only", "1"));
    ASSERT_TRUE(writer->Commit(kApp));
    auto prefs = Open();
    EXPECT_TRUE(prefs->RemovePref(kApp, "only"));
    EXPECT_TRUE(prefs->RemovePref(kApp, "never-there"));
    // Removing an absent key succeeds, but an empty dictionary is not written, so the file on disk
    // keeps its old entry and a new instance still finds it.
    EXPECT_FALSE(prefs->Commit(kApp));
    EXPECT_EQ(m_trace.Count("m_dictRef is empty"), 1u);
    EXPECT_EQ(Text("only"), "1");
}

// A binary property list holding a dictionary with one text entry.
std::string BinaryPlist() {
    // The dictionary takes over the string node, so freeing the dictionary frees both. The byte
    // buffer belongs to the caller and has its own free function; it is copied by length because
    // binary data may hold zeros.
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "a", plist_new_string("binary"));
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &bytes, &length);
    std::string text(bytes, length);
    plist_to_bin_free(bytes);
    plist_free(dict);
    return text;
}

// Returns full paths, ready for reading, in no fixed order. Calling rfind with position 0 tests
// only the start of the name.
std::vector<std::string> MovedAside(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(directory)) {
        const std::string name = e.path().filename();
        if (name.rfind("com.orvalle.veyra.plist.unreadable-", 0) == 0) names.push_back(e.path());
    }
    return names;
}

TEST_F(PreferencesFileTest, FileThatIsNoXmlDictionaryIsMovedAsideAndReplaced) {
    // Plain text, an empty file, an array at the top level, XML cut off in mid-value and a binary
    // list. The last two contain the key "a", so the lookup below would find it if either were
    // accepted.
    const std::string contents[] = {
        "this is not a property list",
        "",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><string>trunc",
        BinaryPlist(),
    };
    std::filesystem::create_directories(m_dataDir);
    for (const std::string& bad : contents) {
        SCOPED_TRACE(bad);
        std::filesystem::remove_all(m_dataDir);
        std::filesystem::create_directories(m_dataDir);
        {
            // The inner block closes the stream, so the bytes are in the file before Open reads
            // it.
            std::ofstream out(m_plist, std::ios::binary | std::ios::trunc);
            out << bad;
        }
        ::chmod(m_plist.c_str(), 0644);
        auto prefs = Open();
        std::string value;
        EXPECT_FALSE(prefs->GetPref(kApp, "a", value));  // read as empty, binary ones too
        ASSERT_TRUE(prefs->SetPref(kApp, "new", "value"));
        ASSERT_TRUE(prefs->Commit(kApp));
        EXPECT_EQ(Text("new"), "value");
        EXPECT_EQ(Text("a"), "<absent>");

        const auto moved = MovedAside(m_dataDir);
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_EQ(test::ReadFile(moved[0]), bad);
        struct stat info {};
        ASSERT_EQ(::stat(moved[0].c_str(), &info), 0);
        // The bad file had mode 0644, so moving it aside must also narrow its permissions.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(m_trace.Count("could not be read"), 1u);
        EXPECT_EQ(m_trace.Count(moved[0]), 1u);

        // The fresh file is used from now on; nothing more is moved.
        auto later = Open();
        ASSERT_TRUE(later->SetPref(kApp, "later", "1"));
        ASSERT_TRUE(later->Commit(kApp));
        EXPECT_EQ(MovedAside(m_dataDir).size(), 1u);
        EXPECT_EQ(Text("new"), "value");
        // The trace is emptied so that the counts of 1 hold for each content on its own.
        m_trace.Sink().Clear();
    }
}

TEST_F(PreferencesFileTest, EachBadFileMovedAsideKeepsItsOwnCopy) {
    std::filesystem::create_directories(m_dataDir);
    for (int i = 0; i < 3; ++i) {
        // Overwrites the good file committed in the previous round, so each round must move one
        // more file aside without replacing an earlier copy.
        std::ofstream(m_plist, std::ios::binary | std::ios::trunc) << "garbage " << i;
        auto prefs = Open();
        ASSERT_TRUE(prefs->SetPref(kApp, "k", "v"));
        ASSERT_TRUE(prefs->Commit(kApp));
    }
    auto moved = MovedAside(m_dataDir);
    ASSERT_EQ(moved.size(), 3u);  // within one second: distinct names
    std::vector<std::string> kept;
    for (const auto& path : moved) kept.push_back(test::ReadFile(path));
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"garbage 0", "garbage 1", "garbage 2"}));
}

TEST_F(PreferencesFileTest, MovingAsideIsWrittenToTheDiagnosticLog) {
    const std::string logs = m_root.Path().string() + "/logs";
    std::filesystem::create_directories(logs);
    std::filesystem::create_directories(m_dataDir);
    test::WriteFile(m_plist, "garbage");
    logging::DiagnosticLogUS::Initialize(logs, "veyra");
    auto prefs = Open();
    ASSERT_TRUE(prefs->SetPref(kApp, "k", "v"));
    // The result is kept and asserted only after Shutdown: a failed ASSERT returns from the test
    // at once and would leave the log running for later tests.
    const bool committed = prefs->Commit(kApp);
    logging::DiagnosticLogUS::Shutdown();  // writes what was queued
    ASSERT_TRUE(committed);
    std::string written;
    for (const auto& e : std::filesystem::directory_iterator(logs)) written += test::ReadFile(e.path());
    EXPECT_NE(written.find("Preferences file " + m_plist + " could not be read (the file is not an XML property list)"),
              std::string::npos)
        << written;
}

TEST_F(PreferencesFileTest, FileThatCannotBeReadIsKeptAndNeverReplaced) {
    // A directory in the file's place: it opens, but reading it fails (also for root).
    std::filesystem::create_directories(m_plist);
    auto prefs = Open();
    ASSERT_TRUE(prefs->SetPref(kApp, "new", "value"));
    // Failing to read is treated differently from bad contents: what is there is unknown, so it is
    // neither moved aside nor replaced, and the commit fails.
    EXPECT_FALSE(prefs->Commit(kApp));
    EXPECT_TRUE(std::filesystem::is_directory(m_plist));
    EXPECT_TRUE(MovedAside(m_dataDir).empty());
    EXPECT_EQ(m_trace.Count("cannot be read"), 1u);
    EXPECT_EQ(m_trace.Count("writeToURL failed, Prefs not saved to file!"), 1u);
}

TEST_F(PreferencesFileTest, LockFileLinkIsNotFollowed) {
    std::filesystem::create_directories(m_dataDir);
    const std::string victim = m_root.Path().string() + "/victim";
    // The link points to a file that does not exist. Opening the lock through it would create that
    // file, which the check below would notice.
    std::filesystem::create_symlink(victim, m_plist + ".lock");
    auto prefs = Open();
    ASSERT_TRUE(prefs->SetPref(kApp, "k", "v"));
    EXPECT_FALSE(prefs->Commit(kApp));
    EXPECT_FALSE(std::filesystem::exists(victim));
    EXPECT_FALSE(std::filesystem::exists(m_plist));
    EXPECT_EQ(m_trace.Count("Unable to lock"), 1u);
}

TEST_F(PreferencesFileTest, LockFileIsOwnerOnly) {
    auto prefs = Open();
    ASSERT_TRUE(prefs->SetPref(kApp, "k", "v"));
    // With the umask at 0 the file gets exactly the mode it was created with, so 0600 cannot come
    // from the environment. The old mask is put back before the ASSERT, which could otherwise
    // return with it still changed.
    const mode_t previous = ::umask(0);
    const bool committed = prefs->Commit(kApp);
    ::umask(previous);
    ASSERT_TRUE(committed);
    struct stat info {};
    // lstat looks at the entry itself and would not follow a link.
    ASSERT_EQ(::lstat((m_plist + ".lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(PreferencesFileTest, MissingDataDirectoryThatCannotBeCreated) {
    // A regular file serves as the root directory, so creating a directory below it fails even for
    // root.
    const std::string blocker = m_root.Write("blocker", "x");
    platform::SetPathResolver(std::make_shared<platform::FixedRootPathResolver>(blocker));
    auto prefs = Open();
    EXPECT_EQ(dynamic_cast<Preferences_osx&>(*prefs).PlistPath(), "");
    EXPECT_EQ(m_trace.Count("Prefs constructor create_directory failed"), 1u);
    // Setting values still works in memory without a path; only Commit needs one.
    ASSERT_TRUE(prefs->SetPref(kApp, "k", "v"));
    EXPECT_FALSE(prefs->Commit(kApp));
    EXPECT_EQ(m_trace.Count("m_plistPath is empty"), 1u);
}

}  // namespace
}  // namespace veyra::util
