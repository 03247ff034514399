// Several users at once: the agent in the lab with "multipleConcurrentUsers", two throwaway local
// users in the client namespace. Each user's connections reach the datapod through that user's own
// tunnel, also when both users open many connections to one destination at the same moment; the
// datapod names the user signed on in the session that carried each request.

#include <pwd.h>
#include <signal.h>

#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "tests/lab/LabFixture.h"

namespace veyra::lab {
namespace {

using std::chrono::seconds;

// A local user made for the test (no home, a login shell, so that the agent treats it as
// interactive); removed with every process it still runs when the test ends, even on failure.
class ThrowawayUser {
public:
    explicit ThrowawayUser(std::string name) : m_name(std::move(name)) {
        m_made = Shell("useradd -M -N -s /bin/bash '" + m_name + "'");
        if (const passwd* entry = ::getpwnam(m_name.c_str())) {
            m_uid = entry->pw_uid;
            m_gid = entry->pw_gid;
        }
    }
    ~ThrowawayUser() {
        if (m_uid < 0) return;
        // The user's processes, by id: a few rounds, as a dying shell may still start one.
        for (int round = 0; round < 10 && KillProcesses() > 0; ++round)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Shell("userdel -f '" + m_name + "'");
    }
    ThrowawayUser(const ThrowawayUser&) = delete;
    ThrowawayUser& operator=(const ThrowawayUser&) = delete;

    bool Made() const { return m_uid >= 0; }
    const Result& MadeResult() const { return m_made; }
    const std::string& Name() const { return m_name; }
    // The command line run as this user.
    std::string As(const std::string& command) const {
        return "setpriv --reuid=" + std::to_string(m_uid) + " --regid=" + std::to_string(m_gid) + " --clear-groups " +
               command;
    }

private:
    int KillProcesses() const {
        int killed = 0;
        std::error_code ec;
        for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string pid = it->path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream status(it->path() / "status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("Uid:", 0) != 0) continue;
                std::istringstream fields(line.substr(4));
                long real = -1;
                fields >> real;
                if (real == m_uid && ::kill(std::stoi(pid), SIGKILL) == 0) ++killed;
                break;
            }
        }
        return killed;
    }

    std::string m_name;
    Result m_made;
    long m_uid = -1;
    long m_gid = -1;
};

// "<signed-on user> GET <path> HTTP/1.1" lines of both datapods: path -> the users whose sessions
// carried it.
std::map<std::string, std::set<std::string>> CarriedBy(const Lab& lab) {
    std::map<std::string, std::set<std::string>> carried;
    for (const char* file : {"run/datapod1.requests", "run/datapod2.requests"}) {
        std::istringstream lines(ReadFile(lab.State() / file));
        std::string user, method, path;
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            if (words >> user >> method >> path) carried[path].insert(user);
        }
    }
    return carried;
}

// The local user name as the datapod sees it signed on (possibly workgroup-qualified).
bool IsSignOnOf(const std::string& signedOn, const std::string& user) {
    return signedOn == user || (signedOn.size() > user.size() && signedOn.compare(signedOn.size() - user.size() - 1,
                                                                                  std::string::npos, "\\" + user) == 0);
}

// A connection from a socket bound to the agent's tunnel device, sending one request.
std::string BoundProbe(const std::string& path) {
    return "python3 -c 'import socket; s = socket.socket(); s.settimeout(10); "
           "s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b\"veyra0\"); "
           "s.connect((\"198.51.100.2\", 80)); s.sendall(b\"GET " +
           path + " HTTP/1.0\\r\\nHost: web.lab.test\\r\\n\\r\\n\"); s.recv(100)'";
}

class LabMultiUserTest : public LabAgentFixture {
protected:
    void SetUp() override {
        LabTest::SetUp();
        if (IsSkipped()) return;
        if (Shell("command -v useradd userdel setpriv").status != 0)
            GTEST_SKIP() << "[needs package] passwd and util-linux (useradd, userdel, setpriv)";
        BringUpLab("mu", "--multi-user");
        if (HasFatalFailure()) return;
        const std::string tag = ProgramTag();
        for (const char* suffix : {"a", "b"}) {
            m_users.push_back(std::make_unique<ThrowawayUser>("vmu" + tag + suffix));
            ASSERT_TRUE(m_users.back()->Made()) << m_users.back()->MadeResult().output;
        }
    }
    void TearDown() override {
        m_agent.reset();
        m_users.clear();
        LabAgentFixture::TearDown();
    }

