// Which connection files and endpoints the client takes as the agent's: only sockets and files in
// the agent's run directory, reached through directories no one else can change.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ipc_us/notification_client/ClientTestSupport.h"
#include "ipc_us/notification_client/EndpointTrust.h"

namespace veyra::notifier {
namespace {

// A bound Unix socket at the path (closed at once; the file stays).
void MakeSocketFile(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The zeroed address leaves the rest of sun_path as null bytes, so the whole structure can be
    // passed to bind with its full size.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a small fixed array and snprintf cuts off what does not fit, so the run
    // directory's path has to stay short.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // Binding is what creates the file. Nothing listens on it, because the checks under test look
    // at the file and not at a running agent.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    ::close(fd);
}

// Starts from a layout that is accepted: a socket in the run directory, another in a private user
// directory, and a connection file that names the first. The tests then spoil one property at a
// time, so a refusal can be put down to that property.
class EndpointTrustTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_trust.runDirectory = m_run.Path();
        // Both identities are the user running the test, so what SetUp creates counts as the
        // agent's without root. The root tests below set them apart.
        m_trust.agentOwner = ::geteuid();
        m_trust.self = ::geteuid();
        MakeSocketFile(m_run.Path() + "/.scisub");
        // The directory must exist before a socket can be bound in it. Its mode is set explicitly
        // afterwards because the umask decides what create_directories leaves.
        std::filesystem::create_directories(m_run.Path() + "/users/7");
        ::chmod((m_run.Path() + "/users/7").c_str(), 0700);
        MakeSocketFile(m_run.Path() + "/users/7/.scipub");
        // The leading blanks and the second line are there to be dropped: a reader that returned
        // the file unchanged would fail the word comparison.
        WriteConnectionFile("  ipc://" + m_run.Path() + "/.scisub\nrest");
    }
    // Removing the old file first gives a fresh one and keeps the write from going through a link
    // left at that name. The mode is set by chmod since the umask would trim it at creation, for
    // example 0666 to 0644 under umask 022.
    void WriteConnectionFile(const std::string& text, mode_t mode = 0644) {
        const std::string path = m_run.Path() + "/scicmd";
        std::filesystem::remove(path);
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
    }
    bool Endpoint(const std::string& endpoint) {
        std::string why;
        return CheckAgentEndpoint(endpoint, m_trust, why);
    }
    // On refusal, error tells a failed open (an errno value) from a file that was opened and then
    // not trusted (0).
    bool ReadFile(std::string& word, int& error) {
        std::string why;
        return ReadTrustedConnectionFile(m_run.Path() + "/scicmd", m_trust, word, why, error);
    }

    test::RunDirectory m_run;
    EndpointTrust m_trust;
};

TEST_F(EndpointTrustTest, SocketsInsideTheRunDirectoryAreTakenOthersAreNot) {
    const std::string base = "ipc://" + m_run.Path();
    EXPECT_TRUE(Endpoint(base + "/.scisub"));
    EXPECT_TRUE(Endpoint(base + "/users/7/.scipub"));
    EXPECT_FALSE(Endpoint("ipc:///tmp/.scisub"));
    EXPECT_FALSE(Endpoint("tcp://127.0.0.1:5555"));
    // This would resolve to the accepted .scisub, yet the ".." component alone gets it refused.
    EXPECT_FALSE(Endpoint(base + "/users/../.scisub"));
    EXPECT_FALSE(Endpoint(base + "//.scisub"));
    EXPECT_FALSE(Endpoint(base));
    // The text begins with the run directory's path but names a sibling: for /r it is /rx/.scisub.
    // A bare prefix comparison would let it in.
    EXPECT_FALSE(Endpoint(base + "x/.scisub"));
    EXPECT_FALSE(Endpoint(base + "/missing"));
    std::ofstream(m_run.Path() + "/plain") << "x";
    // Right place and right owner, but an ordinary file instead of a socket.
    EXPECT_FALSE(Endpoint(base + "/plain"));
    // A link in place of a directory or of the socket.
    std::filesystem::create_directory_symlink(m_run.Path() + "/users/7", m_run.Path() + "/users/8");
    // The link leads to the very directory whose socket was accepted above, so only the link
    // itself can be the cause.
    EXPECT_FALSE(Endpoint(base + "/users/8/.scipub"));
    std::filesystem::create_symlink(m_run.Path() + "/.scisub", m_run.Path() + "/link");
    EXPECT_FALSE(Endpoint(base + "/link"));
}

TEST_F(EndpointTrustTest, ADirectoryOthersCanWriteIsRefused) {
    const std::string base = "ipc://" + m_run.Path();
    ::chmod((m_run.Path() + "/users/7").c_str(), 0777);
    // Whoever can write to the directory can replace the socket in it, so the socket's own owner
    // and mode no longer prove anything.
    EXPECT_FALSE(Endpoint(base + "/users/7/.scipub"));
    ::chmod((m_run.Path() + "/users/7").c_str(), 0700);
    ::chmod(m_run.Path().c_str(), 0775);
    // 0775 adds write permission for the group alone, and that is already enough for a refusal.
    EXPECT_FALSE(Endpoint(base + "/.scisub"));
    std::string why;
    EXPECT_FALSE(CheckRunDirectory(m_trust, why));
    EXPECT_NE(why.find("writable by others"), std::string::npos);
    // Sticky world-writable (as /tmp above it) is fine.
    ::chmod(m_run.Path().c_str(), 01777);
    // In a sticky directory an entry can be removed or renamed only by its owner, the directory's
    // owner or root, so write permission for all does not let others swap the agent's files.
    EXPECT_TRUE(CheckRunDirectory(m_trust, why));
}

