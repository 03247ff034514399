// The service-control interface met by other local users (child processes that take another uid):
// what it makes for a user and when that goes, the deadlines of a connection, and the places that
// root and the console user keep whatever other users hold.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc_us/sci/SciTestClient.h"
#include "ipc_us/sci/ServiceControlInterface.h"
#include "support/TraceCapture.h"

namespace veyra::sci_users {
namespace {

using test::Int32;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr uid_t kConsole = 4242;

std::string Frame(const std::string& body, bool more, bool command = false) {
    std::string out(1, static_cast<char>((more ? 1 : 0) | (command ? 4 : 0)));
    out.push_back(static_cast<char>(body.size()));
    return out + body;
}

// What a REQ peer sends: its greeting, its READY and one request of the parts.
std::string Greeting() {
    std::string greeting(64, '\0');
    greeting[0] = static_cast<char>(0xff);
    greeting[9] = 0x7f;
    greeting[10] = 3;
    greeting.replace(12, 4, "NULL");
    return greeting;
}

std::string RequestBytes(const std::vector<std::string>& parts) {
    std::string out = Greeting() + Frame(std::string("\x05READY\x0bSocket-Type\0\0\0\x03REQ", 25), false, true);
    out += Frame("", true);
    for (std::size_t i = 0; i < parts.size(); ++i) out += Frame(parts[i], i + 1 < parts.size());
    return out;
}

// The code of the reply in what the agent sent: its greeting, its READY, then the delimiter and the
// code; nothing while it has not all come.
std::optional<uint16_t> ReplyCode(const std::string& in) {
    std::size_t at = 64;
    for (int frame = 0; frame < 3; ++frame) {
        if (in.size() < at + 2) return std::nullopt;
        const std::size_t size = static_cast<unsigned char>(in[at + 1]);
        if (in.size() < at + 2 + size) return std::nullopt;
        if (frame == 2) {
            if (size != 2) return std::nullopt;
            uint16_t code = 0;
            std::memcpy(&code, in.data() + at + 2, 2);
            return code;
        }
        at += 2 + size;
    }
    return std::nullopt;
}

// What a SUB peer sends to a publish endpoint: its greeting and its READY.
std::string SubscriberBytes() {
    return Greeting() + Frame(std::string("\x05READY\x0bSocket-Type\0\0\0\x03SUB", 25), false, true);
}

sockaddr_un AddressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path - 1));
    return address;
}

// A child process of another uid, connected to the socket file: it sends the bytes, hands everything
// the agent sends back to the parent, and holds its connection until it is released (destroyed) or
// the agent closes it.
class ForeignPeer {
public:
    ForeignPeer(uid_t uid, const std::string& path, const std::string& bytes) {
        int report[2], hold[2];
        if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
        const sockaddr_un address = AddressOf(path);
        m_pid = ::fork();
        if (m_pid == 0) {
            // Nothing of the parent's but its own pipes: another peer's hold pipe must end when the
            // parent closes it.
            for (int fd = 3, last = static_cast<int>(std::min(::sysconf(_SC_OPEN_MAX), 65536L)); fd < last; ++fd)
                if (fd != report[1] && fd != hold[0]) ::close(fd);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(2);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
            if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) ::_exit(4);
            pollfd watched[2] = {{fd, POLLIN, 0}, {hold[0], POLLIN, 0}};
            char buffer[4096];
            for (;;) {
                if (::poll(watched, 2, -1) < 0) ::_exit(5);
                if (watched[1].revents) ::_exit(0);  // released
                const ssize_t got = ::read(fd, buffer, sizeof buffer);
                if (got <= 0) ::_exit(0);  // closed by the agent: the report pipe ends
                if (::write(report[1], buffer, static_cast<std::size_t>(got)) != got) ::_exit(6);
            }
        }
        ::close(report[1]);
        ::close(hold[0]);
        m_report = report[0];
        m_hold = hold[1];
    }
    ~ForeignPeer() { Release(); }
    ForeignPeer(const ForeignPeer&) = delete;
    ForeignPeer& operator=(const ForeignPeer&) = delete;

    // The reply code to its request; nothing when the connection ended first or none came in time.
    std::optional<uint16_t> Code(milliseconds limit = milliseconds(5000)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!m_ended) {
            if (const auto code = ReplyCode(m_in)) return code;
            if (!ReadMore(deadline)) break;
        }
        return ReplyCode(m_in);
    }
    // Whether the agent has sent at least this many bytes within the time.
    bool Received(std::size_t bytes, milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (m_in.size() < bytes && ReadMore(deadline)) {
        }
        return m_in.size() >= bytes;
    }
    // Whether the agent closed the connection within the time (the child then ends its report).
    bool Closed(milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!m_ended && ReadMore(deadline)) {
        }
        return m_ended;
    }
    void Release() {
        if (m_hold >= 0) ::close(m_hold);
        m_hold = -1;
        if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        if (m_report >= 0) ::close(m_report);
        m_report = -1;
    }

