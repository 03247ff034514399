// The built purge-helper on a temporary machine root: who may run it, the uninstall token, an agent
// that does not stop, the uninstaller's socket, and a whole install, run and uninstall.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "../../purge_us/PurgeTestSupport.h"
#include "HelperRig.h"
#include "config/UninstallTokenAndPrivacy.h"
#include "fake/paths/FixedRootPathResolver.h"
#include "paths/PathResolver.h"
#include "purge_us/UninstallerChannel.h"
#include "util/preferences_us/Preferences.h"

namespace veyra::test {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "Adm1n-Uninstall-Token";
const std::string kSalt = "c2FsdC1mb3ItdG9rZW4=";
const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid", "65534",
                                            "--regid",          "65534",   "--clear-groups"};
const std::string kNotRoot = "Administrative privileges are required to uninstall Orvalle Veyr Agent\n";

// A root that holds what an installation and a running agent leave: the agent's program (a copy of
// sleep), its unit, the list of installed files, and the data directory with the preferences.
class MachineRoot {
public:
    MachineRoot() {
        ::chmod(m_dir.Path().c_str(), 0755);
        m_root = m_dir.Path().string();
        m_agent = m_root + VEYRA_TEST_AGENT_PROGRAM;
        m_unit = m_root + VEYRA_TEST_INSTALL_PREFIX "/lib/systemd/system/veyra-sysext.service";
        m_list = m_root + VEYRA_TEST_INSTALLED_FILES;
        m_dataDir = m_root + "/Library/Application Support/Orvalle Veyr Agent";
    }
    const std::string& Root() const { return m_root; }
    const std::string& Agent() const { return m_agent; }
    const std::string& DataDir() const { return m_dataDir; }

    // What the machine holds before the installation: the system's own folders.
    const std::set<std::string>& Pristine() const { return m_pristine; }

    void Install() {
        for (const auto& path : {m_agent, m_unit, fs::path(m_list).parent_path().string(), m_dataDir})
            fs::create_directories(fs::path(path).parent_path());
        fs::create_directories(m_root + "/run");
        m_pristine = ListTree(m_root);
        fs::create_directories(fs::path(m_list).parent_path());
        fs::copy_file("/bin/sleep", m_agent);
        WriteFile(m_unit, "[Service]\n");
        WriteFile(m_list, std::string(VEYRA_TEST_AGENT_PROGRAM) +
                              "\n" VEYRA_TEST_INSTALL_PREFIX "/lib/systemd/system/veyra-sysext.service\n" +
                              VEYRA_TEST_INSTALLED_FILES "\n");
        fs::create_directories(m_dataDir);
        WriteFile(m_dataDir + "/veyr-agent-log-20261217.log", "log\n");
        WithRoot([] {
            auto prefs = util::Preferences::Create(util::kVeyraAppKey);
            prefs->SetPref(util::kVeyraAppKey, "tolkhost", "tolk.example.test");
            prefs->Commit(util::kVeyraAppKey);
        });
    }
    void SetToken() {
        const std::string hash = PythonPbkdf2(kToken, kSalt);
        ASSERT_EQ(hash.size(), 64u);
        bool stored = false;
        WithRoot([&] { stored = config::SetUninstallToken(hash, kSalt); });
        ASSERT_TRUE(stored);
    }
    template <typename F>
    void WithRoot(F body) {
        platform::SetPathResolver(std::make_shared<platform::FixedRootPathResolver>(m_root));
        body();
        platform::SetPathResolver(nullptr);
    }
    ToolRun Run(const std::vector<std::string>& args, const std::string& input = {},
                const std::vector<std::string>& prefix = {}, const std::vector<std::string>& env = {}) const {
        return RunTool(m_root, prefix, args, input, env);
    }

private:
    TempDir m_dir;
    std::string m_root, m_agent, m_unit, m_list, m_dataDir;
    std::set<std::string> m_pristine;
};

class PurgeHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "[needs root]";
    }
};

TEST_F(PurgeHelperTest, UnprivilegedUserIsTurnedAwayWithoutEffect) {
    MachineRoot machine;
    machine.Install();
    machine.SetToken();
    // The root's folders are open to the user, so that only the tool's own check stands in the way.
    ::chmod(machine.DataDir().c_str(), 0755);
    const auto before = ListTree(machine.Root());
    const std::vector<std::vector<std::string>> argumentSets = {
        {}, {"--uninstaller"}, {"-ut", "-"}, {"-ut", kToken}, {"anything"}};
    for (const auto& args : argumentSets) {
        const auto run = machine.Run(args, kToken + "\n", kAsNobody);
        EXPECT_EQ(run.exitCode, 208) << (args.empty() ? "" : args[0]);
        EXPECT_EQ(run.output, kNotRoot);
    }
    EXPECT_EQ(ListTree(machine.Root()), before);
}