TEST_F(EndpointTrustTest, TheConnectionFileMustBeTheAgentsOwnPlainFile) {
    std::string word;
    int error = -1;
    ASSERT_TRUE(ReadFile(word, error));
    // Only the first word comes back, without the blanks before it or the line after it.
    EXPECT_EQ(word, "ipc://" + m_run.Path() + "/.scisub");
    WriteConnectionFile("");
    ASSERT_TRUE(ReadFile(word, error));
    // An empty file is a success with an empty word, so a caller has to handle that separately
    // from a refusal.
    EXPECT_EQ(word, "");
    WriteConnectionFile("ipc://x", 0666);
    EXPECT_FALSE(ReadFile(word, error));
    // The file could be opened; its mode 0666 is what ruled it out, hence no errno.
    EXPECT_EQ(error, 0);
    std::filesystem::remove(m_run.Path() + "/scicmd");
    EXPECT_FALSE(ReadFile(word, error));
    EXPECT_EQ(error, ENOENT);
    std::ofstream(m_run.Path() + "/elsewhere") << "ipc://x";
    std::filesystem::create_symlink(m_run.Path() + "/elsewhere", m_run.Path() + "/scicmd");
    EXPECT_FALSE(ReadFile(word, error));
    // The link's target is a plain file in the same directory, but the link is not followed.
    EXPECT_EQ(error, ELOOP);
}

TEST_F(EndpointTrustTest, FilesAndSocketsOfAnotherUserAreRefused) {
    // Only root can give a file to another user.
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root] to give files away";
    m_trust.agentOwner = 0;
    // The ids need no accounts behind them, since ownership is compared by number. What SetUp made
    // belongs to root and so still counts as the agent's.
    m_trust.self = 4242;
    const std::string base = "ipc://" + m_run.Path();
    ASSERT_EQ(::lchown((m_run.Path() + "/.scisub").c_str(), 4343, 4343), 0);
    // 4343 is neither the agent's owner nor the client's own user.
    EXPECT_FALSE(Endpoint(base + "/.scisub"));
    // The user's own directory and socket below the run directory are the user's.
    ASSERT_EQ(::chown((m_run.Path() + "/users/7").c_str(), 4242, 4242), 0);
    ASSERT_EQ(::lchown((m_run.Path() + "/users/7/.scipub").c_str(), 4242, 4242), 0);
    EXPECT_TRUE(Endpoint(base + "/users/7/.scipub"));
    ASSERT_EQ(::lchown((m_run.Path() + "/users/7/.scipub").c_str(), 4343, 4343), 0);
    EXPECT_FALSE(Endpoint(base + "/users/7/.scipub"));
    // The connection file and the run directory are the agent's (root's) alone.
    std::string word;
    int error = -1;
    ASSERT_EQ(::chown((m_run.Path() + "/scicmd").c_str(), 4242, 4242), 0);
    EXPECT_FALSE(ReadFile(word, error));
    ASSERT_EQ(::chown((m_run.Path() + "/scicmd").c_str(), 0, 0), 0);
    // Accepted again once root owns it, so the refusal before came from the owner; the next one
    // can then only come from the directory.
    EXPECT_TRUE(ReadFile(word, error));
    ASSERT_EQ(::chown(m_run.Path().c_str(), 4242, 4242), 0);
    EXPECT_FALSE(ReadFile(word, error));
}

// The user's own connection file, in their directory below the run directory: taken from there only,
// and only while it is the agent's.
TEST_F(EndpointTrustTest, TheUsersOwnConnectionFileIsTakenOnlyFromTheirOwnDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root] to give files away";
    m_trust.agentOwner = 0;
    m_trust.self = 4242;
    const std::string own = m_run.Path() + "/users/4242";
    const std::string other = m_run.Path() + "/users/4343";
    // The two directories differ only in their owner. The files inside stay root's, so both would
    // pass as the agent's if the directory were not looked at.
    for (const auto& [directory, uid] : {std::pair{own, 4242}, std::pair{other, 4343}}) {
        std::filesystem::create_directories(directory);
        ASSERT_EQ(::chmod(directory.c_str(), 0700), 0);
        ASSERT_EQ(::chown(directory.c_str(), uid, uid), 0);
        // No socket exists at this path: reading the connection file does not check the endpoint
        // it names.
        std::ofstream(directory + "/scicmd") << "ipc://" << directory << "/.scisub";
        ASSERT_EQ(::chmod((directory + "/scicmd").c_str(), 0644), 0);
    }
    // Folds result and word into one string, so a comparison shows either the endpoint or the
    // refusal.
    const auto read = [&](const std::string& path) {
        std::string word, why;
        int error = 0;
        return ReadTrustedConnectionFile(path, m_trust, word, why, error) ? word : std::string("refused");
    };
    EXPECT_EQ(read(own + "/scicmd"), "ipc://" + own + "/.scisub");
    // The file is root's with mode 0644, but its directory belongs to 4343 while the client is
    // 4242.
    EXPECT_EQ(read(other + "/scicmd"), "refused");
    // One the user put there themselves is not the agent's.
    ASSERT_EQ(::chown((own + "/scicmd").c_str(), 4242, 4242), 0);
    EXPECT_EQ(read(own + "/scicmd"), "refused");
}

}  // namespace
}  // namespace veyra::notifier
