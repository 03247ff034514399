// The identity cache against real local connections, the process table and a fake clock.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "fake/process/FakeProcessTable.h"
#include "fake/syslog/RecordingSystemLog.h"
#include "linux/sockowner/SockDiagOwnerLookup.h"
#include "logging/TraceLog.h"
#include "util/buffer_us/AutoBuffer.h"
#include "util/error_us/ApplicationCategory.h"
#include "veyra_us/identity-cache_dsk/IdentityCacheImpl_dsk.h"
#include "veyra_us/orchestrator/ConfigAccess.h"
#include "veyra_us/orchestrator/MemoryConfig.h"

// Checks the identity cache, which ties a local endpoint to the process and user behind it.
// Endpoints are added by address, port and sometimes protocol, then read back as process records,
// user records and paths. Process data comes either from the running system, through this test and
// a spawned child, or from a fake table that is installed process-wide and dropped in TearDown.
// Time moves only when a test advances the shared ticker, so a cleanup period passes without
// sleeping. Cleanup reports go to a recorder that tests wait on, and console users come from a
// signaler given its first value before the cache is created.
extern char** environ;

namespace veyra {
namespace {

using namespace std::chrono_literals;
using util::IP::IpAddr_t;

using test::MemoryConfig;

// Clock that stands still until a test advances it. The counter is atomic so that the cache may
// read it from another thread while the test moves it.
class ManualTicker final : public util::Ticker {
public:
    int64_t Now() override { return m_now.load(); }
    // Now() counts nanoseconds, so the step is converted first: Advance(100ms) adds 100,000,000.
    void Advance(std::chrono::milliseconds ms) { m_now += std::chrono::nanoseconds(ms).count(); }

private:
    std::atomic<int64_t> m_now{1'000'000'000};
};

class TestConsoleSignaler final : public util::ValueSignaler<util::ConsoleUserInfoHandler_dsk> {
public:
    util::ConsoleUserInfo GetValue() const override {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    // Stores the value, releases the lock, and only then emits. A handler that calls GetValue()
    // from inside Emit would otherwise block on the non-recursive mutex this thread already holds.
    // An equal value is emitted too, which the "has not changed" check relies on.
    void Change(const util::ConsoleUserInfo& value) {
        {
            std::lock_guard lock(m_mutex);
            m_value = value;
        }
        Emit(value);
    }

private:
    mutable std::mutex m_mutex;
    util::ConsoleUserInfo m_value;
};

// Keeps the pid set of each cleanup event in order of arrival. Handle may run on a thread other
// than the test's, so the list is read and written under the mutex.
class CleanupRecorder final : public ProcessIdCleanupHandler_dsk {
public:
    void Handle(const EventType& pids) override {
        std::lock_guard lock(m_mutex);
        events.push_back(pids);
        m_cv.notify_all();
    }
    // Counts the events since construction, not since the call, so an event that arrived earlier
    // satisfies the wait at once. Returns false if the count is not reached within 10 seconds.
    bool WaitFor(std::size_t count) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, 10s, [&] { return events.size() >= count; });
    }
    // Hands out a copy, so an event arriving later cannot change or reallocate what the caller is
    // reading.
    std::vector<EventType> Events() {
        std::lock_guard lock(m_mutex);
        return events;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<EventType> events;
};

util::ConsoleUserInfo User(const std::string& name) { return {-1, name, ""}; }

std::string SelfExe() {
    char buffer[4096];
    // readlink does not write a terminating zero, so the string is built from the returned length.
    // A failure gives an empty string.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string SelfUser() {
    // The effective uid is looked up in the user database; an id without an entry gives an empty
    // name instead of a null dereference.
    const passwd* entry = getpwuid(geteuid());
    return entry ? entry->pw_name : std::string();
}

// A connected socket pair on 127.0.0.1 of the protocol; closes both at the end.
struct LoopbackConnection {
    // Opens both ends on the calling thread. The order matters: the server must be bound before
    // its port can be read, and for TCP it must listen before the client connects.
    explicit LoopbackConnection(int type) {
        server = socket(AF_INET, type, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        // The port was left at 0 in bind, so the kernel picked a free one. Reading the address
        // back yields that port and also fills in the target for connect below.
        getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
        serverPort = ntohs(address.sin_port);
        if (type == SOCK_STREAM) {
            EXPECT_EQ(listen(server, 1), 0);
        }
        client = socket(AF_INET, type, 0);
        // For TCP the kernel completes the handshake into the listen backlog, so connect returns
        // although accept runs only afterwards on this same thread. For UDP nothing is sent:
        // connect just fixes the peer and gives the socket its local address and port.
        EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        sockaddr_in local{};
        length = sizeof local;
        getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
        clientPort = ntohs(local.sin_port);
        // A UDP connection leaves accepted at -1, which the destructor checks before closing.
        if (type == SOCK_STREAM) accepted = accept(server, nullptr, nullptr);
    }
    ~LoopbackConnection() {
        if (accepted >= 0) close(accepted);
        close(client);
        close(server);
    }
    int server = -1;
    int client = -1;
    int accepted = -1;
    uint16_t serverPort = 0;
    uint16_t clientPort = 0;
};

IpAddr_t Loopback() { return IpAddr_t(boost::asio::ip::make_address("127.0.0.1")); }

// Holds the config and clock that tests pass to Create. The other two arguments, the console
// signaler and the function listing logged-in users, may be null. A new fixture object is made for
// each test, so trace lines and settings do not carry over.
class IdentityCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        logging::SetTraceSink(&m_sink);
        logging::TraceEnabled() = true;
    }
    // Runs even when an ASSERT ended the test early. Tracing is switched off before the sink is
    // detached, and the process table is cleared because it is a process-wide setting that would
    // otherwise reach the next test.
    void TearDown() override {
        logging::TraceEnabled() = false;
        logging::SetTraceSink(nullptr);
        platform::SetProcessTable(nullptr);
    }
    // Searches what the sink has gathered so far, so a text stays found once it has been traced.
    bool Traced(const std::string& text) { return !m_sink.LinesContaining(text).empty(); }

