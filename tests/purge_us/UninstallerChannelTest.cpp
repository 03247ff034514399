// The uninstaller's socket: made for one user, root's directory, peers checked on both ends, and
// no wait without a limit.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "PurgeTestSupport.h"
#include "purge_us/UninstallerChannel.h"

namespace veyra::purge {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Connects to the socket as the calling process and returns the descriptor, or -1.
int RawConnect() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = UninstallerSocketPath();
    // snprintf cuts a path longer than sun_path and still terminates it, so a long test root
    // cannot overrun the address.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A failed socket() needs no check of its own: connect on descriptor -1 fails as well and
    // leads to the same -1 result.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "[needs root]";
        if (!test::UnderTestRoot()) GTEST_SKIP() << "runs only with VEYRA_ROOT set (ctest sets it)";
    }
};

TEST_F(ChannelTest, SocketIsTheUsersAloneInRootsDirectory) {
    HelperChannel channel;
    ASSERT_TRUE(channel.Listen(4321));
    // lstat does not follow links, so a symbolic link put at the path would fail the S_ISSOCK test
    // instead of passing for its target.
    struct stat info {};
    ASSERT_EQ(::lstat(UninstallerSocketPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_uid, 4321u);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string directory = UninstallerSocketPath().substr(0, UninstallerSocketPath().rfind('/'));
    ASSERT_EQ(::lstat(directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    // 022 holds the write bits of group and others: the directory may be readable, but only its
    // owner, root, may replace the socket in it.
    EXPECT_EQ(info.st_mode & 022, 0u);
    // Another user cannot even connect; root (another user id than the one it was made for) is
    // turned away by the peer check.
    EXPECT_EQ(test::RunAsUser(test::kNobody, [] { return RawConnect() < 0 ? 0 : 1; }), 0);
    // Mode 0600 does not stop root, so this connect succeeds and waits in the listen queue; that
    // is why no second thread is needed before Accept.
    const int rootPeer = RawConnect();
    ASSERT_GE(rootPeer, 0);
    EXPECT_FALSE(channel.Accept(300ms));
    char byte = 0;
    // A result of 0 is the orderly end of the stream, while an error would give -1.
    EXPECT_EQ(::recv(rootPeer, &byte, 1, 0), 0);  // closed by the tool
    ::close(rootPeer);
}

TEST_F(ChannelTest, UnprivilegedUserCannotServeTheSocket) {
    // The socket is asked for the caller's own user id, so the refusal comes from missing
    // privilege and not from a mismatch of ids.
    EXPECT_EQ(test::RunAsUser(test::kNobody,
                              [] {
                                  HelperChannel channel;
                                  return channel.Listen(test::kNobody) ? 1 : 0;
                              }),
              0);
}

TEST_F(ChannelTest, ApplicationAcceptsOnlyTheToolItStarted) {
    HelperChannel channel;
    // Both ends live in this root process, so the socket is made for user 0 and the expected tool
    // is getpid(). Any other pid, such as getpid() + 1, must set `refused`.
    ASSERT_TRUE(channel.Listen(0));
    UninstallerClient client;
    std::string reason;
    bool refused = false;
    EXPECT_FALSE(client.Connect(::getpid() + 1, reason, refused));
    EXPECT_TRUE(refused) << reason;
    ASSERT_TRUE(client.Connect(::getpid(), reason, refused)) << reason;
    ASSERT_TRUE(channel.Accept(2s));
    EXPECT_FALSE(std::filesystem::exists(UninstallerSocketPath()));  // nobody else can come in now

    channel.SetStatusMessage("Starting uninstall");
    channel.SetPercentComplete(11);
    std::string line;
    ASSERT_TRUE(client.Reader().ReadLine(line, 2s));
    EXPECT_EQ(line, "status\tStarting uninstall");
    ASSERT_TRUE(client.Reader().ReadLine(line, 2s));
    EXPECT_EQ(line, "percent\t11");

    // RequestToken blocks until the reply comes, so the application's side has to answer from
    // another thread. A wrong request gets no answer, and the 2 s limit then fails the test
    // instead of hanging it.
    std::thread answer([&] {
        std::string request;
        if (client.Reader().ReadLine(request, 2s) && request == "token-required\t3") client.Send("token\tsecret");
    });
    std::string token;
    EXPECT_TRUE(channel.RequestToken(3, token, 2s));
    EXPECT_EQ(token, "secret");
    answer.join();
}

TEST_F(ChannelTest, SilentApplicationIsDroppedAfterTheLimit) {
    HelperChannel channel;
    // The client below never reads or answers, so this shortened limit is what ends
    // SetHelperState; the 3 s bound leaves room for a slow machine.
    channel.replyLimit = 300ms;
    ASSERT_TRUE(channel.Listen(0));
    UninstallerClient client;
    std::string reason;
    bool refused = false;
    ASSERT_TRUE(client.Connect(::getpid(), reason, refused)) << reason;
    ASSERT_TRUE(channel.Accept(2s));
    const auto start = Clock::now();
    channel.SetHelperState(2, 0);
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_FALSE(channel.Connected());
    std::string token;
    EXPECT_FALSE(channel.RequestToken(3, token, 100ms));
    // Without an application the wait for one ends too.
    HelperChannel lonely;
    ASSERT_TRUE(lonely.Listen(0));
    EXPECT_FALSE(lonely.Accept(200ms));
}

TEST(ChannelFieldsTest, Fields) {
    EXPECT_EQ(SplitFields("state\t1\t2"), (std::vector<std::string>{"state", "1", "2"}));
    EXPECT_TRUE(IsFieldText("Uninstalling Orvalle Veyr Agent.app"));
    EXPECT_FALSE(IsFieldText("two\nlines"));
    // The explicit length 4 keeps the NUL byte in the string; without it the constructor would
    // stop after "nul".
    EXPECT_FALSE(IsFieldText(std::string("nul\0", 4)));
}

}  // namespace
}  // namespace veyra::purge
