// Removal without following links: what a user plants inside or on the way to a removed item
// never leads the removal outside it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "PurgeTestSupport.h"
#include "purge_us/SafeRemoval.h"
#include "purge_us/UninstallTool.h"

namespace veyra::purge {
namespace {

namespace fs = std::filesystem;

// Builds a small product tree beside a directory with a file to keep, runs the removal functions
// on it, and checks both what went and what stayed. SetUp lays out the same starting files for
// each test, which then adds its own links, pipes or foreign owners. RemoveItem answers with a
// status and an errno value, so the tests can tell a refusal from an absent item. keep.txt is the
// witness, read back after removals that a link could have led astray. The last two tests cover
// how targets are chosen: from a list of paths and by certificate thumbprint.
class SafeRemovalTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(m_dir.Path().c_str(), 0755);
        // Two directory levels below product, so removing it has to descend more than once and
        // empty each level before its parent.
        fs::create_directories(m_dir / "product/sub/deeper");
        test::WriteFile(m_dir / "product/a.txt", "a");
        test::WriteFile(m_dir / "product/sub/deeper/b.txt", "b");
        fs::create_directories(m_dir / "outside");
        test::WriteFile(m_dir / "outside/keep.txt", "keep");
    }
    test::TempDir m_dir;
};

TEST_F(SafeRemovalTest, TreeWithPlantedLinksKeepsTheirTargets) {
    fs::create_symlink(m_dir / "outside", m_dir / "product/sub/link-to-dir");
    fs::create_symlink(m_dir / "outside/keep.txt", m_dir / "product/link-to-file");
    // A pipe without a writer would block a plain open for reading, so the removal has to get rid
    // of it without waiting on it.
    ASSERT_EQ(::mkfifo((m_dir / "product/pipe").c_str(), 0600), 0);
    const auto result = RemoveItem(m_dir / "product", true);
    EXPECT_EQ(result.status, RemoveStatus::eRemoved) << result.error;
    // symlink_status looks at the name itself. Plain exists() would follow a link and report a
    // dangling one as missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_dir / "product")));
    EXPECT_EQ(test::ReadFile(m_dir / "outside/keep.txt"), "keep");
}

TEST_F(SafeRemovalTest, LinkAsTheItemIsRemovedAsALink) {
    // The item is itself a link to a directory, and removal with contents is asked for: the link
    // must go while the contents of outside stay.
    fs::create_symlink(m_dir / "outside", m_dir / "item");
    EXPECT_EQ(RemoveItem(m_dir / "item", true).status, RemoveStatus::eRemoved);
    EXPECT_EQ(test::ReadFile(m_dir / "outside/keep.txt"), "keep");
}

TEST_F(SafeRemovalTest, UsersLinkOnTheWayIsNotFollowed) {
    // A directory of another user, holding a link to the directory of kept files.
    fs::create_directories(m_dir / "userdir");
    // Giving a directory away needs root. The link made in it next still belongs to root, so it is
    // the directory's owner that rules the link out here.
    ASSERT_EQ(::chown((m_dir / "userdir").c_str(), test::kNobody, test::kNobody), 0);
    fs::create_symlink(m_dir / "outside", m_dir / "userdir/way");
    const auto result = RemoveItem(m_dir / "userdir/way/keep.txt", false);
    EXPECT_EQ(result.status, RemoveStatus::eFailed);
    // ELOOP shows that the walk stopped at the link, not that the file was missing or could not be
    // deleted.
    EXPECT_EQ(result.error, ELOOP);
    EXPECT_EQ(test::ReadFile(m_dir / "outside/keep.txt"), "keep");
    // A link owned by a user in root's own directory is not followed either.
    fs::create_symlink(m_dir / "outside", m_dir / "userlink");
    // lchown changes the link itself; chown would follow it and hand over the outside directory
    // instead.
    ASSERT_EQ(::lchown((m_dir / "userlink").c_str(), test::kNobody, test::kNobody), 0);
    EXPECT_EQ(RemoveItem(m_dir / "userlink/keep.txt", false).error, ELOOP);
    EXPECT_EQ(test::ReadFile(m_dir / "outside/keep.txt"), "keep");
    // Root's own link in root's own directory is followed.
    fs::create_symlink(m_dir / "outside", m_dir / "rootlink");
    // This call really deletes keep.txt through the link, so it has to come after the checks that
    // read that file.
    EXPECT_EQ(RemoveItem(m_dir / "rootlink/keep.txt", false).status, RemoveStatus::eRemoved);
}