    platform::RecordingSystemLog m_sink;
    std::shared_ptr<MemoryConfig> m_config = std::make_shared<MemoryConfig>();
    std::shared_ptr<ManualTicker> m_ticker = std::make_shared<ManualTicker>();
};

TEST_F(IdentityCacheTest, RealTcpAndUdpConnectionsMapToPidPathAndOwner) {
    // Makes GetUserInfo go by the endpoint's process. With a console signaler and without this
    // setting it answers with the console user, even for an endpoint that was never added.
    m_config->Put("multipleConcurrentUsers", "true");
    auto cache = IdentityCacheImpl_dsk::Create({m_config, nullptr, m_ticker, nullptr});
    const platform::SockDiagOwnerLookup lookup;
    for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
        SCOPED_TRACE(type == SOCK_STREAM ? "tcp" : "udp");
        LoopbackConnection connection(type);
        platform::SocketPair pair;
        // These are the IP protocol numbers: 6 for TCP and 17 for UDP.
        pair.protocol = type == SOCK_STREAM ? 6 : 17;
        pair.localAddress = boost::asio::ip::make_address("127.0.0.1");
        // The pair is described from the client's side, so the client's port is the local one and
        // the server's the remote one. Both sockets belong to this process, hence the expected pid
        // is getpid().
        pair.localPort = connection.clientPort;
        pair.remoteAddress = pair.localAddress;
        pair.remotePort = connection.serverPort;
        uint32_t pid = 0;
        ASSERT_FALSE(lookup.FindOwner(pair, pid));
        ASSERT_EQ(pid, static_cast<uint32_t>(getpid()));

        ASSERT_FALSE(cache->AddProcInfo(Loopback(), connection.clientPort, pid));
        std::shared_ptr<util::ProcessInfoBase_dsk> info;
        // The call returns an error code, which tests false on success, so ASSERT_FALSE means that
        // the record was found. The other calls returning error codes are checked the same way.
        ASSERT_FALSE(cache->GetProcInfo(Loopback(), connection.clientPort, info));
        EXPECT_EQ(info->GetPid(), pid);
        EXPECT_EQ(info->GetPath(), SelfExe());
        ASSERT_TRUE(info->GetUser());
        EXPECT_EQ(info->GetUser()->GetName(), SelfUser());
        std::string path;
        cache->GetProcPath(pid, path);
        EXPECT_EQ(path, SelfExe());

        boost::system::error_code error;
        const auto user = cache->GetUserInfo(Loopback(), connection.clientPort, error);
        ASSERT_TRUE(user);
        EXPECT_EQ(user->GetName(), SelfUser());

        EXPECT_FALSE(cache->RemoveProcInfo(Loopback(), connection.clientPort));
        // The second removal finds nothing, which proves that the first one really erased the
        // endpoint.
        EXPECT_EQ(cache->RemoveProcInfo(Loopback(), connection.clientPort), util::MakeErrorCode(util::eNotFound));
    }
}

TEST_F(IdentityCacheTest, PortZeroKeepsOnlyThePidRecordAndASecondPidReplacesTheEndpoint) {
    auto cache = IdentityCacheImpl_dsk::Create({m_config, nullptr, m_ticker, nullptr});
    const uint32_t self = static_cast<uint32_t>(getpid());
    // Port 0 is accepted without creating an endpoint: the lookup below fails, while the path can
    // still be read through the pid.
    ASSERT_FALSE(cache->AddProcInfo(Loopback(), 0, self));
    std::shared_ptr<util::ProcessInfoBase_dsk> info;
    EXPECT_EQ(cache->GetProcInfo(Loopback(), 0, info), util::MakeErrorCode(util::eNotFound));
    EXPECT_TRUE(Traced("Process information was not found for 127.0.0.1:0"));
    std::string path;
    cache->GetProcPath(self, path);
    EXPECT_EQ(path, SelfExe());

    ASSERT_FALSE(cache->AddProcInfo(Loopback(), 4000, self));
    // Pid 1 exists on every running Linux system, so it serves as a second live process. Adding it
    // for port 4000 overwrites the earlier owner rather than failing as a duplicate.
    ASSERT_FALSE(cache->AddProcInfo(Loopback(), 4000, 1));
    ASSERT_FALSE(cache->GetProcInfo(Loopback(), 4000, info));
    EXPECT_EQ(info->GetPid(), 1u);
    // A pid with no process is refused.
    EXPECT_TRUE(cache->AddProcInfo(Loopback(), 4001, 0x7ffffff0));
    // 0x7ffffff0 is 2147483632 in decimal, far above the largest pid Linux hands out, so no
    // process can have it.
    EXPECT_TRUE(Traced("Failed to add process for pid: 2147483632, port: 4001"));
}

TEST_F(IdentityCacheTest, WaitForProcInfoTimesOutOrWakesWhenTheEndpointArrives) {
    auto cache = IdentityCacheImpl_dsk::Create({m_config, nullptr, m_ticker, nullptr});
    std::shared_ptr<util::ProcessInfoBase_dsk> info;
    const auto start = std::chrono::steady_clock::now();
    // A wait of 0 must look once and return at once; the 100ms limit leaves room for scheduling
    // delays.
    EXPECT_EQ(cache->WaitForProcInfo(Loopback(), 5000, info, 0), util::MakeErrorCode(util::eNotFound));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);