TEST_F(PurgeHelperTest, TokenIsRequiredAndNeverTakenFromTheCommandLine) {
    MachineRoot machine;
    machine.Install();
    machine.SetToken();
    // The first run as root keeps the machine's identity in the data directory, as every program of
    // the agent does.
    EXPECT_EQ(machine.Run({"-ut", "-"}, "wrong\n").exitCode, 255);
    const auto before = ListTree(machine.Root());
    const struct {
        std::vector<std::string> args;
        std::string input;
        std::string output;
    } cases[] = {
        {{}, "", "Wrong number of arguments, requires uninstall token/password\n"},
        {{"-ut"}, kToken + "\n", kUsage},
        {{"-x", "-"}, kToken + "\n", kUsage},
        {{"-ut", kToken}, "", kUsage},
        {{"-ut", "-"}, "wrong-token\n", "Invalid uninstall token\n"},
        {{"-ut", "-"}, "adm1n-uninstall-token\n", "Invalid uninstall token\n"},
        {{"-ut", "-"}, "", "Invalid uninstall token\n"},
    };
    for (const auto& c : cases) {
        const auto run = machine.Run(c.args, c.input);
        EXPECT_EQ(run.exitCode, 255) << c.output;
        EXPECT_EQ(run.output, c.output);
    }
    EXPECT_EQ(ListTree(machine.Root()), before);
    // The right token on standard input: everything goes.
    const auto run = machine.Run({"-ut", "-"}, kToken + "\n");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(ListTree(machine.Root()), machine.Pristine());
}