TEST_F(SafeRemovalTest, MissingItemsAndLabels) {
    EXPECT_EQ(RemoveItem(m_dir / "nothing-here", true).status, RemoveStatus::eAbsent);
    // Missing parent directories count as absent too, not as a failure.
    EXPECT_EQ(RemoveItem(m_dir / "nothing/here/either", true).status, RemoveStatus::eAbsent);
    EXPECT_TRUE(RemovePathIfPresent(m_dir / "nothing-here", "netext plist"));
    // An empty path gives false, unlike a path where nothing exists, which gives true.
    EXPECT_FALSE(RemovePathIfPresent("", "netext plist"));
    EXPECT_EQ(RemoveItem("relative/path", true).status, RemoveStatus::eFailed);
    // A directory is not removed with its contents unless asked.
    EXPECT_EQ(RemoveItem(m_dir / "product", false).status, RemoveStatus::eFailed);
    // product still holds a file and a subdirectory, so the call must refuse; a.txt is then
    // checked to show that neither attempt removed part of the tree.
    EXPECT_FALSE(RemoveDirectoryIfEmpty(m_dir / "product"));
    EXPECT_TRUE(fs::exists(m_dir / "product/a.txt"));
}

TEST_F(SafeRemovalTest, InstalledFilesListIsRootsAndAbsolute) {
    const std::string list = m_dir / "installed-files";
    // Of these lines only the first and the last survive: the relative path, the empty line, the
    // two paths with ".." parts and the repeated entry are dropped, and the order is kept.
    test::WriteFile(list,
                    "/usr/local/sbin/veyra-sysext\nrelative/file\n\n/usr/local/../../etc/passwd\n/a/..\n"
                    "/usr/local/sbin/veyra-sysext\n/usr/local/libexec/veyra-purge/purge-helper");
    ::chmod(list.c_str(), 0644);
    std::string error;
    const auto files = ReadInstalledFiles(list, error);
    EXPECT_EQ(files, (std::vector<std::string>{"/usr/local/sbin/veyra-sysext",
                                               "/usr/local/libexec/veyra-purge/purge-helper"}));
    // Writable by others, or someone else's: nothing is taken from it.
    ::chmod(list.c_str(), 0666);
    EXPECT_TRUE(ReadInstalledFiles(list, error).empty());
    ::chmod(list.c_str(), 0644);
    // The mode is back at 0644 by now, so only the foreign owner can be the reason for the empty
    // result.
    ASSERT_EQ(::chown(list.c_str(), test::kNobody, test::kNobody), 0);
    EXPECT_TRUE(ReadInstalledFiles(list, error).empty());
}

TEST_F(SafeRemovalTest, CertificateFileByThumbprint) {
    const std::string store = m_dir / "certs";
    fs::create_directories(store);
    // Makes two self-signed certificates and discards their keys. Only the fingerprint of veyr.crt
    // reaches the output, as the other commands print nothing to it.
    const auto made = test::RunCommand("cd " + test::ShellQuote(store) +
                                       " && openssl req -x509 -newkey rsa:2048 -nodes -keyout /dev/null -subj "
                                       "/CN=veyr-intercept -days 2 -out veyr.crt 2>/dev/null && openssl req "
                                       "-x509 -newkey rsa:2048 -nodes -keyout /dev/null -subj /CN=other -days 2 "
                                       "-out other.crt 2>/dev/null && openssl x509 -in veyr.crt -noout "
                                       "-fingerprint -sha1");
    ASSERT_EQ(made.exitCode, 0);
    std::string thumbprint;
    // Reading starts after "=" because the label before it also contains hex digits. Dropping the
    // colons between 20 bytes leaves 40 digits.
    for (const char c : made.output.substr(made.output.find('=') + 1))
        if (std::isxdigit(static_cast<unsigned char>(c))) thumbprint.push_back(c);
    ASSERT_EQ(thumbprint.size(), 40u);
    fs::create_symlink(m_dir / "outside/keep.txt", store + "/link.crt");
    // A well-formed thumbprint that fits neither certificate removes nothing; the result is the
    // number of files removed.
    EXPECT_EQ(RemoveCertificateFiles(store, std::string(40, '0')), 0);
    EXPECT_EQ(RemoveCertificateFiles(store, thumbprint), 1);
    EXPECT_FALSE(fs::exists(store + "/veyr.crt"));
    EXPECT_TRUE(fs::exists(store + "/other.crt"));
    EXPECT_TRUE(fs::is_symlink(store + "/link.crt"));
}

}  // namespace
}  // namespace veyra::purge