    // The adder may run before or after the wait below begins. The wait has to succeed in both
    // cases, by finding an endpoint already there or by being woken when it arrives.
    std::thread adder([&] { EXPECT_FALSE(cache->AddProcInfo(Loopback(), 5000, static_cast<uint32_t>(getpid()))); });
    // Checked with EXPECT, not ASSERT: returning here would destroy a thread that is not yet
    // joined, which ends the whole program.
    EXPECT_FALSE(cache->WaitForProcInfo(Loopback(), 5000, info, 5000));
    adder.join();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->GetPid(), static_cast<uint32_t>(getpid()));
}

TEST_F(IdentityCacheTest, EndedProcessIsCleanedUpWithinOnePeriodOfTheClock) {
    auto cache = IdentityCacheImpl_dsk::Create({m_config, nullptr, m_ticker, nullptr});
    auto recorder = std::make_shared<CleanupRecorder>();
    cache->ConnectProcessIdCleanup(recorder);

    pid_t child = 0;
    char sleepArg[] = "sleep";
    // Limits the child's life to 30 seconds, so one left behind by a failed assertion ends by
    // itself.
    char secondsArg[] = "30";
    char* argv[] = {sleepArg, secondsArg, nullptr};
    ASSERT_EQ(posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
    ASSERT_FALSE(cache->AddProcInfo(Loopback(), 6000, static_cast<uint32_t>(child)));
    ASSERT_FALSE(cache->AddProcInfo(Loopback(), 6001, static_cast<uint32_t>(getpid())));
    std::shared_ptr<util::ProcessInfoBase_dsk> info;
    ASSERT_FALSE(cache->GetProcInfo(Loopback(), 6000, info));
    // The child was started as /bin/sleep, but the record holds the path with links resolved, on a
    // system where /bin leads to /usr/bin.
    EXPECT_EQ(info->GetPath(), "/usr/bin/sleep");
    kill(child, SIGKILL);
    // A killed child stays in the process table as a zombie until its parent reaps it, so without
    // this call the pid would still exist at cleanup.
    waitpid(child, nullptr, 0);

    // The cleanup period is 5 seconds. At 4.9 seconds nothing is due, so the dead child's endpoint
    // is still returned; the next 100ms make exactly 5 seconds, which already counts as over.
    m_ticker->Advance(4900ms);
    EXPECT_FALSE(cache->CleanupIfDue());
    EXPECT_FALSE(cache->GetProcInfo(Loopback(), 6000, info));

    m_ticker->Advance(100ms);
    cache->Trigger();  // the monitor's next run finds the period over
    ASSERT_TRUE(recorder->WaitFor(1));
    EXPECT_EQ(recorder->Events()[0], std::set<uint32_t>{static_cast<uint32_t>(child)});
    // The lookups and the trace check follow the wait directly, so they need the cache to remove
    // the endpoints and write its trace line before it sends the event.
    EXPECT_EQ(cache->GetProcInfo(Loopback(), 6000, info), util::MakeErrorCode(util::eNotFound));
    EXPECT_FALSE(cache->GetProcInfo(Loopback(), 6001, info));
    EXPECT_TRUE(Traced("1 items removed from m_ipPortMap"));

    // The pid is reported once: the next period finds nothing to remove.
    m_ticker->Advance(5s);
    cache->CleanupIfDue();  // (or the monitor's own run, whichever comes first)
    EXPECT_EQ(recorder->Events().size(), 1u);
}

TEST_F(IdentityCacheTest, ReusedPidGetsANewRecordAndItsOldEndpointsGo) {
    auto table = std::make_shared<platform::FakeProcessTable>();
    table->AddProcess(4242, 0, 100, "/usr/bin/first");
    // Installed before the cache adds anything, because pid 4242 is to be looked up in this table
    // and not on the real system.
    platform::SetProcessTable(table);
    auto cache = IdentityCacheImpl_dsk::Create({m_config, nullptr, m_ticker, nullptr});
    auto recorder = std::make_shared<CleanupRecorder>();
    cache->ConnectProcessIdCleanup(recorder);
    ASSERT_FALSE(cache->AddProcInfo(Loopback(), 7000, 4242));

    table->AddProcess(4242, 0, 200, "/usr/bin/second");  // the pid now belongs to another process
    // Adding the pid again is where the change of process is noticed: a new record is made for
    // port 7001, while the endpoint on port 7000 stays until the next cleanup.
    ASSERT_FALSE(cache->AddProcInfo(Loopback(), 7001, 4242));
    std::shared_ptr<util::ProcessInfoBase_dsk> info;
    ASSERT_FALSE(cache->GetProcInfo(Loopback(), 7001, info));
    EXPECT_EQ(info->GetPath(), "/usr/bin/second");

    m_ticker->Advance(5s);
    cache->Trigger();
    ASSERT_TRUE(recorder->WaitFor(1));
    ASSERT_EQ(recorder->Events().size(), 1u);
    // The pid is reported although a process with that number is alive, so receivers can drop what
    // they kept for the earlier one.
    EXPECT_EQ(recorder->Events()[0], std::set<uint32_t>{4242});
    // Both endpoints carry pid 4242, yet only the older one goes: cleanup judges by the process an
    // endpoint was recorded for, not by the bare number.
    EXPECT_EQ(cache->GetProcInfo(Loopback(), 7000, info), util::MakeErrorCode(util::eNotFound));
    ASSERT_FALSE(cache->GetProcInfo(Loopback(), 7001, info));
    EXPECT_EQ(info->GetPath(), "/usr/bin/second");
}

TEST_F(IdentityCacheTest, EndpointsAreKeptApartByProtocol) {
    // A TCP socket and a UDP socket of one port belong to different users: neither is charged for
    // the other's traffic, and removing one leaves the other.
    auto table = std::make_shared<platform::FakeProcessTable>();
    table->AddProcess(5001, 0, 100, "/usr/sbin/tcpd");
    // The second argument is the uid: 0 leads to "root" below, and 65534 to whatever name the
    // system gives that id.
    table->AddProcess(5002, 65534, 100, "/usr/bin/udpc");
    platform::SetProcessTable(table);
    m_config->Put("multipleConcurrentUsers", "true");
    auto cache = IdentityCacheImpl_dsk::Create({m_config, nullptr, m_ticker, nullptr});
    ASSERT_FALSE(cache->AddProcInfo(IdentityCache_dsk::kTcp, Loopback(), 5353, 5001));
    ASSERT_FALSE(cache->AddProcInfo(IdentityCache_dsk::kUdp, Loopback(), 5353, 5002));
    // The name for uid 65534 differs between systems, so it is read here. The null check covers a
    // system without such an account.
    const std::string nobody = ::getpwuid(65534) ? ::getpwuid(65534)->pw_name : "";
    struct Case {
        uint8_t protocol;
        uint32_t pid;
        std::string user;
    };
    for (const Case& c : {Case{IdentityCache_dsk::kTcp, 5001, "root"}, Case{IdentityCache_dsk::kUdp, 5002, nobody}}) {
        SCOPED_TRACE(static_cast<int>(c.protocol));
        std::shared_ptr<util::ProcessInfoBase_dsk> info;
        ASSERT_FALSE(cache->GetProcInfo(c.protocol, Loopback(), 5353, info));
        EXPECT_EQ(info->GetPid(), c.pid);
        boost::system::error_code error;
        const auto user = cache->GetUserInfo(c.protocol, Loopback(), 5353, error);
        ASSERT_TRUE(user) << error.message();
        EXPECT_EQ(user->GetName(), c.user);
    }
    // A packet is looked up under its own protocol: a UDP datagram from 127.0.0.1:5353.
    util::AutoBuffer datagram(28);
    // The array below fills only 24 of the 28 bytes; zeroing first keeps the remaining four
    // defined.
    std::memset(datagram.Data(), 0, 28);
    const uint8_t header[] = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1, 0x14, 0xe9, 0, 53};
    std::memcpy(datagram.Data(), header, sizeof header);
    EXPECT_EQ(cache->GetProcInfoForPacket(datagram), 5002u);
    // Byte 9 of an IPv4 header is the protocol field, so this one write switches the lookup from
    // the UDP endpoint to the TCP one with address and port unchanged.
    datagram.Data()[9] = 6;  // the same source as TCP is the TCP socket's
    EXPECT_EQ(cache->GetProcInfoForPacket(datagram), 5001u);

    EXPECT_FALSE(cache->RemoveProcInfo(IdentityCache_dsk::kUdp, Loopback(), 5353));
    std::shared_ptr<util::ProcessInfoBase_dsk> info;
    EXPECT_EQ(cache->GetProcInfo(IdentityCache_dsk::kUdp, Loopback(), 5353, info),
              util::MakeErrorCode(util::eNotFound));
    ASSERT_FALSE(cache->GetProcInfo(IdentityCache_dsk::kTcp, Loopback(), 5353, info));
    EXPECT_EQ(info->GetPid(), 5001u);
    // Two endpoints were added and one removed. A count of 1 also shows that lookups, including
    // the failed one, create no entries.
    EXPECT_EQ(cache->EndpointCount(), 1u);
}

