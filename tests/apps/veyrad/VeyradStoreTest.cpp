// veyrad's customer identity, configuration store, tamper protection and settings printout, and its
// signal to the running agent, run as a process.
#include <signal.h>

#include <chrono>
#include <thread>

#include "VeyradFixture.h"

namespace veyra::launcher::test {
namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A new reader on each call, so that a check after a run does not rest on a reader made before it.
config::ConfigStoreReader LoadStore() { return config::ConfigStoreReader(true, 0); }

TEST_F(VeyradTest, CustomerIdentityIsWrittenOnceWithMachineConfig) {
    VeyradRun run = Run({"--customer", "12345", "--au", "alice",
                         "--machine-config=failOpen=true, blockIPv6 = true,"
                         "allowQUIC=TRUE,ignoreProxySettings=1,failOpen,other=x"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The bare "failOpen" has no value and is the one entry reported. It does not undo the earlier
    // failOpen=true, and the unknown "other=x" passes without a message.
    EXPECT_EQ(run.out, "Invalid command line parameter: failOpen\n");
    EXPECT_EQ(CustomerIdFile(), R"({"customerId":"12345","tolkenv":"","assignedUser":"alice"})");
    EXPECT_EQ(Pref("x-assignedUser"), "alice");
    EXPECT_EQ(Pref("tolkenv"), "<absent>");
    {
        const auto store = LoadStore();
        ASSERT_FALSE(store.GetStatus());
        EXPECT_EQ(store.GetCustomerID(), 12345U);
        EXPECT_TRUE(store.GetFailOpen());
        EXPECT_TRUE(store.IsFailOpenSticky());
        EXPECT_TRUE(store.GetBlockIPv6());
        EXPECT_TRUE(store.IsBlockIPv6Sticky());
        // In the machine settings "true" in lower case switches on. "TRUE" here and "1" for
        // ignoreProxySettings are stored as false, yet still marked sticky, since the setting was
        // given.
        EXPECT_FALSE(store.GetAllowAllQUICTraffic());
        EXPECT_TRUE(store.IsAllowAllQUICTrafficSticky());
        EXPECT_FALSE(store.GetIgnoreProxySettings());
        EXPECT_TRUE(store.IsIgnoreProxySettingsSticky());
    }

    // The same id again: a note only; another id: refused, nothing changes.
    run = Run({"--customer", "12345", "--au", "bob"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    run = Run({"--customer", "999"});
    EXPECT_EQ(run.status, 12);
    EXPECT_EQ(run.out, "Set failed\n");
    // Neither run touched the file: "bob", given with the repeated id, was dropped as well.
    EXPECT_EQ(CustomerIdFile(), R"({"customerId":"12345","tolkenv":"","assignedUser":"alice"})");
    // Without an identity set in this run the machine settings are not taken.
    run = Run({"--machine-config=failOpen=false"});
    EXPECT_EQ(run.out, "machine config ignored\n");
    EXPECT_TRUE(LoadStore().GetFailOpen());
}

TEST_F(VeyradTest, CustomerArgumentForms) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string file;
        std::string tolkenv;
        std::string tolkhost;
    };
    // The limit on the assigned user is 64 code points, not bytes: multi64 passes with its 128
    // bytes, while u64 plus one more character, 65 code points in 66 bytes, is refused.
    const std::string u64(64, 'u');
    std::string multi64;
    for (int i = 0; i < 64; ++i) multi64 += "\xc3\xa9";  // 64 code points, 128 bytes
    // The argument splits at the colon. A first part without a dot, as "qa1", goes to tolkenv; one
    // with dots, as "lookup.example.test", goes to tolkhost. What follows a dot in the id is left
    // out of the file: "777.enrolltoken" gives 777. An id of 0 ends with success but writes
    // nothing, and a leading plus sign is dropped.
    const std::vector<Case> cases = {
        {{"--customer", "0"}, 0, "<none>", "<absent>", "<absent>"},
        {{"--customer", "qa1:0"}, 0, "<none>", "<absent>", "<absent>"},
        {{"--customer", "qa1:777.enrolltoken"}, 0, R"({"customerId":"777","tolkenv":"qa1"})", "qa1", "<absent>"},
        {{"--customer", "lookup.example.test:778"},
         0,
         R"({"customerId":"778","tolkenv":""})",
         "<absent>",
         "lookup.example.test"},
        {{"--customer", "+779"}, 0, R"({"customerId":"779","tolkenv":""})", "<absent>", "<absent>"},
        {{"--customer", "780", "--au", multi64},
         0,
         R"({"customerId":"780","tolkenv":"","assignedUser":")" + multi64 + "\"}",
         "<absent>",
         "<absent>"},
        {{"--customer", "781", "--au", u64 + "\xc3\xa9"}, 216, "<none>", "<absent>", "<absent>"},
        {{"--customer", "782", "--au", "bad\xff"}, 216, "<none>", "<absent>", "<absent>"},
    };
    for (const auto& c : cases) {
        // An identity is written once, so a file left by the case before would make the next id
        // end with 12.
        std::filesystem::remove(DataFile("cid.lic"));
        Prefs()->RemovePref(util::kVeyraAppKey, "tolkenv");
        Prefs()->RemovePref(util::kVeyraAppKey, "tolkhost");
        auto prefs = Prefs();
        prefs->RemovePref(util::kVeyraAppKey, "tolkenv");
        prefs->RemovePref(util::kVeyraAppKey, "tolkhost");
        // This preference holds the configuration store. Without it the next run starts a new
        // store, so no setting carries over from one case to the next.
        prefs->RemovePref(util::kVeyraAppKey, "droplet");
        (void)prefs->Commit(util::kVeyraAppKey);
        const VeyradRun run = Run(c.args);
        EXPECT_EQ(run.status, c.status) << c.args[1] << run.out;
        EXPECT_EQ(CustomerIdFile(), c.file) << c.args[1];
        EXPECT_EQ(Pref("tolkenv"), c.tolkenv) << c.args[1];
        EXPECT_EQ(Pref("tolkhost"), c.tolkhost) << c.args[1];
        if (c.status == 216) {
            EXPECT_TRUE(Contains(run.out, "Value for assigned user")) << run.out;
        }
    }
    // A host given with the id disables tamper protection (sticky) in a new store.
    Prefs()->RemovePref(util::kVeyraAppKey, "droplet");
    std::filesystem::remove(DataFile("cid.lic"));
    auto prefs = Prefs();
    prefs->RemovePref(util::kVeyraAppKey, "droplet");
    prefs->RemovePref(util::kVeyraAppKey, "tolkhost");
    (void)prefs->Commit(util::kVeyraAppKey);
    EXPECT_EQ(Run({"--customer", "lookup.example.test:790"}).status, 0);
    EXPECT_EQ(LoadStore().GetTamperProtectionState(), config::eTamperProtectionStickyDisabled);
}

TEST_F(VeyradTest, TamperProtectionAndUpdateStore) {
    ASSERT_EQ(Run({"--customer", "4321"}).status, 0);
    EXPECT_EQ(LoadStore().GetTamperProtectionState(), config::eTamperProtectionEnabled);
    EXPECT_EQ(Run({"--tamperprotection", "false"}).status, 0);
    EXPECT_EQ(LoadStore().GetTamperProtectionState(), config::eTamperProtectionStickyDisabled);
    // The word is read without regard to case here, unlike in the machine settings, where "TRUE"
    // does not count as true.
    EXPECT_EQ(Run({"-w", "TRUE"}).status, 0);
    EXPECT_EQ(LoadStore().GetTamperProtectionState(), config::eTamperProtectionEnabled);
    {
        config::ConfigStore store(false, 0);
        // Written directly, to get the plain disabled state, which the runs above do not produce.
        // "yes" leaves it as it is, whereas "TRUE" turned the sticky state back to enabled; "no"
        // then makes it sticky.
        store.SetTamperProtectionState(config::eTamperProtectionDisabled);
        ASSERT_TRUE(store.Commit());
    }
    EXPECT_EQ(Run({"--tamperprotection", "yes"}).status, 0);
    EXPECT_EQ(LoadStore().GetTamperProtectionState(), config::eTamperProtectionDisabled);
    EXPECT_EQ(Run({"--tamperprotection", "no"}).status, 0);
    EXPECT_EQ(LoadStore().GetTamperProtectionState(), config::eTamperProtectionStickyDisabled);
    // A lookup host of its own leaves tamper protection alone.
    SetPref("tolkhost", "other.example.test");
    EXPECT_EQ(Run({"--tamperprotection", "on"}).status, 0);
    // With the host set, "on" ends with 0 but the sticky state stays; without a host, "TRUE"
    // lifted the same state above.
    EXPECT_EQ(LoadStore().GetTamperProtectionState(), config::eTamperProtectionStickyDisabled);

    EXPECT_EQ(Run({"--updatestore"}).status, 0);
    // A store that no longer loads: its error is the result.
    SetPref("droplet", "short");
    const VeyradRun broken = Run({"--updatestore"});
    EXPECT_EQ(broken.status, 13) << broken.out;
    EXPECT_EQ(Run({"--tamperprotection", "on"}).status, 13);
}

TEST_F(VeyradTest, SettingsPrintsIdentityStoreAndMachineFacts) {
    VeyradRun run = Run({"--settings"});
    EXPECT_EQ(run.status, 1);  // no agent runs
    EXPECT_EQ(run.out.rfind("customer id: N/A\nMachine Hash: ", 0), 0U) << run.out;
    EXPECT_TRUE(Contains(run.out, "ViDodado Mode: Disabled\n"));

    // The launcher's allowQUIC is the store's allowAllQUICTraffic, printed as "allow quic" (the
    // manual gives all three names).
    ASSERT_EQ(Run({"--customer", "qa2:5555", "--au", "carol", "--machine-config=failOpen=true,allowQUIC=true"}).status,
              0);
    SetPref("deviceTags", "lab:web");
    SetPref("wdvut", "x");
    SetPref("viDodado", "true");
    SetPref("cloudFirst", "true");
    run = Run({"--version", "--settings"});
    const std::string expectedStart = std::string("Version: ") + GetAgentVersion() +
                                      "\ntolkenv: qa2\ncustomer id: 5555\nassigned user: carol\nversion: 8\n"
                                      "customer id(CS): 5555\nfail open (sticky): true\ntamper protection: enabled\n"
                                      "multiple concurrent users: false\n";
    // The start is compared as one block, which also fixes the order of its lines. Lines further
    // down depend in part on the machine, so several of them are looked for by their label alone.
    EXPECT_EQ(run.out.rfind(expectedStart, 0), 0U) << run.out;
    for (const std::string line :
         {"\nallow quic (sticky): true\n", "block ipv6: ", "intercept mode: ", "skip L2 frame hooks: ", "machine id: ",
          "installation type: ", "Stored Hash: ", "Device Tags: lab:web\n", "Uninstall token is set\n",
          "ViDodado Mode: Enabled, Cloud First\n"})
        EXPECT_TRUE(Contains(run.out, line)) << line << "\n" << run.out;
    // The word the agent reads on SIGUSR2 for its configuration state dump.
    EXPECT_EQ(Pref("signalAction"), "dcmvs");
}

// A stand-in agent: a copy of sleep under the agent's program name, so that /proc/<pid>/exe names it.
class FakeAgent {
public:
    // Waits, for about 2 s at most, until /proc shows the child running the copy. Right after the
    // fork the child's exe link still names the test program, so a veyrad run at that moment would
    // not find the agent's name.
    FakeAgent(const TempDir& dir, const std::string& name) {
        const std::string program = dir / name;
        std::filesystem::copy_file("/bin/sleep", program, std::filesystem::copy_options::overwrite_existing);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Until the program runs as itself.
        for (int i = 0; i < 200; ++i) {
            // readlink writes no ending zero; the zeroed buffer and the size less one provide it.
            char target[4096] = {};
            if (::readlink(("/proc/" + std::to_string(m_pid) + "/exe").c_str(), target, sizeof target - 1) > 0 &&
                std::string(target) == program)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // After EndedBy has reaped the process, m_pid is -1 and nothing is done, since the system may
    // have given the old number to another process. Otherwise the kill is followed by a wait, so
    // that no zombie stays.
    ~FakeAgent() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t Pid() const { return m_pid; }
    // The signal that ended it within a second, or 0 while it runs.
    int EndedBy() {
        // 100 rounds of 10 ms make up the second, so a process that still runs costs the caller
        // the whole of it.
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                // -1 means that it ended without a signal, kept apart from the 0 for a process
                // that still runs.
                return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }

private:
    pid_t m_pid = -1;
};

TEST_F(VeyradTest, SettingsSignalsOnlyTheAgentOfThePidFile) {
    TempDir programs;
    // Two programs of the same name need two directories. The copy started from this one bears the
    // agent's name but stands in no pid file, so it must survive the whole test.
    TempDir otherPrograms;
    FakeAgent agent(programs, "veyra-sysext");
    FakeAgent sameName(otherPrograms, "veyra-sysext");
    FakeAgent other(programs, "other-program");
    const std::string runDir = m_root.Path() + "/run/veyra-agent";
    std::filesystem::create_directories(runDir);

    // No pid file: nothing is signalled, whatever runs under the agent's name.
    EXPECT_EQ(Run({"--settings"}).status, 1);
    // A pid file naming another program: refused.
    WriteFileText(runDir + "/veyra-sysext.pid", std::to_string(other.Pid()) + "\n");
    EXPECT_EQ(Run({"--settings"}).status, 1);
    // A pid file that others may write is not trusted.
    WriteFileText(runDir + "/veyra-sysext.pid", std::to_string(agent.Pid()) + "\n");
    std::filesystem::permissions(runDir + "/veyra-sysext.pid", std::filesystem::perms(0666));
    EXPECT_EQ(Run({"--settings"}).status, 1);
    // sleep does not handle SIGUSR2, whose default action ends a process. That it still runs shows
    // that none of the three runs above signalled it.
    EXPECT_EQ(agent.EndedBy(), 0);

    // The file and the pid in it are those of the refused run before; the mode is the one thing
    // that changes.
    std::filesystem::permissions(runDir + "/veyra-sysext.pid", std::filesystem::perms(0644));
    const VeyradRun run = Run({"--settings"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(agent.EndedBy(), SIGUSR2);
    EXPECT_EQ(sameName.EndedBy(), 0);
    EXPECT_EQ(other.EndedBy(), 0);
}

}  // namespace
}  // namespace veyra::launcher::test
