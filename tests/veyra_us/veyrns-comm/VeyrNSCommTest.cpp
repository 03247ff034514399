/*
 * Checks a client that receives block notices over a secure websocket, from its small parts up to
 * whole connections. The first tests feed plain values to the notice reader, the proxy parser and
 * the threaded reconnect timer. The NoticeTest cases write the messages to serve, start a server
 * and a proxy, then give the client a recording sink and a fake timer. The client works on its own
 * threads, so results are polled with a time limit through the sink, the status text and the files
 * the helpers write. Reconnects after a closed connection happen when the test fires the fake
 * timer, which keeps their order under the test's control.
 */
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>

#include "veyra_us/veyrns-comm/NoticeFixture.h"

namespace veyra::veyrns::test {
namespace {

// Separates three outcomes: a notice, a message to ignore (both flags false) and a malformed one
// (invalid set). A message of another type is ignored before its other members are judged, so type
// 2 with a numeric title isn't invalid.
TEST(BlockNoticeTest, ReadsType1NoticesAndRejectsBadMessages) {
    struct Case {
        const char* payload;
        bool notice;
        bool invalid;
        // Compared for notices only; the empty text in the other rows has no meaning.
        const char* url;
    };
    // A url that isn't http or https is blanked but the notice still counts, and the scheme is
    // matched without regard to case while the text stays as written. A null url counts as absent,
    // a numeric one as malformed. 4294967297 is 2^32 + 1, which cut to 32 bits would read as type
    // 1, so it must be refused rather than narrowed.
    const Case cases[] = {
        {R"({"type":1,"id":"a","title":"T","message":"M","url":"https://x.example/p"})", true, false,
         "https://x.example/p"},
        {R"({"type":1,"title":"T","message":"M","url":"HTTP://x.example"})", true, false, "HTTP://x.example"},
        {R"({"type":1,"title":"T","message":"M","url":"javascript:alert"})", true, false, ""},
        {R"({"type":1,"title":"T","message":"M","url":"file:///etc/passwd"})", true, false, ""},
        {R"({"type":1,"title":"T","message":"M","url":null})", true, false, ""},
        {R"({"type":1,"title":"T","message":"M"})", true, false, ""},
        {R"({"type":2,"title":5})", false, false, ""},
        {R"({"title":"T"})", false, false, ""},
        {R"({"type":1,"title":5,"message":"M"})", false, true, ""},
        {R"({"type":1,"title":"T","message":"M","url":7})", false, true, ""},
        {R"({"type":"1","title":"T"})", false, true, ""},
        {R"({"type":4294967297,"title":"T"})", false, true, ""},
        {R"({"type":1,"id":3})", false, true, ""},
        {R"([1,2])", false, true, ""},
        {R"({"type":1,)", false, true, ""},
    };
    for (const auto& c : cases) {
        // Fresh for each row, so a url or flag left by the row before can't satisfy this one.
        BlockNotice notice;
        bool invalid = false;
        EXPECT_EQ(c.notice, ReadBlockNotice(c.payload, notice, invalid)) << c.payload;
        EXPECT_EQ(c.invalid, invalid) << c.payload;
        if (c.notice) {
            EXPECT_EQ(c.url, notice.url) << c.payload;
        }
    }
}

// The proxy text becomes an http URL with port 80 filled in when none is given, and the flag
// reports whether the host is IPv6.
TEST(ProxyInfoTest, BracketsIPv6AndKeepsTheFamily) {
    struct Case {
        const char* in;
        const char* out;
        bool v6;
    };
    // A bare "::1" is taken whole as the host, not split at its last colon into host and port, and
    // gains the brackets a URL needs. An unclosed bracket yields empty text.
    const Case cases[] = {
        {"127.0.0.1:3128", "http://127.0.0.1:3128", false},
        {"127.0.0.1", "http://127.0.0.1:80", false},
        {"[::1]:8080", "http://[::1]:8080", true},
        {"::1", "http://[::1]:80", true},
        {"[::1", "", false},
    };
    for (const auto& c : cases) {
        bool v6 = false;
        EXPECT_EQ(c.out, GetProxyInfo(c.in, v6)) << c.in;
        // The family is checked only where a URL came out; for refused input the flag carries no
        // promise.
        if (*c.out) {
            EXPECT_EQ(c.v6, v6) << c.in;
        }
    }
}

// Covers a timer whose owner is let go from inside its own task, when the timer's thread is still
// running that task.
TEST(ReconnectTimerTest, ATaskDroppingTheLastOwnerEndsCleanly) {
    auto timer = ReconnectTimer::CreateThreaded();
    // A shared pointer to a shared pointer: the task keeps the holder alive by copy, yet can empty
    // the timer reference inside it.
    auto holder = std::make_shared<std::shared_ptr<ReconnectTimer>>(timer);
    std::atomic<bool> ran{false};
    timer->ScheduleOnce(std::chrono::seconds(0), [holder, &ran] {
        holder->reset();
        ran = true;
    });
    // Leaves the holder's reference as the remaining one from the test's side. Which reset comes
    // last depends on how soon the task runs; the task has to finish in either order.
    timer.reset();
    // Polls at most 100 times for 20 ms, about two seconds, and leaves as soon as the task has
    // run.
    for (int i = 0; i < 100 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ran);
}

TEST_F(NoticeTest, DeliversType1NoticesThroughTheProxyWithIdentityHeaders) {
    // Five messages, two of them notices: the other type, the broken JSON and the numeric title
    // must neither reach the sink nor end the connection, since the good ones come after them.
    WriteMessages({R"({"type":2,"title":"other"})", "{not json", R"({"type":1,"title":5})",
                   R"({"type":1,"id":"n1","title":"Blocked","message":"Page blocked","url":"javascript:void"})",
                   R"({"type":1,"title":"Blocked 2","message":"Again","url":"https://help.example/why"})"});
    auto rig = StartRig("ok");
    auto sink = std::make_shared<RecordingSink>();
    auto client = VeyrNSComm::CreateInstance(sink, std::make_shared<FakeTimer>());
    client->Start(rig.settings);
    ASSERT_TRUE(sink->WaitFor(2, std::chrono::seconds(15)))
        << client->GetStatusMessage() << " " << client->GetConnectionStatus() << "\n"
        << ReadFile("tinyproxy.log");
    const auto notices = sink->Snapshot();
    // Exactly two, so a bad message delivered as a notice would show here.
    ASSERT_EQ(2u, notices.size());
    EXPECT_EQ("Blocked", notices[0].title);
    EXPECT_EQ("Page blocked", notices[0].message);
    // The javascript link is dropped while the title and text still arrive.
    EXPECT_EQ("", notices[0].url);
    EXPECT_EQ("alice", notices[0].user);
    EXPECT_EQ("https://help.example/why", notices[1].url);
    // Polled because notices reaching the sink don't prove that the status text has been set yet.
    EXPECT_TRUE(
        WaitUntil([&] { return client->GetStatusMessage() == "BNS Status: Connected"; }, std::chrono::seconds(5)));
    const std::string headers = ReadFile("headers.jsonl");
    EXPECT_NE(std::string::npos, headers.find(R"("x-orvl-device-id": "device-guid-1")")) << headers;
    EXPECT_NE(std::string::npos, headers.find(R"("x-orvl-authenticated-user": "YWxpY2U=")")) << headers;
    EXPECT_NE(std::string::npos, headers.find(R"("x-orvl-agent-type": "desktop")")) << headers;
    // A direct connection would pass the checks above as well; the CONNECT line in the proxy's log
    // shows that the tunnel was used.
    EXPECT_NE(std::string::npos, ReadFile("tinyproxy.log").find("CONNECT")) << "the proxy was not used";
    EXPECT_TRUE(client->Stop());
    EXPECT_EQ("Closed", client->GetConnectionStatus());
}

// Each row spoils one condition of a setup that otherwise works: the trusted root, the host in the
// server's certificate, or the scheme. None may lead to an open connection or a notice.
TEST_F(NoticeTest, OnlyAVerifiedServerOverWssIsAccepted) {
    WriteMessages({R"({"type":1,"title":"T","message":"M"})"});
    struct Case {
        const char* name;
        const char* leaf;
        const char* roots;
        const char* scheme;
    };
    const Case cases[] = {
        {"untrusted root", "server", "other-ca.pem", "wss"},
        {"wrong host", "wrong", "ca.pem", "wss"},
        {"plain websocket", "server", "ca.pem", "ws"},
    };
    for (const auto& c : cases) {
        auto rig = StartRig("ok", c.leaf);
        auto sink = std::make_shared<RecordingSink>();
        auto client = VeyrNSComm::CreateInstance(sink, std::make_shared<FakeTimer>());
        auto settings = rig.settings;
        // Replaces the rig's own root file, so "other-ca.pem" makes an otherwise good server
        // certificate unverifiable.
        settings.trustedRootsFile = dir + "/" + c.roots;
        settings.url = std::string(c.scheme) + "://localhost:" + std::to_string(rig.server->port) + "/notify";
        client->Start(settings);
        EXPECT_TRUE(
            WaitUntil([&] { return client->GetStatusMessage() == "BNS Status: Failed"; }, std::chrono::seconds(20)))
            << c.name << ": " << client->GetStatusMessage();
        EXPECT_FALSE(client->IsConnectionOpen()) << c.name;
        // A zero wait only looks at what has arrived, which is enough because the client has
        // already given up.
        EXPECT_FALSE(sink->WaitFor(1, std::chrono::seconds(0))) << c.name;
    }
}

// The proxy answers with a refusal status here, so the client must report failure and not fall
// back to reaching the server directly.
TEST_F(NoticeTest, ProxyRefusalsFailTheAttempt) {
    for (const char* status : {"403", "407"}) {
        // The header file outlives a round. Removing it makes the empty read at the end speak for
        // this status alone, as a missing file reads as empty text.
        std::filesystem::remove(dir + "/headers.jsonl");
        auto server = StartServer("ok");
        Child proxy({"/usr/bin/python3",
                     std::string(VEYRA_SOURCE_DIR) + "/tests/veyra_us/veyrns-comm/refusing_proxy.py", status},
                    true);
        auto sink = std::make_shared<RecordingSink>();
        auto client = VeyrNSComm::CreateInstance(sink, std::make_shared<FakeTimer>());
        // Built from the two ports by hand because the refusing proxy takes the place of the one a
        // rig would start.
        client->Start(Settings(server->port, "127.0.0.1:" + std::to_string(proxy.port)));
        EXPECT_TRUE(
            WaitUntil([&] { return client->GetStatusMessage() == "BNS Status: Failed"; }, std::chrono::seconds(20)))
            << status;
        EXPECT_EQ("Failed", client->GetConnectionStatus()) << status;
        // Nothing reached the server.
        EXPECT_EQ("", ReadFile("headers.jsonl")) << status;
    }
}

// Checks the handshake limit from both sides, then that a stop doesn't have to sit out the pause
// between attempts.
TEST_F(NoticeTest, AStalledHandshakeFailsAfterTenSeconds) {
    auto rig = StartRig("stall");
    auto client = VeyrNSComm::CreateInstance(std::make_shared<RecordingSink>(), std::make_shared<FakeTimer>());
    auto settings = rig.settings;
    // Long enough that the client is still pausing after its first failure when the stop comes,
    // and that a stop which waited for the pause would clearly miss its three second limit.
    settings.attemptPause = std::chrono::seconds(60);
    const auto start = std::chrono::steady_clock::now();
    client->Start(settings);
    ASSERT_TRUE(WaitUntil([&] { return client->GetConnectionStatus() == "Failed"; }, std::chrono::seconds(25)))
        << client->GetConnectionStatus();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // One second below the nominal ten, to allow for timing slack; an early failure for some other
    // reason would fall under it.
    EXPECT_GE(elapsed, std::chrono::seconds(9));
    // The stop wakes the connect thread out of its pause.
    client->RequestStop(true);
    const auto stopStart = std::chrono::steady_clock::now();
    client->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopStart, std::chrono::seconds(3));
}

// Each connection delivers its message and is then closed, so the client schedules a reconnect.
// The delay doubles from 1 and is capped at 10, even though every connection did work for a
// moment.
TEST_F(NoticeTest, ClosedConnectionsReconnectWithGrowingDelays) {
    WriteMessages({R"({"type":1,"title":"T","message":"M"})"});
    auto rig = StartRig("close");
    auto sink = std::make_shared<RecordingSink>();
    auto timer = std::make_shared<FakeTimer>();
    auto client = VeyrNSComm::CreateInstance(sink, timer);
    client->Start(rig.settings);
    const std::vector<long long> expected{1, 2, 4, 8, 10, 10};
    for (size_t i = 0; i < expected.size(); ++i) {
        // Waiting for schedule i + 1 before firing makes sure there is a reconnect to run; the
        // status is read in between, while the client is idle.
        ASSERT_TRUE(timer->WaitForSchedules(i + 1, std::chrono::seconds(20))) << i;
        EXPECT_EQ("BNS Status: Not Connected", client->GetStatusMessage());
        timer->Fire();
    }
    const auto delays = timer->Delays();
    // The last Fire opens a seventh connection whose close may already have added another delay,
    // so there may be more than six and only the first six are compared.
    ASSERT_GE(delays.size(), expected.size());
    EXPECT_EQ(expected, std::vector<long long>(delays.begin(), delays.begin() + 6));
    // One message per connection: the first start and the reconnects after it must give at least
    // six notices.
    EXPECT_TRUE(sink->WaitFor(6, std::chrono::seconds(15)));
    client->RequestStop(true);
    client->Stop();
}

TEST_F(NoticeTest, AttemptsStartAfreshAfterAWorkingConnection) {
    // Two failures before each success: without a fresh count the third failure overall ends the client.
    WriteMessages({R"({"type":1,"title":"T","message":"M"})"});
    // One mode per connection, in order. The first start meets "close", the first Fire meets two
    // refusals and "close", the second Fire two more refusals and "ok".
    auto rig = StartRig("close,refuse,refuse,close,refuse,refuse,ok");
    auto sink = std::make_shared<RecordingSink>();
    auto timer = std::make_shared<FakeTimer>();
    auto client = VeyrNSComm::CreateInstance(sink, timer);
    client->Start(rig.settings);
    // Only the two closes go through the timer. Refused attempts are repeated by the client
    // itself, so they need no Fire.
    for (size_t i = 1; i <= 2; ++i) {
        ASSERT_TRUE(timer->WaitForSchedules(i, std::chrono::seconds(30))) << i;
        timer->Fire();
    }
    // One notice from each of the two closed connections and one from the last, which stays open.
    ASSERT_TRUE(sink->WaitFor(3, std::chrono::seconds(30)));
    EXPECT_TRUE(WaitUntil([&] { return client->IsConnectionOpen(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(
        WaitUntil([&] { return client->GetStatusMessage() == "BNS Status: Connected"; }, std::chrono::seconds(5)));
    client->RequestStop(true);
    client->Stop();
}

// Complements the text check of GetProxyInfo with a real connection through a rig whose third
// argument is set, as no other test here does.
TEST_F(NoticeTest, AnIPv6ProxyIsReached) {
    WriteMessages({R"({"type":1,"title":"T6","message":"M"})"});
    auto rig = StartRig("ok", "server", true);
    auto sink = std::make_shared<RecordingSink>();
    auto client = VeyrNSComm::CreateInstance(sink, std::make_shared<FakeTimer>());
    client->Start(rig.settings);
    ASSERT_TRUE(sink->WaitFor(1, std::chrono::seconds(15)));
    EXPECT_EQ("T6", sink->Snapshot()[0].title);
    client->RequestStop(true);
    client->Stop();
}

// Runs the binding callback once with success and once with an error. A failed binding must fail
// the connection, not let it go on unbound.
TEST_F(NoticeTest, TheSocketIsBoundToTheTunnelInterface) {
    WriteMessages({R"({"type":1,"title":"T","message":"M"})"});
    for (bool bindFails : {false, true}) {
        std::filesystem::remove(dir + "/headers.jsonl");
        auto rig = StartRig("ok");
        auto sink = std::make_shared<RecordingSink>();
        auto client = VeyrNSComm::CreateInstance(sink, std::make_shared<FakeTimer>());
        auto settings = rig.settings;
        // Shared by copy with the callback, which the client may call from its own threads.
        auto boundBeforeConnect = std::make_shared<std::atomic<int>>(0);
        settings.bindToTunnelInterface = [bindFails, boundBeforeConnect](int fd) -> boost::system::error_code {
            // Reports an error without touching the socket, so the socket itself would still be
            // able to connect; only the client's respect for the error stops it.
            if (bindFails) return {ENODEV, boost::system::system_category()};
            const char name[] = "lo";
            // The length leaves out the terminating null: 2 for "lo".
            if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, sizeof(name) - 1) != 0) {
                return {errno, boost::system::system_category()};
            }
            sockaddr_storage peer{};
            socklen_t length = sizeof(peer);
            // ENOTCONN means the socket has no peer yet, so the counter rises only when the
            // callback runs before the connect.
            if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 && errno == ENOTCONN)
                ++*boundBeforeConnect;
            return {};
        };
        client->Start(settings);
        if (bindFails) {
            EXPECT_TRUE(WaitUntil([&] { return client->GetStatusMessage() == "BNS Status: Failed"; },
                                  std::chrono::seconds(20)));
            EXPECT_FALSE(sink->WaitFor(1, std::chrono::seconds(0)));
            EXPECT_EQ("", ReadFile("headers.jsonl"));
        } else {
            ASSERT_TRUE(sink->WaitFor(1, std::chrono::seconds(15)));
            // The socket was bound before it connected: its first packet left bound.
            EXPECT_GE(boundBeforeConnect->load(), 1);
        }
        client->RequestStop(true);
        client->Stop();
    }
}

// The test before shows when the binding happens, this one that it decides where packets go: the
// same rig is reachable through lo and unreachable through the other device.
TEST_F(NoticeTest, TheBindingCarriesTheConnectionFromItsFirstPacket) {
    // Creating a network namespace and adding devices need privileges an ordinary user lacks.
    if (geteuid() != 0) GTEST_SKIP() << "[needs root] for a network namespace";
    WriteMessages({R"({"type":1,"title":"T","message":"M"})"});
    // In a network namespace of this test (the thread's own; the children and the client's threads
    // started from it share it): loopback, and a device without a route to the proxy.
    std::thread scenario([&] {
        // Affects the calling thread alone, which is why the scenario has a thread of its own: the
        // rest of the test program keeps its network. A failed ASSERT leaves just this lambda, so
        // the join below is still reached.
        ASSERT_EQ(0, unshare(CLONE_NEWNET));
        // A new namespace starts with its loopback down, so without the first command even the lo
        // round would fail. The veth device gets no address or route.
        ASSERT_EQ(
            0,
            Shell("ip link set lo up && ip link add vnotice0 type veth peer name vnotice1 && ip link set vnotice0 up"));
        for (const char* device : {"vnotice0", "lo"}) {
            SCOPED_TRACE(device);
            std::filesystem::remove(dir + "/headers.jsonl");
            auto rig = StartRig("ok");
            auto sink = std::make_shared<RecordingSink>();
            auto client = VeyrNSComm::CreateInstance(sink, std::make_shared<FakeTimer>());
            auto settings = rig.settings;
            const std::string name = device;
            // Holds the name by value, since the callback runs on the client's side and not in
            // this loop.
            settings.bindToTunnelInterface = [name](int fd) -> boost::system::error_code {
                if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), name.size()) != 0)
                    return {errno, boost::system::system_category()};
                return {};
            };
            client->Start(settings);
            if (name == "lo") {
                EXPECT_TRUE(sink->WaitFor(1, std::chrono::seconds(15)));
            } else {
                // Bound to a device that does not reach the proxy, nothing reaches it at all.
                EXPECT_TRUE(WaitUntil([&] { return client->GetStatusMessage() == "BNS Status: Failed"; },
                                      std::chrono::seconds(20)));
                EXPECT_FALSE(sink->WaitFor(1, std::chrono::seconds(0)));
                EXPECT_EQ("", ReadFile("headers.jsonl"));
            }
            client->RequestStop(true);
            client->Stop();
        }
    });
    // The lambda uses this test's locals by reference, and destroying a thread that was not joined
    // would end the program.
    scenario.join();
}

}  // namespace
}  // namespace veyra::veyrns::test