TEST_F(IdentityCacheTest, AnEndpointBelongsToTheUserOfItsSocketWhateverProcessHoldsIt) {
    // The kernel names the socket's uid; the process found for it runs as another user (or is not
    // known at all): the endpoint is charged to the socket's user, the process only names the path.
    auto table = std::make_shared<platform::FakeProcessTable>();
    table->AddProcess(6001, 0, 100, "/usr/bin/holder");
    table->AddProcess(6002, 65534, 100, "/usr/bin/own");
    platform::SetProcessTable(table);
    m_config->Put("multipleConcurrentUsers", "true");
    auto cache = IdentityCacheImpl_dsk::Create({m_config, nullptr, m_ticker, nullptr});
    const std::string nobody = ::getpwuid(65534) ? ::getpwuid(65534)->pw_name : "";
    struct Case {
        uint16_t port;
        uint32_t pid;
        uint32_t uid;
        std::string user;
        std::string path;
    };
    // The cases are a root process holding another user's socket, a process and socket of the same
    // user, a socket with no known process (pid 0, so an empty path), and a root socket held by a
    // non-root process. In each the user follows the uid and the path follows the pid.
    for (const Case& c :
         {Case{6100, 6001, 65534, nobody, "/usr/bin/holder"}, Case{6101, 6002, 65534, nobody, "/usr/bin/own"},
          Case{6102, 0, 65534, nobody, ""}, Case{6103, 6002, 0, "root", "/usr/bin/own"}}) {
        SCOPED_TRACE(c.port);
        ASSERT_FALSE(cache->AddSocketOwner(IdentityCache_dsk::kTcp, Loopback(), c.port, c.pid, c.uid, true));
        boost::system::error_code error;
        const auto user = cache->GetUserInfo(IdentityCache_dsk::kTcp, Loopback(), c.port, error);
        ASSERT_TRUE(user) << error.message();
        EXPECT_EQ(user->GetName(), c.user);
        std::shared_ptr<util::ProcessInfoBase_dsk> info;
        ASSERT_FALSE(cache->GetProcInfo(IdentityCache_dsk::kTcp, Loopback(), c.port, info));
        EXPECT_EQ(info->GetPath(), c.path);
    }
    // The endpoint records go with their connections, not with the process that held the socket.
    table->RemoveProcess(6001);
    table->RemoveProcess(6002);
    m_ticker->Advance(5s);
    EXPECT_TRUE(cache->CleanupIfDue());
    // Both processes have left the table and the period is over, yet all four endpoints remain.
    // Endpoints added through AddProcInfo behave differently and go with their process.
    EXPECT_EQ(cache->EndpointCount(), 4u);
    EXPECT_FALSE(cache->RemoveProcInfo(IdentityCache_dsk::kTcp, Loopback(), 6102));
    EXPECT_EQ(cache->EndpointCount(), 3u);
}