// Without a token too, a typo removes nothing: only no argument (and the uninstaller's own) starts
// the uninstall.
TEST_F(PurgeHelperTest, WithoutTokenUnknownArgumentsRemoveNothing) {
    MachineRoot machine;
    machine.Install();
    const auto before = ListTree(machine.Root());
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"whatever", "-ut"}, {"--bogus"}, {"--help"}, {"-h"}, {"-ut"}, {"-ut", "-", "x"}}) {
        const auto run = machine.Run(args);
        EXPECT_EQ(run.exitCode, 255) << args[0];
        EXPECT_EQ(run.output, kUsage) << args[0];
    }
    EXPECT_EQ(ListTree(machine.Root()), before);
    const auto run = machine.Run({"-ut", "-"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(ListTree(machine.Root()), machine.Pristine());
}

// The folders the installation noted as made by it go last, each only when empty; the last line
// names the ones kept.
TEST_F(PurgeHelperTest, FoldersTheInstallMadeGoWhenEmptyAndTheLastLineNamesThoseKept) {
    MachineRoot machine;
    machine.Install();
    const std::string folders = machine.Root() + VEYRA_TEST_INSTALLED_FOLDERS;
    fs::create_directories(machine.Root() + "/opt/made/inner");
    fs::create_directories(machine.Root() + "/opt/kept");
    WriteFile(machine.Root() + "/opt/kept/since-then", "a file of someone else\n");
    fs::create_directories(machine.Root() + "/srv/machines-own");
    WriteFile(folders, "/opt/made/inner\n/opt/made\n/opt/kept\n/opt\n");
    ::chmod(folders.c_str(), 0644);
    const auto run = machine.Run({});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_FALSE(fs::exists(machine.Root() + "/opt/made"));
    EXPECT_TRUE(fs::exists(machine.Root() + "/opt/kept/since-then"));
    EXPECT_TRUE(fs::exists(machine.Root() + "/srv/machines-own"));
    EXPECT_EQ(run.output, "Orvalle Veyr Agent was removed; these folders it made were kept, as they are not empty: " +
                              machine.Root() + "/opt/kept, " + machine.Root() + "/opt\n");
}

// An agent that ignores its stop signal keeps the uninstall from succeeding: nothing of the
// product is removed and the tool says why.
TEST_F(PurgeHelperTest, AgentThatDoesNotStopFailsTheUninstall) {
    MachineRoot machine;
    machine.Install();
    int in = -1, out = -1;
    const pid_t agent = StartProgram({"/bin/sh", "-c", "trap '' TERM; exec \"$0\" 600", machine.Agent()}, {}, in, out);
    ASSERT_GT(agent, 0);
    ::close(in);
    ::close(out);
    std::this_thread::sleep_for(300ms);
    const auto before = ListTree(machine.Root());
    const auto run = machine.Run({}, "", {}, {"VEYRA_PURGE_STOP_SECONDS=2"});
    EXPECT_EQ(run.exitCode, 4);
    EXPECT_EQ(run.output,
              "Orvalle Veyr Agent is still running (process " + std::to_string(agent) + ") and was not removed.\n");
    EXPECT_EQ(ListTree(machine.Root()), before);
    ::kill(agent, SIGKILL);
    ::waitpid(agent, nullptr, 0);
    // Once it is gone the uninstall completes.
    EXPECT_EQ(machine.Run({}).exitCode, 0);
    EXPECT_FALSE(fs::exists(machine.Agent()));
}

// The uninstaller's side of the socket: the token asked over it (three attempts), the progress and
// the final state.
class UninstallerSide {
public:
    explicit UninstallerSide(MachineRoot& machine, std::vector<std::string> env = {}) : m_machine(machine) {
        env.push_back("VEYRA_ROOT=" + machine.Root());
        m_pid = StartProgram({VEYRA_PURGE_HELPER_PATH, "--uninstaller"}, env, m_in, m_out);
        machine.WithRoot([&] {
            std::string reason;
            bool refused = false;
            for (int i = 0; i < 100 && !m_client.Connect(m_pid, reason, refused) && !refused; ++i)
                std::this_thread::sleep_for(50ms);
        });
    }
    bool Connected() const { return m_client.Descriptor() >= 0; }
    purge::UninstallerClient& Client() { return m_client; }
    // The lines the tool sends until it closes or `last` is seen; tokens are answered from the list
    // and state reports with "ok".
    std::vector<std::string> Converse(std::vector<std::string> tokens) {
        std::vector<std::string> lines;
        std::string line;
        while (m_client.Reader().ReadLine(line, 30s)) {
            lines.push_back(line);
            if (line.rfind("token-required", 0) == 0) {
                m_client.Send("token\t" + (tokens.empty() ? std::string() : tokens.front()));
                if (!tokens.empty()) tokens.erase(tokens.begin());
            } else if (line.rfind("state\t", 0) == 0) {
                m_client.Send("ok");
            }
        }
        return lines;
    }
    ToolRun Finish() { return FinishProgram(m_pid, m_in, m_out, ""); }

private:
    MachineRoot& m_machine;
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    purge::UninstallerClient m_client;
};

TEST_F(PurgeHelperTest, UninstallerGetsThreeTokenAttemptsAndTheProgress) {
    {
        MachineRoot machine;
        machine.Install();
        machine.SetToken();
        EXPECT_EQ(machine.Run({"-ut", "-"}, "wrong\n").exitCode, 255);
        const auto before = ListTree(machine.Root());
        UninstallerSide side(machine);
        ASSERT_TRUE(side.Connected());
        const auto lines = side.Converse({"one", "two", "three", kToken});
        EXPECT_EQ(lines, (std::vector<std::string>{"token-required\t3", "token-invalid\t2", "token-required\t2",
                                                   "token-invalid\t1", "token-required\t1", "token-invalid\t0",
                                                   "token-refused"}));
        const auto run = side.Finish();
        EXPECT_EQ(run.exitCode, 255);
        EXPECT_EQ(run.output, "Invalid uninstall token\n");
        EXPECT_EQ(ListTree(machine.Root()), before);
    }
    MachineRoot machine;
    machine.Install();
    machine.SetToken();
    UninstallerSide side(machine);
    ASSERT_TRUE(side.Connected());
    const auto lines = side.Converse({"wrong", kToken});
    EXPECT_EQ(lines,
              (std::vector<std::string>{"token-required\t3", "token-invalid\t2", "token-required\t2", "token-accepted",
                                        "status\tStarting uninstall", "state\t2\t0", "percent\t55", "percent\t66",
                                        "percent\t77", "percent\t85", "percent\t88", "percent\t90", "percent\t93",
                                        "percent\t96", "percent\t100", "state\t0\t0"}));
    EXPECT_EQ(side.Finish().exitCode, 0);
    EXPECT_EQ(ListTree(machine.Root()), machine.Pristine());
}

// A token that never comes (standard input held open, an uninstaller that never answers) ends the
// wait at its limit like a wrong token.
TEST_F(PurgeHelperTest, WaitForTheTokenEnds) {
    MachineRoot machine;
    machine.Install();
    machine.SetToken();
    int in = -1, out = -1;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = StartProgram({VEYRA_PURGE_HELPER_PATH, "-ut", "-"},
                                   {"VEYRA_ROOT=" + machine.Root(), "VEYRA_PURGE_TOKEN_SECONDS=1"}, in, out);
    std::string output;
    char buffer[256];
    for (ssize_t n; (n = ::read(out, buffer, sizeof buffer)) > 0;) output.append(buffer, size_t(n));
    const auto run = FinishProgram(pid, in, out, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(run.exitCode, 255);
    EXPECT_EQ(output, "Invalid uninstall token\n");

    UninstallerSide side(machine, {std::string("VEYRA_PURGE_TOKEN_SECONDS=1")});
    ASSERT_TRUE(side.Connected());
    std::string line;
    EXPECT_TRUE(side.Client().Reader().ReadLine(line, 5s));
    EXPECT_EQ(line, "token-required\t3");
    const auto silent = side.Finish();
    EXPECT_EQ(silent.exitCode, 255);
    EXPECT_EQ(silent.output, "Invalid uninstall token\n");
    EXPECT_TRUE(fs::exists(machine.DataDir()));
}

}  // namespace
}  // namespace veyra::test
