// The QAA listener over real loopback sockets: the answer (read with nc and jq), escaping, clients
// served side by side, silent, oversize and vanishing clients, and the version comparison.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "logging/DiagnosticLogUS.h"
#include "util/product_us/Product.h"
#include "veyra_us/orchestrator/OrchestratorFixture.h"
#include "veyra_us/qaa-comm_dsk/QaaComm_dsk.h"

namespace veyra::test {
namespace {

// A client socket connected to the listener.
class Client {
public:
    // A failed connection is only recorded, not reported; a test that depends on the connection
    // asks Connected.
    explicit Client(unsigned short port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(m_fd); }
    bool Connected() const { return m_connected; }
    // Without MSG_NOSIGNAL, writing to a connection the listener has already closed would raise
    // SIGPIPE and end the whole test program. The result is dropped because a refused request is a
    // valid outcome here.
    void Send(const std::string& data) { (void)!::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL); }
    // Everything until the listener closes (bounded wait).
    std::string ReadAll(int timeoutMs = 10000) {
        std::string out;
        char buffer[4096];
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            // The limit applies to each wait, not to the whole answer. The marker keeps a listener
            // that stays silent apart from one that closes without answering, which gives an empty
            // string.
            if (::poll(&p, 1, timeoutMs) <= 0) return out + "<timeout>";
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            // A reset counts as the end too: a listener that closes with unread request bytes may
            // cause one instead of an orderly close.
            if (n <= 0) return out;
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    int m_fd;
    bool m_connected = false;
};

class QaaCommTest : public OrchestratorTest {
protected:
    void SetUp() override {
        OrchestratorTest::SetUp();
        // Port 0 lets the system choose a free port, so tests do not collide; clients learn the
        // number from LocalPort.
        m_config->Put("qaaPort", "0");
    }
    void TearDown() override {
        // The listener goes before the base fixture takes down what it set up, such as the
        // configuration handed to the listener.
        m_qaa.reset();
        OrchestratorTest::TearDown();
    }
    QaaComm_dsk& Listen(QaaComm_dsk::Options options = {}) {
        m_qaa = QaaComm_dsk::Create(m_config, options);
        EXPECT_TRUE(m_qaa);
        m_qaa->Start();
        return *m_qaa;
    }
    // The length is given explicitly because a plain C string would end before the NUL, and the
    // NUL is what completes a request.
    std::string Ask(const std::string& request = std::string("x\0", 2)) {
        Client client(m_qaa->LocalPort());
        client.Send(request);
        return client.ReadAll();
    }
    std::string Jq(const std::string& filter) {
        // The filter is placed between single quotes for the shell, so it must not contain one.
        // With -N, nc closes its sending side once the request is written. If the answer is not
        // valid JSON, jq prints no value and the comparison fails.
        const std::string command =
            "printf 'x\\0' | nc -N 127.0.0.1 " + std::to_string(m_qaa->LocalPort()) + " | jq -c '" + filter + "'";
        FILE* pipe = ::popen(command.c_str(), "r");
        std::string out;
        char buffer[512];
        while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        if (pipe) ::pclose(pipe);
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    std::shared_ptr<QaaComm_dsk> m_qaa;
};

TEST_F(QaaCommTest, AnswerReadWithNcAndJq) {
    m_config->Put("latestVeyraVersion", "99.0.0.1");
    Listen();
    const std::string expectedCv = "\"" + QaaComm_dsk::DisplayVersion(GetAgentVersion()) + "\"";
    EXPECT_EQ(Jq(".cv"), expectedCv);
    EXPECT_EQ(Jq("[.lv,.d,.rbe,.sas,.ubv]"), "[\"99.0.0.1\",false,true,{},true]");
    // Unlike keys, keys_unsorted keeps the order in which the answer lists its members.
    EXPECT_EQ(Jq("keys_unsorted"), "[\"cv\",\"lv\",\"d\",\"rbe\",\"sas\",\"ubv\"]");
    const std::string raw = Ask();
    // Looks at the raw bytes, since jq would hide the spacing after the colons and between
    // members.
    EXPECT_EQ(raw.rfind("{\"cv\": ", 0), 0u) << raw;
    EXPECT_NE(raw.find(",\"sas\": {},\"ubv\": true}"), std::string::npos) << raw;
}

TEST_F(QaaCommTest, ValuesAreEscapedAndTheStatusMustBeAnObject) {
    // The value tries to close its string and add a second "d" member. Escaped properly, it stays
    // one string and .d keeps its own value.
    m_config->Put("latestVeyraVersion", "1\"},\"d\": true,\"x\n");
    Listen();
    EXPECT_EQ(Jq(".lv"), "\"1\\\"},\\\"d\\\": true,\\\"x\\n\"");
    EXPECT_EQ(Jq(".d"), "false");
    m_qaa->SetStatus("{\"cs\": 3, \"u\": \"bob\"}");
    EXPECT_EQ(Jq(".sas"), "{\"cs\":3,\"u\":\"bob\"}");
    // This text begins with a valid object but goes on after it, so it must not be pasted into the
    // answer. The status set before it is gone as well: the answer falls back to an empty object.
    m_qaa->SetStatus("{}, \"d\": true");
    EXPECT_EQ(Jq(".sas"), "{}");
}

TEST_F(QaaCommTest, FlagsFollowTheSettingsAndTheTunnelMode) {
    m_factory->tunnelMode = eDisabledByUser;
    m_config->Put("allowUsersToReconnect", "false");
    m_config->Put("promptForUpdate", "false");
    m_config->Put("latestVeyraVersion", "99.0");
    // The coordinator is started before the listener, so the tunnel mode is in place when the
    // answer is built. The offered 99.0 is a high version, yet ubv is false because
    // promptForUpdate is off.
    ASSERT_FALSE(Create().Start(m_interceptor));
    Listen();
    EXPECT_EQ(Jq("[.d,.rbe,.ubv]"), "[true,true,false]");
}

TEST_F(QaaCommTest, EmptyOfferedVersionIsNoUpdate) {
    Listen();
    EXPECT_EQ(Jq("[.lv,.ubv,.rbe,.d]"), "[\"\",false,true,false]");
}

TEST_F(QaaCommTest, FloodOfClientsIsServedWhileOneStaysSilent) {
    QaaComm_dsk::Options options;
    // Far longer than the flood should take, so the silent client keeps its connection throughout.
    // If clients were served one after another, the others would run into the ten second limit of
    // ReadAll.
    options.requestTimeout = std::chrono::seconds(30);
    Listen(options);
    Client silent(m_qaa->LocalPort());
    ASSERT_TRUE(silent.Connected());
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 64; ++i)
        clients.emplace_back([&] {
            const std::string answer = Ask();
            // The prefix is compared first, so back is not called on an empty answer.
            if (answer.rfind("{\"cv\": ", 0) == 0 && answer.back() == '}') ++answered;
        });
    for (auto& client : clients) client.join();
    EXPECT_EQ(answered.load(), 64);
}

TEST_F(QaaCommTest, SilentClientIsClosedAfterTheTimeLimit) {
    QaaComm_dsk::Options options;
    options.requestTimeout = std::chrono::milliseconds(200);
    Listen(options);
    Client silent(m_qaa->LocalPort());
    // Some bytes do arrive, which shows that the limit covers the complete request up to its NUL
    // and not just the first byte.
    silent.Send("no terminator");
    // An empty string means that the listener closed the connection; had it stayed open, the
    // timeout marker would be here.
    EXPECT_EQ(silent.ReadAll(), "");
    EXPECT_EQ(Ask().back(), '}');
}

TEST_F(QaaCommTest, OversizeRequestIsClosedWithoutAnswer) {
    QaaComm_dsk::Options options;
    options.maxRequestSize = 64;
    Listen(options);
    EXPECT_EQ(Ask(std::string(200, 'a') + std::string(1, '\0')), "");
    // The NUL counts towards the limit: 63 letters and the NUL make exactly 64 bytes and are still
    // answered, while the 201 bytes above are not.
    EXPECT_EQ(Ask(std::string(63, 'a') + std::string(1, '\0')).back(), '}');
}

TEST_F(QaaCommTest, ClientLeavingWithoutNulGetsNothingAndTheNextIsServed) {
    Listen();
    TraceCapture traces;
    {
        // The inner block ends the client's life, and its destructor closes the connection in the
        // middle of a request.
        Client gone(m_qaa->LocalPort());
        gone.Send("abc");
    }
    EXPECT_EQ(Ask().back(), '}');
    // Code 2 in this category is asio's end of file, the mark of a peer that closed in an orderly
    // way.
    EXPECT_EQ(traces.Count("Error reading status request (asio.misc:2)"), 1u);
}

TEST_F(QaaCommTest, RequestTextStaysOutOfTheDiagnosticLog) {
    TempDir logDir;
    logging::DiagnosticLogUS::Initialize(logDir.Path().string(), "veyr-agent-log");
    Listen();
    // The 15 bytes are 14 letters and the NUL. The logged size is 14, so the terminator is not
    // counted.
    Ask(std::string("secret-request\0", 15));
    Ask(std::string(1, '\0'));
    // The listener is stopped and the log shut down before the files are read, so that no line is
    // still to be written.
    m_qaa->Stop();
    logging::DiagnosticLogUS::Shutdown();
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(logDir.Path()))
        text += ReadFile(entry.path().string());
    EXPECT_EQ(text.find("secret-request"), std::string::npos) << text;
    EXPECT_NE(text.find("QAA: status request of 14 bytes"), std::string::npos) << text;
    // Two requests were made but one line is expected: the request holding nothing but its NUL is
    // not logged.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST_F(QaaCommTest, StopWithoutClientsTracesNoError) {
    Listen();
    TraceCapture traces;
    m_qaa->Stop();
    // Stopping ends the pending accept with an error, which must not be traced as a failure.
    EXPECT_EQ(traces.Count("QAA acceptor error"), 0u);
    EXPECT_EQ(traces.Count("Stopping QAA listener"), 1u);
}

TEST_F(QaaCommTest, PortInUseGivesNoListener) {
    Listen();
    // The first listener is still held by the fixture, so its port is really taken when the second
    // one is created.
    m_config->Put("qaaPort", std::to_string(m_qaa->LocalPort()));
    EXPECT_FALSE(QaaComm_dsk::Create(m_config));
}

// An unprivileged user who listens on the QA port first keeps the agent from nothing but the QA
// listener: the start goes on, the failure is traced.
TEST_F(QaaCommTest, PortTakenByAnotherUserLeavesTheAgentStarting) {
    if (::geteuid() != 0) GTEST_SKIP() << "[needs root] to act as another user";
    // The script prints its own process id and the port the system gave it, flushed at once
    // because the test blocks until it has read both.
    FILE* squatter = ::popen(
        "exec setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c 'import os, socket, time\n"
        "s = socket.socket()\ns.bind((\"127.0.0.1\", 0))\ns.listen()\n"
        "print(os.getpid(), s.getsockname()[1], flush=True)\ntime.sleep(120)'",
        "r");
    ASSERT_TRUE(squatter);
    int pid = 0;
    int port = 0;
    const bool read = std::fscanf(squatter, "%d %d", &pid, &port) == 2;
    struct Kill {
        FILE* pipe;
        int pid;
        ~Kill() {
            // The id stays 0 if nothing could be read, and signalling 0 would hit the test's own
            // process group. The kill must come before pclose, which waits for the child and would
            // otherwise sit out its sleep of 120 seconds.
            if (pid > 0) ::kill(pid, SIGKILL);
            ::pclose(pipe);
        }
    } kill{squatter, pid};
    // Checked only once the guard exists, so that a failure here still ends the child process.
    ASSERT_TRUE(read);
    m_config->Put("qaa", "true");
    m_config->Put("qaaPort", std::to_string(port));
    m_factory->qaaCommMaker = [config = m_config] { return QaaComm_dsk::Create(config); };
    TraceCapture traces;
    // Start returns an error value, so false means that the agent came up although the maker
    // returned no listener.
    EXPECT_FALSE(Create().Start(m_interceptor));
    EXPECT_EQ(traces.Count("QAA listener cannot listen on port " + std::to_string(port)), 1u);
    EXPECT_EQ(traces.Count("QaaComm creation failed"), 1u);
    EXPECT_TRUE(FindComponent(&ComponentCoordinator::GetVeyrConnectionManager));
    EXPECT_FALSE(FindComponent(&ComponentCoordinator::GetQaaComm));
}

struct VersionCase {
    const char* a;
    const char* b;
    // Whether a is newer than b; equal versions are not newer.
    bool newer;
};

class QaaVersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(QaaVersionTest, Compares) {
    EXPECT_EQ(QaaComm_dsk::IsNewerVersion(GetParam().a, GetParam().b), GetParam().newer)
        << GetParam().a << " vs " << GetParam().b;
}

INSTANTIATE_TEST_SUITE_P(
    Versions, QaaVersionTest,
    ::testing::Values(VersionCase{"1.2.10", "1.2.9.5", true}, VersionCase{"1.2.3", "1.2.3.456", false},
                      VersionCase{"1.2.3.456", "1.2.3.456", false}, VersionCase{"1.2.3.0456", "1.2.3.456", true},
                      VersionCase{" 2.0 ", "1.9", true}, VersionCase{"", "1.0", false},
                      VersionCase{"1.x", "1.0", false}, VersionCase{"99999999999999999999999.1", "1.1", true}));

// Only the last dot is replaced; a version without a dot is returned unchanged.
TEST(QaaDisplayVersion, LastDotBecomesBuild) {
    EXPECT_EQ(QaaComm_dsk::DisplayVersion("1.2.3.456"), "1.2.3 Build 456");
    EXPECT_EQ(QaaComm_dsk::DisplayVersion("7"), "7");
}

}  // namespace
}  // namespace veyra::test