    // A shell line that fetches the path as the user in the client namespace, its answer to file.
    std::string FetchLine(const ThrowawayUser& user, const std::string& path, const fs::path& file) const {
        return m_lab->InClient(user.As("curl -sS --max-time 40 http://web.lab.test" + path)) + " > '" + file.string() +
               "' 2>&1";
    }

    std::vector<std::unique_ptr<ThrowawayUser>> m_users;
};

TEST_F(LabMultiUserTest, EachUsersConnectionsGoThroughThatUsersOwnTunnelUnderARace) {
    ASSERT_TRUE(m_agent->Start());
    ASSERT_TRUE(m_agent->WaitForDiagnostic("Connection to Veyr successful", seconds(60))) << m_agent->Diagnostic();
    // Capture is on once root's own connection (a non-interactive user: the system tunnel) is tunnelled.
    ASSERT_TRUE(WaitUntil(
        [&] { return m_agent->Fetch("http://web.lab.test/mu/root").output == "client 198.51.100.11\n"; }, seconds(30)))
        << m_agent->Diagnostic();
    const fs::path out = m_lab->State() / "run/mu";
    fs::create_directories(out);

    // Each user's first connection brings that user's tunnel up (its first SYNs wait for it).
    for (const auto& user : m_users) {
        const fs::path file = out / (user->Name() + "-first");
        const Result first = Shell(FetchLine(*user, "/mu/" + user->Name() + "/first", file));
        EXPECT_EQ(ReadFile(file), "client 198.51.100.11\n") << first.output << m_agent->Diagnostic();
    }

    // Then both users at once, many connections each, all to the same destination; meanwhile the
    // second user also sends straight into the tunnel device from sockets of its own (which the
    // interception may refuse): those never travel in the first user's tunnel.
    constexpr int kEach = 12;
    const ThrowawayUser& prober = *m_users.back();
    std::string race;
    for (int i = 0; i < kEach; ++i) {
        for (const auto& user : m_users)
            race += "( " +
                    FetchLine(*user, "/mu/" + user->Name() + "/" + std::to_string(i),
                              out / (user->Name() + "-" + std::to_string(i))) +
                    " ) & ";
        if (i % 3 == 0)
            race += "( " +
                    m_lab->InClient(prober.As(BoundProbe("/mu/" + prober.Name() + "/bound-" + std::to_string(i)))) +
                    " > /dev/null 2>&1 ) & ";
    }
    race += "wait";
    Shell(race);

    const auto carried = CarriedBy(*m_lab);
    for (const auto& [path, users] : carried) {
        if (path.find("/bound-") == std::string::npos) continue;
        for (const std::string& signedOn : users)
            EXPECT_TRUE(IsSignOnOf(signedOn, prober.Name())) << path << " was carried in the session of " << signedOn;
    }
    for (const auto& user : m_users) {
        SCOPED_TRACE(user->Name());
        for (int i = -1; i < kEach; ++i) {
            const std::string label = i < 0 ? "first" : std::to_string(i);
            const std::string path = "/mu/" + user->Name() + "/" + label;
            EXPECT_EQ(ReadFile(out / (user->Name() + "-" + label)), "client 198.51.100.11\n") << path;
            const auto found = carried.find(path);
            ASSERT_NE(found, carried.end()) << path << " reached no datapod";
            for (const std::string& signedOn : found->second)
                EXPECT_TRUE(IsSignOnOf(signedOn, user->Name()))
                    << path << " was carried in the session of " << signedOn;
        }
    }
}