TEST_F(IdentityCacheTest, SingleUserModeFollowsTheConsoleUser) {
    auto signaler = std::make_shared<TestConsoleSignaler>();
    // Set before Create, so the cache must pick up a user who is already logged in and not just
    // later changes.
    signaler->Change(User("alice"));
    std::set<std::string> loggedIn{"alice"};
    std::mutex loggedInMutex;
    // Reports who still has a session. It captures locals by reference, which works because they
    // are declared before the cache and so outlive this pointer to it.
    auto cache = IdentityCacheImpl_dsk::Create({m_config, signaler, m_ticker, [&](std::set<std::string>& users) {
                                                    std::lock_guard lock(loggedInMutex);
                                                    users.insert(loggedIn.begin(), loggedIn.end());
                                                }});
    ASSERT_TRUE(cache->IsConsoleTracking());
    EXPECT_TRUE(Traced("Console user alice has logged in"));
    EXPECT_EQ(cache->GetDefaultUserName(), "alice");
    boost::system::error_code error;
    // Port 1234 was never added: with console tracking on, the console user answers for any
    // endpoint.
    auto user = cache->GetUserInfo(Loopback(), 1234, error);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->GetName(), "alice");

    signaler->Change(User("alice"));
    EXPECT_TRUE(Traced("Console user alice has not changed"));

    // Log-out while a terminal session remains keeps alice.
    signaler->Change(util::ConsoleUserInfo());
    EXPECT_TRUE(Traced("Console user alice has not fully logged out"));
    EXPECT_EQ(cache->GetCurrentConsoleUser().m_userName, "alice");
    {
        std::lock_guard lock(loggedInMutex);
        loggedIn.clear();
    }
    // The same empty value as before now logs alice out, because the session list no longer names
    // her.
    signaler->Change(util::ConsoleUserInfo());
    EXPECT_TRUE(Traced("Console user alice logged out"));
    EXPECT_FALSE(cache->GetCurrentConsoleUser().IsValid());
    EXPECT_FALSE(cache->GetDefaultUserInfo(error));
    EXPECT_EQ(error, util::MakeErrorCode(util::eNotFound));
    EXPECT_TRUE(Traced("No current console user"));

    // bob logs in, then the console switches straight to carol, who is not added to the user map.
    signaler->Change(User("bob"));
    EXPECT_EQ(cache->GetDefaultUserName(), "bob");
    signaler->Change(User("carol"));
    EXPECT_TRUE(Traced("Current console user changed.  Was: bob, Is: carol"));
    EXPECT_EQ(cache->GetCurrentConsoleUser().m_userName, "carol");
    // The default user is looked up under the current console name. Carol has no record, so there
    // is none, and bob's is not used in her place.
    EXPECT_FALSE(cache->GetDefaultUserInfo(error));
    std::shared_ptr<util::UserInfo> carol;
    EXPECT_TRUE(cache->GetUserInfoForUser("carol", carol));
}

