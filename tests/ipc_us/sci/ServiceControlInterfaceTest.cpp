// The service-control interface on real IPC endpoints: the replies to good and malformed requests,
// its directory and connection file, the failed start and the reconnect, the order and the size limit
// of notifications, the bound of its queue and the time it takes to stop.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc_us/sci/SciTestClient.h"
#include "ipc_us/sci/ServiceControlInterface.h"
#include "paths/PathResolver.h"
#include "support/TraceCapture.h"

namespace veyra {
namespace {

using test::Byte;
using test::Int32;
namespace fs = std::filesystem;

// Drives the interface from outside and judges it by its replies, the files it leaves on disk and
// the trace lines it writes. A typical test starts it in the "run" subdirectory of its own
// directory, connects a client to the reply endpoint and asks; request id 1 returns the publish
// endpoint, to which a subscriber then connects. Where trace lines are counted, the capture is
// created before the interface, so the lines of its start count too. The interface serves requests
// apart from the test's thread, so tests that depend on its progress poll up to a deadline or hold
// it inside a handler.
ServiceControlOptions In(const test::ShortDirectory& directory) {
    ServiceControlOptions options;
    options.directory = directory.Sub("run");
    return options;
}

// Puts its tag in the reply, so that a test can tell from the answer which of several handlers for
// an id was called.
class RecordingCommand final : public sci::CommandDelegate {
public:
    explicit RecordingCommand(std::string tag) : m_tag(std::move(tag)) {}
    void HandleCommand(int32_t, zmqcpp::Message&, unsigned short& code, sci::ErrorType& type,
                       zmqcpp::Message& response) override {
        code = 0;
        type = sci::eSystemError;
        response.Add(m_tag);
    }

private:
    std::string m_tag;
};

TEST(ServiceControlInterfaceTest, EveryRequestIsAnsweredWithItsCode) {
    test::TraceCapture trace;
    test::ShortDirectory directory;
    ServiceControlInterface sci(In(directory));
    ASSERT_TRUE(sci.IsConnected());
    test::SciClient client(sci.ReplyEndpoint());
    const std::string publish = "ipc://" + directory.Sub("run") + "/users/0/.scipub";
    struct Case {
        const char* name;
        std::vector<std::string> parts;
        uint16_t code;
        uint16_t type;
        std::vector<std::string> results;
    };
    // The rows run in order through one client, so the last one shows that the malformed requests
    // before it did no lasting harm. The 2-byte id is built with an explicit length because a
    // plain literal would end at its zero byte.
    const std::vector<Case> cases = {
        {"one part of 3 bytes", {"abc"}, 22, 0, {}},
        {"publish endpoint", {Int32(1)}, 0, 0, {publish}},
        {"unknown id", {Int32(5000)}, 2, 0, {}},
        {"trace line", {Int32(0), Byte(7), "abc"}, 0, 0, {}},
        {"trace line without its text", {Int32(0), Byte(7)}, 22, 0, {}},
        {"an id of 2 bytes", {std::string("\x01\x00", 2), "abcdef"}, 22, 0, {}},
        {"an id of 5 bytes", {std::string(5, '\0')}, 22, 0, {}},
        {"served after the bad ones", {Int32(1)}, 0, 0, {publish}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = client.Ask(c.parts);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->code, c.code);
        EXPECT_EQ(reply->type, c.type);
        EXPECT_EQ(reply->results, c.results);
    }
    EXPECT_EQ(trace.Count("SCI Message(7): abc"), 1u);
    EXPECT_EQ(trace.Count("Received invalid zmq message: message: type mismatch."), 2u);

    // More than 1 MiB in parts of at most 4096 bytes: refused whole, and only 1 MiB of it is held.
    std::vector<std::string> big{Int32(2002)};
    // 300 parts of 4000 bytes make 1,200,000 bytes, above the 1,048,576 of 1 MiB, while each part
    // stays under 4096. The refusal can therefore come only from the total, not from the size of a
    // part.
    for (int i = 0; i < 300; ++i) big.push_back(std::string(4000, 'x'));
    auto reply = client.Ask(big);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, 27);
    // One part over 4096 bytes: the library drops that peer; the interface serves the next.
    EXPECT_FALSE(client.Ask({Int32(1), std::string(5000, 'x')}));
    reply = client.Ask({Int32(1)});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, 0);
}