// A client of one user: `processes` processes at once, each opening its share of `requests`
// connections to the web server at once (one thread each, up to three attempts), every request with
// a path of its own (/mu/<user>/bulk-<n>); prints the number of answers that came back through a
// datapod.
constexpr const char* kBulkClient = R"(import socket, subprocess, sys, threading, time
user, requests, processes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
if len(sys.argv) > 4:
    web, first, last = sys.argv[4], int(sys.argv[5]), int(sys.argv[6])
    answered = []
    def fetch(n):
        for attempt in range(3):
            try:
                s = socket.create_connection((web, 80), timeout=60)
                s.sendall(b"GET /mu/%s/bulk-%d HTTP/1.0\r\nHost: web.lab.test\r\n\r\n" % (user.encode(), n))
                data = b""
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                s.close()
                if b"client 198.51.100.1" in data:
                    answered.append(n)
                    return
            except OSError:
                pass
    threads = [threading.Thread(target=fetch, args=(n,)) for n in range(first, last)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(len(answered))
else:
    # The name once, for every process (the race is about connections, not about name look-ups).
    for attempt in range(10):
        try:
            web = socket.gethostbyname("web.lab.test")
            break
        except OSError:
            time.sleep(1)
    share = (requests + processes - 1) // processes
    children = [subprocess.Popen([sys.executable, sys.argv[0], user, "0", "0", web, str(f),
                                  str(min(f + share, requests))], stdout=subprocess.PIPE)
                for f in range(0, requests, share)]
    print(sum(int(c.communicate()[0] or 0) for c in children))
)";

// Requests per user in the bulk race: VEYRA_LAB_MU_REQUESTS, else a number CI runs quickly.
int BulkRequests() {
    const char* wanted = std::getenv("VEYRA_LAB_MU_REQUESTS");
    const int requests = wanted != nullptr ? std::atoi(wanted) : 0;
    return requests > 0 ? requests : 200;
}

TEST_F(LabMultiUserTest, EveryOneOfManyConcurrentRequestsGoesOutInItsOwnUsersSession) {
    ASSERT_TRUE(m_agent->Start());
    ASSERT_TRUE(m_agent->WaitForDiagnostic("Connection to Veyr successful", seconds(60))) << m_agent->Diagnostic();
    ASSERT_TRUE(WaitUntil(
        [&] { return m_agent->Fetch("http://web.lab.test/mu/root").output == "client 198.51.100.11\n"; }, seconds(30)))
        << m_agent->Diagnostic();
    const fs::path out = m_lab->State() / "run/mu";
    fs::create_directories(out);
    for (const auto& user : m_users) {
        const fs::path file = out / (user->Name() + "-first");
        const Result first = Shell(FetchLine(*user, "/mu/" + user->Name() + "/first", file));
        ASSERT_EQ(ReadFile(file), "client 198.51.100.11\n") << first.output << m_agent->Diagnostic();
    }
    const fs::path client = out / "bulk_client.py";
    std::ofstream(client) << kBulkClient;
    fs::permissions(out, fs::perms::all);
    fs::permissions(client, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

    // Both users at once, all to one destination, from many processes that come and go.
    const int requests = BulkRequests();
    const int processes = std::max(1, requests / 10);
    std::string race;
    for (const auto& user : m_users)
        race += "( " +
                m_lab->InClient(user->As("/usr/bin/python3 '" + client.string() + "' " + user->Name() + " " +
                                         std::to_string(requests) + " " + std::to_string(processes))) +
                " > '" + (out / (user->Name() + "-bulk")).string() + "' 2>&1 ) & ";
    race += "wait";
    Shell(race);

    // The datapods' logs judge: every request reached one, in a session of its own user only.
    const auto carried = CarriedBy(*m_lab);
    for (const auto& user : m_users) {
        SCOPED_TRACE(user->Name());
        EXPECT_EQ(ReadFile(out / (user->Name() + "-bulk")), std::to_string(requests) + "\n");
        int missing = 0;
        int elsewhere = 0;
        std::string example;
        for (int n = 0; n < requests; ++n) {
            const std::string path = "/mu/" + user->Name() + "/bulk-" + std::to_string(n);
            const auto found = carried.find(path);
            if (found == carried.end()) {
                ++missing;
                continue;
            }
            for (const std::string& signedOn : found->second) {
                if (IsSignOnOf(signedOn, user->Name())) continue;
                ++elsewhere;
                if (example.empty()) example = path + " was carried in the session of " + signedOn;
            }
        }
        EXPECT_EQ(missing, 0) << "requests that reached no datapod";
        EXPECT_EQ(elsewhere, 0) << "requests carried in another session, for example " << example;
    }
}

}  // namespace
}  // namespace veyra::lab
