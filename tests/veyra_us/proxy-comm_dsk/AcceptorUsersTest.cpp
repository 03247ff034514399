// The local proxy against other local users, with the kernel's socket owners: a user whose
// session the proxy does not serve is refused, and one user's flood of idle connections is
// bounded and timed out while others are still served.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "support/TestSupport.h"
#include "support/TraceCapture.h"
#include "tests/veyra_us/proxy-comm_dsk/AcceptorFixture.h"

namespace veyra::proxycomm {
namespace {

using namespace proxycomm::test;
using namespace veyra::test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr uint32_t kNobody = 65534;
const std::string kAsNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

std::string CurlThrough(uint16_t port) {
    return RunCommand(kAsNobody + "curl -sS --max-time 10 -o /dev/null -w '%{http_code}' -x http://127.0.0.1:" +
                      std::to_string(port) + " http://www.example.com/")
        .output;
}

TEST(AcceptorUsersTest, OnlyTheSessionUserAndRootAreServed) {
    ASSERT_EQ(::geteuid(), 0u) << "needs root";
    TraceCapture trace;
    AcceptorOptions options;
    options.sessionUid = 1000;
    RunningAcceptor other(options);
    EXPECT_EQ(CurlThrough(other.Port()), "403");
    EXPECT_EQ(trace.Count("refused a connection of user 65534 (serving user 1000)"), 1u);
    // Root (this test) is served.
    Client root(other.Port());
    root.Send(PacRequest());
    EXPECT_THAT(root.ReadAll(), StartsWith("HTTP/1.0 200 OK"));

    options.sessionUid = kNobody;
    RunningAcceptor mine(options);
    EXPECT_EQ(CurlThrough(mine.Port()), "503");  // served: no bridge takes it yet
    EXPECT_EQ(mine.Counters().notBridged, 1u);
    EXPECT_EQ(mine.Counters().refusedUser, 0u);
}

TEST(AcceptorUsersTest, ARootSocketHandedToAnotherUserIsNotServedInTheSession) {
    ASSERT_EQ(::geteuid(), 0u) << "needs root";
    // Root connects, hands the connection to a child of the holder's uid, and keeps or closes its copy.
    const std::string script = VEYRA_SOURCE_DIR "/tests/fixtures/hand_over_connection.py";
    struct Case {
        const char* name;
        uint32_t sessionUid;
        uint32_t holder;
        const char* rootsCopy;
        const char* answer;  // 503: served (no bridge takes it here); 403: refused
    };
    const std::vector<Case> cases = {
        {"to another user, root closes its copy", 1000, kNobody, "close", "HTTP/1.1 403 Forbidden"},
        {"to another user, root keeps its copy", 1000, kNobody, "keep", "HTTP/1.1 403 Forbidden"},
        {"to the session user", kNobody, kNobody, "close", "HTTP/1.1 503 Service Unavailable"},
        {"to root itself", 1000, 0, "keep", "HTTP/1.1 503 Service Unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TraceCapture trace;
        AcceptorOptions options;
        options.sessionUid = c.sessionUid;
        RunningAcceptor proxy(options);
        const auto out = RunCommand("/usr/bin/python3 " + script + " " + std::to_string(proxy.Port()) + " " +
                                    std::to_string(c.holder) + " http://www.example.com/ " + c.rootsCopy);
        EXPECT_EQ(out.output, std::string(c.answer) + "\n");
        if (std::string(c.answer).find("403") != std::string::npos) {
            EXPECT_EQ(trace.Count("made by user 0 and held by user 65534 (serving user 1000)"), 1u);
            EXPECT_EQ(proxy.Counters().refusedUser, 1u);
            EXPECT_EQ(proxy.Counters().notBridged, 0u);
        }
    }
}

// Opens n idle connections, waits, and prints how many the proxy closed at once and how many by
// the time the second wait ends.
const char* kFlood = R"PY(
import socket, sys, time
port, n, first, second = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(n)]
def closed():
    count = 0
    for s in socks:
        s.setblocking(False)
        try:
            if s.recv(1) == b"": count += 1
        except BlockingIOError:
            pass
        except ConnectionResetError:
            count += 1
    return count
time.sleep(first)
a = closed()
time.sleep(second)
print(a, closed())
)PY";

TEST(AcceptorUsersTest, FloodOfIdleConnectionsIsBoundedAndTimedOut) {
    ASSERT_EQ(::geteuid(), 0u) << "needs root";
    TempDir dir;
    const std::string script = dir.Write("flood.py", kFlood);
    ::chmod(dir.Path().c_str(), 0755);
    ::chmod(script.c_str(), 0644);
    AcceptorOptions options;
    options.sessionUid = kNobody;
    options.maxConnections = 100;
    options.maxConnectionsPerUser = 50;
    options.partialRequestTimeout = 4s;
    options.requestHeadDeadline = 4s;
    RunningAcceptor proxy(options);
    auto flood = std::async(std::launch::async, [&] {
        return RunCommand(kAsNobody + "/usr/bin/python3 " + script + " " + std::to_string(proxy.Port()) + " 200 0.5 5")
            .output;
    });
    ASSERT_TRUE(WaitFor([&] { return proxy.Counters().accepted >= 200; }, 10s));
    EXPECT_EQ(proxy.Counters().open, 50u);
    // The proxy still serves root while the flood holds its share.
    Client root(proxy.Port());
    root.Send(PacRequest());
    EXPECT_THAT(root.ReadAll(), StartsWith("HTTP/1.0 200 OK"));
    // 150 refused at once; the 50 held ones are closed by the time limit.
    EXPECT_EQ(flood.get(), "150 200\n");
    EXPECT_EQ(proxy.Counters().refusedLimit, 150u);
    EXPECT_EQ(proxy.Counters().timedOut, 50u);
    EXPECT_TRUE(WaitFor([&] { return proxy.Counters().open == 0; }));
}

}  // namespace
}  // namespace veyra::proxycomm