private:
    bool ReadMore(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (m_report < 0 || left.count() <= 0) return false;
        pollfd ready{m_report, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        const ssize_t got = ::read(m_report, buffer, sizeof buffer);
        if (got <= 0) {
            m_ended = true;
            return false;
        }
        m_in.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
    pid_t m_pid = -1;
    int m_report = -1;
    int m_hold = -1;
    bool m_ended = false;
    std::string m_in;
};

// As the uid in a child process: the errno of creating a file at the path (0 when it could).
int CreateFileAs(uid_t uid, const std::string& path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(255);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ::_exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

template <typename Condition>
bool WaitFor(Condition condition, milliseconds limit = milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

struct Fixture {
    // Other users reach the sockets through it.
    Fixture() { ::chmod(directory.Path().c_str(), 0755); }
    test::ShortDirectory directory;
    std::string run = directory.Sub("run");
    std::string shared = run + "/.scisub";
    std::string User(uid_t uid) const { return run + "/users/" + std::to_string(uid); }

    ServiceControlOptions Options() const {
        ServiceControlOptions options;
        options.directory = run;
        options.isConsoleUser = [](uid_t uid) { return uid == kConsole; };
        return options;
    }
};

struct stat Lstat(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) status.st_mode = 0;
    return status;
}

TEST(SciUsersTest, WhatIsMadeForAUserIsTheAgentsButTheirSocketsAndGoesAtTheStop) {
    Fixture f;
    // An earlier version left a directory of the user's, with a link in it: it goes, the link's
    // target stays as it was.
    fs::create_directories(f.User(4001));
    { std::ofstream(f.directory.Sub("target")) << "kept"; }
    fs::create_symlink(f.directory.Sub("target"), f.User(4001) + "/scicmd");
    ASSERT_EQ(::chown(f.User(4001).c_str(), 4001, 4001), 0);
    auto sci = std::make_unique<ServiceControlInterface>(f.Options());
    ASSERT_TRUE(sci->IsConnected());
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.User(4001))));
    EXPECT_EQ(test::ReadWhole(f.directory.Sub("target")), "kept");

    ForeignPeer peer(4001, f.shared, RequestBytes({Int32(1)}));
    ASSERT_EQ(peer.Code(), 0);
    const struct stat directory = Lstat(f.User(4001));
    EXPECT_TRUE(S_ISDIR(directory.st_mode));
    EXPECT_EQ(directory.st_uid, 0u);
    EXPECT_EQ(directory.st_mode & 0022, 0u) << "the user cannot write into it";
    for (const char* name : {".scipub", ".scisub"}) {
        SCOPED_TRACE(name);
        const struct stat socket = Lstat(f.User(4001) + "/" + name);
        EXPECT_TRUE(S_ISSOCK(socket.st_mode));
        EXPECT_EQ(socket.st_uid, 4001u);
        EXPECT_EQ(socket.st_mode & 0077, 0u) << "no other user connects to it";
    }
    const struct stat file = Lstat(f.User(4001) + "/scicmd");
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_uid, 0u);
    for (const std::string& where : {f.run, f.run + "/users", f.User(4001)}) {
        SCOPED_TRACE(where);
        EXPECT_EQ(CreateFileAs(4001, where + "/stored"), EACCES);
    }
    // The user's own endpoint answers them.
    ForeignPeer own(4001, f.User(4001) + "/.scisub", RequestBytes({Int32(1)}));
    EXPECT_EQ(own.Code(), 0);
    own.Release();
    peer.Release();

    sci.reset();
    EXPECT_FALSE(fs::exists(f.run + "/users")) << "the stop removes what it made for the users";
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.shared)));
    EXPECT_FALSE(fs::exists(f.run + "/scicmd"));
}