TEST(ServiceControlInterfaceTest, ASecondHandlerForAnIdIsRefusedAndTheFirstStays) {
    test::ShortDirectory directory;
    ServiceControlInterface sci(In(directory));
    EXPECT_TRUE(sci.RegisterCommand(3000, std::make_shared<RecordingCommand>("first")));
    EXPECT_FALSE(sci.RegisterCommand(3000, std::make_shared<RecordingCommand>("second")));
    // The id of the built-in publish request is already taken when the constructor returns, so a
    // handler from outside cannot replace it.
    EXPECT_FALSE(sci.RegisterCommand(sci::ePublishConnInfo, std::make_shared<RecordingCommand>("x")));
    test::SciClient client(sci.ReplyEndpoint());
    const auto reply = client.Ask({Int32(3000)});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->results, std::vector<std::string>{"first"});
}

TEST(ServiceControlInterfaceTest, SocketsAndConnectionFileLiveInTheAgentsOwnDirectory) {
    // The default place: the run directory under VEYRA_ROOT.
    const std::string expected = platform::ResolveSystemPath(kServiceRunDirectory);
    // This check has to stay ahead of remove_all: were the path not redirected by VEYRA_ROOT, the
    // next line would delete the machine's real run directory.
    ASSERT_NE(expected, kServiceRunDirectory) << "VEYRA_ROOT must be set for this test";
    fs::remove_all(expected);
    // A directory left behind writable by everyone is taken back.
    fs::create_directories(expected);
    fs::permissions(expected, fs::perms::all);
    // Declared outside the block so that the path outlives the interface, whose destructor runs at
    // the closing brace and has to remove the file.
    std::string file;
    {
        ServiceControlInterface sci;
        ASSERT_TRUE(sci.IsConnected());
        EXPECT_EQ(sci.Directory(), expected);
        struct stat status {};
        ASSERT_EQ(::lstat(expected.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, ::geteuid());
        // The mask 07777 keeps the set-id and sticky bits in the comparison, so the mode must be
        // exactly 0755: the 0777 set above has lost write access for group and others.
        EXPECT_EQ(status.st_mode & 07777, 0755u);
        file = sci.ConnectionFilePath();
        EXPECT_EQ(file, expected + "/scicmd");
        EXPECT_EQ(test::ReadWhole(file), "ipc://" + expected + "/.scisub");
        EXPECT_EQ(sci.ReplyEndpoint(), "ipc://" + expected + "/.scisub");
        ASSERT_EQ(::lstat((expected + "/.scisub").c_str(), &status), 0);
        EXPECT_TRUE(S_ISSOCK(status.st_mode));
        // Connecting to a Unix socket needs write permission on its file, and 0022 are the write
        // bits of group and others. The directory itself stays closed to their writing, so they
        // can connect but not replace the socket.
        EXPECT_EQ(status.st_mode & 0022, 0022u) << "every local user connects to the reply socket";
    }
    EXPECT_FALSE(fs::exists(file)) << "the stop removes the connection file";
}

TEST(ServiceControlInterfaceTest, ALinkInPlaceOfTheDirectoryIsNotFollowed) {
    test::TraceCapture trace;
    test::ShortDirectory directory;
    fs::create_directories(directory.Sub("elsewhere"));
    fs::create_directory_symlink(directory.Sub("elsewhere"), directory.Sub("run"));
    ServiceControlInterface sci(In(directory));
    EXPECT_FALSE(sci.IsConnected());
    // The link points to a real, empty directory, so following it would have worked and left a
    // socket or connection file there. Finding it empty shows that the start was refused before
    // anything was created.
    EXPECT_TRUE(fs::is_empty(directory.Sub("elsewhere")));
    EXPECT_EQ(trace.Count("Unable to prepare the SCI directory"), 1u);
}

TEST(ServiceControlInterfaceTest, AFailedStartWritesNoFileAndTheNextPublicationStartsAgain) {
    test::TraceCapture trace;
    test::ShortDirectory directory;
    // The directory's place is taken by a file: the start fails.
    { std::ofstream(directory.Sub("run")) << "x"; }
    ServiceControlInterface sci(In(directory));
    EXPECT_FALSE(sci.IsConnected());
    // While "run" is a regular file, a path below it counts as not found, so exists returns false
    // here instead of throwing.
    EXPECT_FALSE(fs::exists(directory.Sub("run/scicmd")));
    fs::remove(directory.Sub("run"));
    zmqcpp::Message message;
    message.Add("ALL").Add<int32_t>(sci::eEmulateUpdateClick);
    // Removing the obstacle starts nothing by itself; the publication does. The state is checked
    // right after the call, so the new start has to be complete when it returns.
    sci.PublishDataToSubscribers(message);
    EXPECT_TRUE(sci.IsConnected());
    EXPECT_TRUE(fs::exists(directory.Sub("run/scicmd")));
    test::SciClient client(sci.ReplyEndpoint());
    const auto reply = client.Ask({Int32(1)});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, 0);
}

