// The publish relay between a connection and a stand-in for the library's socket: a side that hangs
// up while the bytes it sent wait for the other side, which reads nothing, is dropped.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ipc_us/sci/PublishRelay.h"
#include "ipc_us/sci/SciTestClient.h"

namespace veyra::publish_relay_test {
namespace {

using std::chrono::milliseconds;

sockaddr_un UnixAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path - 1));
    return address;
}

// The relay's loop turned until the condition holds or the time is up.
template <typename Condition>
bool TurnUntil(sci::PublishRelay& relay, Condition condition, milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        relay.RunOnce();
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

TEST(PublishRelayTest, ASideThatHangsUpWhileItsBytesWaitIsDropped) {
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root] the endpoint is given to uid 0";
    for (const bool clientHangsUp : {true, false}) {
        SCOPED_TRACE(clientHangsUp ? "the user's connection" : "the library's");
        test::ShortDirectory directory;
        const std::string inner = directory.Sub("inner");
        const std::string outer = directory.Sub("outer");
        // The library's socket, standing in: it takes the joining connection and reads nothing.
        const int library = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const sockaddr_un innerAddress = UnixAddress(inner);
        ASSERT_EQ(::bind(library, reinterpret_cast<const sockaddr*>(&innerAddress), sizeof innerAddress), 0);
        ASSERT_EQ(::listen(library, 4), 0);
        sci::PublishRelay relay(sci::PublishRelayOptions{});
        ASSERT_TRUE(relay.Listen(outer, 0, inner)) << std::strerror(errno);

        const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const sockaddr_un outerAddress = UnixAddress(outer);
        ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&outerAddress), sizeof outerAddress), 0);
        std::string signature(10, '\0');
        signature[0] = static_cast<char>(0xff);
        signature[9] = 0x7f;
        ASSERT_EQ(::send(client, signature.data(), signature.size(), MSG_NOSIGNAL), 10);
        int joined = -1;
        ASSERT_TRUE(TurnUntil(
            relay, [&] { return (joined = ::accept4(library, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0; },
            milliseconds(5000)));
        ASSERT_EQ(relay.ConnectionsOf(0), 1u);

        // One side sends until nothing more goes, through every buffer on the way; the other reads
        // nothing.
        const int sender = clientHangsUp ? client : joined;
        const int reader = clientHangsUp ? joined : client;
        const std::vector<char> chunk(16384, 'x');
        int still = 0;
        for (int turn = 0; turn < 100000 && still < 200; ++turn) {
            const ssize_t sent = ::send(sender, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            still = sent > 0 ? 0 : still + 1;
            relay.RunOnce();
        }
        ASSERT_EQ(still, 200) << "the bytes went on flowing";
        ASSERT_EQ(relay.ConnectionsOf(0), 1u);

        // It hangs up: the relay, holding a full buffer of its bytes, lets the connection go.
        ::close(sender);
        EXPECT_TRUE(TurnUntil(
            relay, [&] { return relay.ConnectionsOf(0) == 0; }, milliseconds(3000)));
        ::close(reader);
        ::close(library);
    }
}

}  // namespace
}  // namespace veyra::publish_relay_test