TEST(SciUsersTest, AnUnfinishedGreetingAndAnIdleConnectionAreClosed) {
    Fixture f;
    ServiceControlOptions options = f.Options();
    options.greetingDeadline = milliseconds(300);
    options.idleDeadline = milliseconds(800);
    ServiceControlInterface sci(options);
    struct Case {
        const char* name;
        std::string bytes;
        bool answered;
    };
    const std::vector<Case> cases = {
        {"one byte", std::string(1, '\xff'), false},
        {"a greeting without READY", Greeting(), false},
        {"a version 2.0 greeting", std::string("\xff\0\0\0\0\0\0\0\0\x7f\x01\x03\x00\x00", 14), false},
        {"a request, then nothing", RequestBytes({Int32(1)}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        ForeignPeer peer(4001, f.shared, c.bytes);
        if (c.answered) {
            EXPECT_EQ(peer.Code(), 0);
        }
        EXPECT_TRUE(peer.Closed(milliseconds(10000)));
        const auto took = std::chrono::steady_clock::now() - started;
        if (c.answered) {
            EXPECT_GE(took, milliseconds(700));
        }
    }
    EXPECT_TRUE(WaitFor([&] { return sci.ConnectionsOf(4001) == 0; }));
}

TEST(SciUsersTest, AReadyBeingGatheredCountsAgainstTheUsersHeldBytes) {
    Fixture f;
    ServiceControlOptions options = f.Options();
    options.maxHeldPerUser = 60000;
    options.greetingDeadline = milliseconds(60000);
    ServiceControlInterface sci(options);
    // A READY of 50,000 bytes (within its bound) of which 40,000 have come: held while it arrives.
    std::string partial = Greeting() + std::string("\x06\0\0\0\0\0\0\xc3\x50", 9) + "\x05READY";
    partial += std::string(40000 - 6, 'm');
    ForeignPeer first(4001, f.shared, partial);
    ASSERT_TRUE(WaitFor([&] { return sci.ConnectionsOf(4001) == 1; }));
    EXPECT_FALSE(first.Closed(milliseconds(500)));
    // A second one of the same user goes past what the user may hold; another user's does not.
    ForeignPeer second(4001, f.shared, partial);
    EXPECT_TRUE(second.Closed(milliseconds(5000)));
    ForeignPeer other(4002, f.shared, partial);
    EXPECT_FALSE(other.Closed(milliseconds(500)));
    EXPECT_FALSE(first.Closed(milliseconds(0)));
}

TEST(SciUsersTest, RootAndTheConsoleUserHavePlacesOtherUsersCannotTake) {
    test::TraceCapture trace;
    Fixture f;
    ServiceControlOptions options = f.Options();
    options.maxConnections = 4;
    options.maxConnectionsPerUser = 2;
    options.greetingDeadline = milliseconds(60000);
    ServiceControlInterface sci(options);
    // Two users hold every ordinary place, each with connections that never greet.
    std::vector<std::unique_ptr<ForeignPeer>> holders;
    for (const uid_t uid : {4001u, 4002u})
        for (int i = 0; i < 2; ++i) holders.push_back(std::make_unique<ForeignPeer>(uid, f.shared, "\xff"));
    ASSERT_TRUE(WaitFor([&] { return sci.ConnectionsOf(4001) == 2 && sci.ConnectionsOf(4002) == 2; }));
    ForeignPeer other(4003, f.shared, RequestBytes({Int32(1)}));
    EXPECT_TRUE(other.Closed(milliseconds(5000))) << "no place for another ordinary user";
    EXPECT_FALSE(other.Code(milliseconds(0)));
    const auto started = std::chrono::steady_clock::now();
    test::SciClient root(sci.ReplyEndpoint());
    const auto reply = root.Ask({Int32(1)});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(1000));
    ForeignPeer console(kConsole, f.shared, RequestBytes({Int32(1)}));
    EXPECT_EQ(console.Code(), 0);
    EXPECT_EQ(trace.Count("other users hold 4 connections"), 1u);
}

TEST(SciUsersTest, UsersHoldingTheirShareOfTheirOwnEndpointsLeaveAnotherUserItsOwn) {
    test::TraceCapture trace;
    Fixture f;
    ServiceControlOptions options = f.Options();
    // Eight users' bounds fill the bound of all users together, as 8 x 64 fill 512.
    options.maxConnectionsPerUser = 2;
    options.maxConnections = 16;
    ServiceControlInterface sci(options);
    constexpr uid_t kFirst = 4101;
    constexpr uid_t kLast = kFirst + 8;  // the ninth user
    // Each user asks for their endpoints once on the shared one, then uses their own.
    for (uid_t uid = kFirst; uid <= kLast; ++uid) {
        ASSERT_EQ(ForeignPeer(uid, f.shared, RequestBytes({Int32(1)})).Code(), 0) << uid;
        ASSERT_TRUE(fs::exists(f.User(uid) + "/.scisub")) << uid;
        ASSERT_TRUE(WaitFor([&] { return sci.ConnectionsOf(uid) == 0; })) << uid;
    }
    // Eight users hold all their places on their own endpoints, answered and kept: on their reply
    // endpoints, and on their publish endpoints as subscribers the library has greeted.
    std::vector<std::unique_ptr<ForeignPeer>> holders;
    std::vector<std::unique_ptr<ForeignPeer>> subscribers;
    for (uid_t uid = kFirst; uid < kLast; ++uid)
        for (std::size_t i = 0; i < options.maxConnectionsPerUser; ++i) {
            holders.push_back(std::make_unique<ForeignPeer>(uid, f.User(uid) + "/.scisub", RequestBytes({Int32(1)})));
            ASSERT_EQ(holders.back()->Code(), 0) << uid;
            subscribers.push_back(std::make_unique<ForeignPeer>(uid, f.User(uid) + "/.scipub", SubscriberBytes()));
            ASSERT_TRUE(subscribers.back()->Received(64, milliseconds(5000))) << uid;
        }
    // One more of theirs goes past their own bound, on either endpoint.
    ForeignPeer beyond(kFirst, f.User(kFirst) + "/.scisub", RequestBytes({Int32(1)}));
    EXPECT_TRUE(beyond.Closed(milliseconds(5000)));
    ForeignPeer beyondPublish(kFirst, f.User(kFirst) + "/.scipub", SubscriberBytes());
    EXPECT_TRUE(beyondPublish.Closed(milliseconds(5000)));
    // The ninth user is answered on their own endpoints, and another user on the shared one.
    ForeignPeer ninth(kLast, f.User(kLast) + "/.scisub", RequestBytes({Int32(1)}));
    EXPECT_EQ(ninth.Code(), 0) << "the ninth user has no place on their own endpoint";
    ForeignPeer ninthPublish(kLast, f.User(kLast) + "/.scipub", SubscriberBytes());
    EXPECT_TRUE(ninthPublish.Received(64, milliseconds(5000)))
        << "the ninth user has no place on their publish endpoint";
    EXPECT_FALSE(ninthPublish.Closed(milliseconds(0)));
    ForeignPeer other(kLast + 1, f.shared, RequestBytes({Int32(1)}));
    EXPECT_EQ(other.Code(), 0);
    for (const auto& holder : holders) EXPECT_FALSE(holder->Closed(milliseconds(0)));
    for (const auto& subscriber : subscribers) EXPECT_FALSE(subscriber->Closed(milliseconds(0)));
    EXPECT_EQ(trace.Count("other users hold"), 0u);
    // One line for each of the two endpoints.
    EXPECT_EQ(trace.Count("SCI connection refused: uid " + std::to_string(kFirst) + " holds 2 connections"), 2u);
}

// The descriptors the process has open.
long OpenDescriptors() {
    long count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count - 1;  // the listing's own
}

// The process's descriptor limit lowered for a test, and given back after it.
class LoweredDescriptorLimit {
public:
    LoweredDescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &m_saved); }
    ~LoweredDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    LoweredDescriptorLimit(const LoweredDescriptorLimit&) = delete;
    LoweredDescriptorLimit& operator=(const LoweredDescriptorLimit&) = delete;
    bool Set(long limit) {
        rlimit lowered = m_saved;
        lowered.rlim_cur = static_cast<rlim_t>(limit);
        return ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }

private:
    rlimit m_saved{};
};

// The reply code to one request on a connection of this process's (root's) made on the descriptor;
// nothing when the agent closed it first.
std::optional<uint16_t> AskOn(int fd, const std::string& path) {
    const sockaddr_un address = AddressOf(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    const std::string bytes = RequestBytes({Int32(1)});
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return std::nullopt;
    std::string in;
    pollfd ready{fd, POLLIN, 0};
    char buffer[4096];
    while (!ReplyCode(in) && ::poll(&ready, 1, 5000) == 1) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        in.append(buffer, static_cast<std::size_t>(got));
    }
    return ReplyCode(in);
}

// However many connections the users' own endpoints hold, what the agent keeps for its own work
// stays: a reply-endpoint connection (root's, on the shared endpoint and on root's own alike) whose
// descriptor would be one of the reserve is closed at once, one just outside it is answered.
TEST(SciUsersTest, NoReplyConnectionTakesTheDescriptorsTheAgentKeeps) {
    test::TraceCapture trace;
    Fixture f;
    ServiceControlInterface sci(f.Options());
    constexpr long kReserve = 256;  // the agent's at a limit below 8 times as many
    LoweredDescriptorLimit limit;
    struct Case {
        const char* name;
        std::string path;
        long spare;  // descriptors left before the reserve once the connection is accepted
        bool answered;
    };
    const std::vector<Case> cases = {
        {"the shared endpoint, in the reserve", f.shared, -1, false},
        {"the shared endpoint, outside it", f.shared, 0, true},
        {"root's own endpoint, in the reserve", f.User(0) + "/.scisub", -1, false},
        {"root's own endpoint, outside it", f.User(0) + "/.scisub", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        // Every descriptor of the process is open now but the accepted one.
        const long open = OpenDescriptors();
        ASSERT_LT(open, 1024);
        ASSERT_TRUE(limit.Set(open + 1 + kReserve + c.spare));
        // The agent counts afresh a moment later.
        std::this_thread::sleep_for(milliseconds(250));
        const auto code = AskOn(fd, c.path);
        ::close(fd);
        ASSERT_TRUE(limit.Set(open + 1 + kReserve + 64));
        if (c.answered) {
            EXPECT_EQ(code, 0);
        } else {
            EXPECT_FALSE(code.has_value());
        }
        EXPECT_TRUE(WaitFor([&] { return sci.ConnectionsOf(0) == 0; }));
        std::this_thread::sleep_for(milliseconds(150));
    }
    EXPECT_GE(trace.Count("SCI connection refused: uid 0: the agent keeps its remaining descriptors"), 1u);
}

TEST(SciUsersTest, TheTableOfUsersGivesIdlePlacesBackAndAlwaysHasRootsAndTheConsoleUsers) {
    test::TraceCapture trace;
    Fixture f;
    ServiceControlOptions options = f.Options();
    options.maxUserPublishers = 4;  // root, two others and the console user
    options.reclaimIdleUserAfter = milliseconds(200);
    options.releaseIdleUserAfter = milliseconds(1500);
    ServiceControlInterface sci(options);
    auto first = std::make_unique<ForeignPeer>(4001, f.shared, RequestBytes({Int32(1)}));
    ForeignPeer second(4002, f.shared, RequestBytes({Int32(1)}));
    ASSERT_EQ(first->Code(), 0);
    ASSERT_EQ(second.Code(), 0);
    // Both still connected: no place for a third, but the console user's is kept.
    ForeignPeer third(4003, f.shared, RequestBytes({Int32(1)}));
    EXPECT_EQ(third.Code(), sci::kReplyNoResources);
    ForeignPeer console(kConsole, f.shared, RequestBytes({Int32(1)}));
    EXPECT_EQ(console.Code(), 0);

    // The first user leaves: their place goes to the next user who asks.
    first.reset();
    ASSERT_TRUE(WaitFor([&] { return sci.ConnectionsOf(4001) == 0; }));
    std::optional<uint16_t> later;
    EXPECT_TRUE(WaitFor([&] {
        later = ForeignPeer(4003, f.shared, RequestBytes({Int32(1)})).Code();
        return later == 0;
    })) << (later ? *later : -1);
    EXPECT_FALSE(fs::exists(f.User(4001)));
    EXPECT_TRUE(fs::exists(f.User(4003) + "/.scipub"));

    // Nothing of a user connected for a while: what was made for them goes; root's stays.
    second.Release();
    console.Release();
    third.Release();
    EXPECT_TRUE(WaitFor(
        [&] { return !fs::exists(f.User(4002)) && !fs::exists(f.User(kConsole)) && !fs::exists(f.User(4003)); }));
    EXPECT_TRUE(fs::exists(f.User(0) + "/.scipub"));
    // Each release is said once its folder is gone: the last line may follow the folder's removal.
    EXPECT_TRUE(WaitFor([&] { return trace.Count("Released the SCI endpoints of uid") >= 4u; }))
        << trace.Count("Released the SCI endpoints of uid");
    // A user who comes back has everything made anew.
    ForeignPeer again(4002, f.shared, RequestBytes({Int32(1)}));
    EXPECT_EQ(again.Code(), 0);
    ForeignPeer own(4002, f.User(4002) + "/.scisub", RequestBytes({Int32(1)}));
    EXPECT_EQ(own.Code(), 0);
}

}  // namespace
}  // namespace veyra::sci_users