TEST(ServiceControlInterfaceTest, NotificationsArriveInOrderAndNoneExceedsWhatSubscribersAccept) {
    test::TraceCapture trace;
    test::ShortDirectory directory;
    ServiceControlInterface sci(In(directory));
    test::SciClient client(sci.ReplyEndpoint());
    const auto reply = client.Ask({Int32(1)});
    ASSERT_TRUE(reply && reply->results.size() == 1);
    test::SciSubscriber subscriber(reply->results[0], sci::kMaxNotificationPartSize);
    // A publisher drops messages for subscriptions it has not yet heard of. The pause lets the
    // subscription arrive, as otherwise "doc1" could be lost and the order check below would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 1; i <= 3; ++i) {
        zmqcpp::Message message;
        message.Add("ALL").Add<int32_t>(sci::eStatusJSON).Add("doc" + std::to_string(i));
        sci.PublishDataToSubscribers(message);
        if (i == 2) {
            zmqcpp::Message huge;
            // The 2 MiB part is published between "doc2" and "doc3". The subscriber must then read
            // "doc3" directly after "doc2", which shows that the large one was left out without
            // holding up or reordering the others.
            huge.Add("ALL").Add<int32_t>(sci::eSettingsUsedByUIJSON).Add(std::string(2 * 1048576, 'x'));
            sci.PublishDataToSubscribers(huge);
        }
    }
    for (int i = 1; i <= 3; ++i) {
        const auto parts = subscriber.Next();
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_EQ(parts[0], "ALL");
        EXPECT_EQ(parts[2], "doc" + std::to_string(i));
    }
    EXPECT_EQ(trace.Count("a part is larger than subscribers accept"), 1u);
}

TEST(ServiceControlInterfaceTest, OneUsersConnectionsAreBounded) {
    test::TraceCapture trace;
    test::ShortDirectory directory;
    ServiceControlOptions options = In(directory);
    options.maxConnectionsPerUser = 3;
    ServiceControlInterface sci(options);
    std::vector<std::unique_ptr<test::SciClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<test::SciClient>(sci.ReplyEndpoint()));
        ASSERT_TRUE(clients.back()->Ask({Int32(1)})) << i;
    }
    // Beyond the bound: shut down as soon as it connects, so never answered.
    auto extra = std::make_unique<test::SciClient>(sci.ReplyEndpoint());
    EXPECT_FALSE(extra->Ask({Int32(1)}));
    // The limit is 3 plus 1, since the refused connection may still be counted while it is being
    // closed.
    EXPECT_LE(sci.ConnectionsOf(::geteuid()), 4u);
    EXPECT_EQ(trace.Count("SCI connection refused: uid"), 1u);
    // The refused client goes first, so that it cannot take the place that the next line frees.
    extra.reset();
    clients.pop_back();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The count falls only once the interface has noticed the closed connection, so the test polls
    // for up to 3 seconds before it connects again.
    while (sci.ConnectionsOf(::geteuid()) >= 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    test::SciClient again(sci.ReplyEndpoint());
    EXPECT_TRUE(again.Ask({Int32(1)})) << "a connection that ended frees its place";
    EXPECT_TRUE(clients.front()->Ask({Int32(1)}));
}