TEST_F(IdentityCacheTest, AssignedUserAndDefaultRecord) {
    auto signaler = std::make_shared<TestConsoleSignaler>();
    signaler->Change(User("alice"));
    m_config->Put("x-assignedUser", "bob");
    auto cache = IdentityCacheImpl_dsk::Create({m_config, signaler, m_ticker, nullptr});
    boost::system::error_code error;
    auto user = cache->GetDefaultUserInfo(error);
    ASSERT_TRUE(user);
    EXPECT_FALSE(error);
    // The assigned name replaces the reported one, with AU_ put in front: "bob" becomes "AU_bob".
    // The console user remains available as the OS user name.
    EXPECT_EQ(user->GetName(), "AU_bob");
    EXPECT_EQ(user->GetDomain(), "");
    EXPECT_EQ(user->GetOSUserName(), "alice");

    // Multi-user mode: no console tracking, the default record's user.
    m_config->Put("multipleConcurrentUsers", "yes");
    // A second cache is created after the setting changes. It gets the same signaler but does not
    // track the console, and "yes" turns the mode on just as "true" does.
    auto multi = IdentityCacheImpl_dsk::Create({m_config, signaler, m_ticker, nullptr});
    EXPECT_FALSE(multi->IsConsoleTracking());
    EXPECT_EQ(multi->GetDefaultUserName(), "non-interactive-user");
}