// Holds the request loop inside its handler until released.
class HoldingCommand final : public sci::CommandDelegate {
public:
    void HandleCommand(int32_t, zmqcpp::Message&, unsigned short& code, sci::ErrorType& type,
                       zmqcpp::Message&) override {
        std::unique_lock lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        // Waiting gives up the mutex, so Release can take it. The flag stays set once released: a
        // release that comes before the wait is not lost, and later requests pass straight
        // through.
        m_changed.wait(lock, [&] { return m_released; });
        code = 0;
        type = sci::eSystemError;
    }
    bool WaitEntered() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_entered; });
    }
    void Release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_released = false;
};

// Tests the condition before the deadline, so it is evaluated at least once even with a limit of
// zero, and one that already holds returns without sleeping.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A connection past the user's bound that comes and goes while the loop is busy, and whose
// descriptor number is meanwhile taken by another socket of the process: that socket is never
// looked at or shut down.
TEST(ServiceControlInterfaceTest, ADescriptorNumberReusedWhileTheLoopIsBusyIsNeverTouched) {
    test::ShortDirectory directory;
    ServiceControlOptions options = In(directory);
    options.maxConnectionsPerUser = 1;
    ServiceControlInterface sci(options);
    auto holding = std::make_shared<HoldingCommand>();
    ASSERT_TRUE(sci.RegisterCommand(3001, holding));
    test::SciClient holder(sci.ReplyEndpoint());
    // The request is answered only after the release, so it is asked on a thread of its own. If
    // the handler is never entered, the branch below must release and join before it fails,
    // because destroying a joinable thread ends the process.
    std::thread asking([&] { holder.Ask({Int32(3001)}); });
    if (!holding->WaitEntered()) {
        holding->Release();
        asking.join();
        FAIL() << "the request never reached its handler";
    }

    // New descriptors get the lowest free number. If this socket is 20, the dup below returns 21
    // and closing it frees 21 again; an accepted connection would then take 21, and once that has
    // ended the socket pair can get it.
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    // The number the next descriptor of the process gets.
    const int lowest = ::dup(client);
    ::close(lowest);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = directory.Sub("run") + "/.scisub";
    // The extra byte copies the terminating zero. Path and terminator must fit in sun_path, 108
    // bytes on Linux, so the directory's path has to stay short.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Where the connection is accepted at once (on another thread), the number is taken by it, and
    // freed again when it ends.
    WaitFor([&] { return ::fcntl(lowest, F_GETFD) != -1; }, std::chrono::milliseconds(1000));
    ::close(client);
    // F_GETFD gives -1 for a closed descriptor. The result of the wait above is ignored on
    // purpose: if nothing was accepted while the handler was held, the number is still free and
    // this holds at once.
    EXPECT_TRUE(WaitFor([&] { return ::fcntl(lowest, F_GETFD) == -1; }, std::chrono::milliseconds(3000)));
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);

    // The release must come after the pair exists, so that the loop meets the ended connection
    // only when its old number belongs to another socket.
    holding->Release();
    asking.join();
    // The loop has gone round since.
    ASSERT_TRUE(holder.Ask({Int32(1)}));
    ASSERT_TRUE(holder.Ask({Int32(1)}));
    // A shutdown may close one direction only, so bytes are sent both ways. MSG_NOSIGNAL turns a
    // write to a closed socket into an error that the test reports, where SIGPIPE would end the
    // process.
    ASSERT_EQ(::send(pair[1], "x", 1, MSG_NOSIGNAL), 1) << "the unrelated socket was shut down";
    pollfd ready{pair[0], POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 2000), 1);
    char byte = 0;
    EXPECT_EQ(::read(pair[0], &byte, 1), 1) << "the unrelated socket was shut down";
    EXPECT_EQ(byte, 'x');
    EXPECT_EQ(::send(pair[0], "y", 1, MSG_NOSIGNAL), 1);
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(ServiceControlInterfaceTest, QueuedNotificationsAreBounded) {
    test::TraceCapture trace;
    test::ShortDirectory directory;
    ServiceControlOptions options = In(directory);
    options.maxQueuedNotifications = 16;
    ServiceControlInterface sci(options);
    // Stopped: nothing is sent, so everything published stays queued up to the bound.
    sci.StopConnection();
    // Publishing after a deliberate stop must not start the interface again, unlike after a failed
    // start, or the queue would drain. Of the 100 messages 16 are kept, and each of the other 84
    // is refused with a trace line.
    for (int i = 0; i < 100; ++i) {
        zmqcpp::Message message;
        message.Add("ALL").Add<int32_t>(sci::eCrashNotifier);
        sci.PublishDataToSubscribers(message);
    }
    EXPECT_EQ(sci.GetQueueSize(), 16u);
    EXPECT_EQ(trace.Count("Unable to queue (PUB) message"), 84u);
}

TEST(ServiceControlInterfaceTest, StopsWithinASecondAndRemovesItsFileQuietlyWhenGone) {
    test::TraceCapture trace;
    test::ShortDirectory directory;
    auto sci = std::make_unique<ServiceControlInterface>(In(directory));
    const std::string file = sci->ConnectionFilePath();
    ASSERT_TRUE(fs::exists(file));
    // With the file already gone, the stop has nothing to remove, and it must not report that as a
    // failure. The path was read beforehand because the interface is destroyed below.
    fs::remove(file);
    const auto started = std::chrono::steady_clock::now();
    sci.reset();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_LT(elapsed, std::chrono::milliseconds(1300));
    EXPECT_EQ(trace.Count("Unable to remove conn info file"), 0u);
    EXPECT_EQ(trace.Count("Exiting SCI loop"), 1u);
}

// A stop while a status application is still subscribed and leaving: the connection's last event must
// not outlive the interface's context (a message lost with its memory on such a stop). The rounds run
// in a process of their own, whose exit the leak checker of the sanitizer build judges.
void StopWhileSubscribersLeave(int rounds) {
    test::ShortDirectory directory;
    for (int round = 0; round < rounds; ++round) {
        auto sci = std::make_unique<ServiceControlInterface>(In(directory));
        test::SciClient client(sci->ReplyEndpoint());
        const auto reply = client.Ask({Int32(1)});
        // _Exit skips exit handlers, so a failed setup ends with its own code, 3 here and 4 below,
        // and is not mistaken for a leak.
        if (!reply || reply->results.size() != 1) std::_Exit(3);
        auto subscriber = std::make_unique<test::SciSubscriber>(reply->results[0], sci::kMaxNotificationPartSize);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Waits until both the client's and the subscriber's connections are counted, so that the
        // stop really meets a live subscriber. They are counted under uid 0, so the rounds have to
        // run as root.
        while (sci->ConnectionsOf(0) < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (sci->ConnectionsOf(0) < 2) std::_Exit(4);
        // The application leaves at a different moment of the stop in each round.
        std::thread leaving([&subscriber, round] {
            // The delay runs from 0 to 1950 microseconds in steps of 50; 200 rounds go through the
            // 40 steps five times.
            std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 40)));
            subscriber.reset();
        });
        sci.reset();
        // The thread holds a reference to the subscriber, so it must be joined before the round's
        // variables are destroyed.
        leaving.join();
    }
}

TEST(ServiceControlInterfaceDeathTest, AStopWhileSubscribersLeaveLeavesNothingBehind) {
    // The threadsafe style runs the test binary afresh for the child instead of continuing from a
    // bare fork, so the child does not inherit locks held by threads that no longer exist in it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            StopWhileSubscribersLeave(200);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace veyra