TEST_F(IdentityCacheTest, ChangingAUsersDomainKeepsItsSessionToken) {
    auto cache = IdentityCacheImpl_dsk::Create({m_config, nullptr, m_ticker, nullptr});
    auto first = cache->AddUserForDomain("dave", "CORP", "dave");
    ASSERT_TRUE(first);
    first->SetSessionToken("token-1");
    auto second = cache->AddUserForDomain("dave", "LAB", "dave");
    ASSERT_TRUE(second);
    EXPECT_TRUE(Traced("Changing user dave's domain from CORP to LAB"));
    // The domain changes under the same user name, and the token set through the first record must
    // be found on the second, or the user would lose the session.
    EXPECT_EQ(second->GetDomain(), "LAB");
    EXPECT_EQ(second->GetSessionToken(), "token-1");
    // The token is a secret, so it must not appear in any trace line, not even while the record is
    // being changed.
    EXPECT_TRUE(m_sink.LinesContaining("token-1").empty());

    cache->RemoveUserSessionTokens();
    // The token is gone from the record already held here, so the cache clears the shared record
    // and not a private copy.
    EXPECT_EQ(second->GetSessionToken(), "");
    cache->RemoveUserInfo("dave");
    std::shared_ptr<util::UserInfo> gone;
    EXPECT_TRUE(cache->GetUserInfoForUser("dave", gone));
}

}  // namespace
}  // namespace veyra
