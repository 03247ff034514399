// veyrad's command line, root check and preference options, run as a process.
#include "VeyradFixture.h"

namespace veyra::launcher::test {
namespace {

// Starts the real binary again and again and judges it from outside, by exit status, captured
// output and what it leaves on disk. Tests with tables loop over rows of arguments and expected
// results. The others seed preferences or files through the fixture, run veyrad, then read the
// same data directory back. Within a test, runs made through Run share one root, so what an
// earlier run wrote is still there for the next. RunUnder is used where a run needs a root of its
// own.
struct CommandLineCase {
    std::vector<std::string> args;
    // An exit status holds eight bits, so a negative result wraps: -1 is seen as 255, -2 as 254
    // and -40 as 216.
    int status;
    std::string out;
};

// An option that lacks its value (255) is told apart from one given an empty value (19 for the
// customer). Some commands that cannot do their work still exit with 0, so for those rows the text
// is what shows the outcome.
TEST_F(VeyradTest, CommandLineResultsAreTheLowBitsOfTheLauncherResult) {
    const std::vector<CommandLineCase> cases = {
        {{}, 0, ""},
        {{"--bogus"}, 255, "Invalid command line parameters\n"},
        {{"--accomm"}, 255, "Invalid command line parameters\n"},
        {{"--accomm", "maybe", "--achost", "h"}, 255, "Invalid command line parameters\n"},
        {{"--settings", "-s"}, 255, "Invalid command line parameters\n"},
        {{"--customer"}, 255, "Invalid command line parameters\n"},
        {{"--customer", ""}, 19, ""},
        {{"--accomm", "1"}, 0, "Unable to perform acomm, requires achost\n"},
        {{"stray", "words", "--version"}, 0, std::string("Version: ") + GetAgentVersion() + "\n"},
        {{"--updatestore"}, 216, "Unable to update CS, doesn't exist\n"},
        {{"--tamperprotection", "off"}, 0, "Unable to set TP, CS does not exist\n"},
        {{"--machine-config=failOpen=true"}, 0, "machine config ignored\n"},
    };
    for (const auto& c : cases) {
        const VeyradRun run = Run(c.args);
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(run.status, c.status) << joined << run.out << run.err;
        EXPECT_EQ(run.out, c.out) << joined;
    }
}

// Every path under root, relative to it ("" for none).
std::string TreeUnder(const std::string& root) {
    // The iterator's order is unspecified, so callers should compare the listing only with "" or
    // search it for a part. A root that does not exist makes the iterator throw.
    std::string listing;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        listing += std::filesystem::relative(entry.path(), root).string() + "\n";
    return listing;
}

TEST_F(VeyradTest, RunsThatUseNothingLeaveAnEmptyMachineRootEmpty) {
    const std::string version = std::string("Version: ") + GetAgentVersion() + "\n";
    const std::string refused = "Invalid command line parameters\n";
    const std::vector<CommandLineCase> cases = {
        {{}, 0, ""},
        {{"stray", "words"}, 0, ""},
        {{"-v"}, 0, version},
        {{"--version"}, 0, version},
        {{"stray", "-v"}, 0, version},
        {{"--help"}, 255, refused},
        {{"-h"}, 255, refused},
        {{"--verison"}, 255, refused},
        {{"--setings"}, 255, refused},
        {{"-x"}, 255, refused},
        {{"-v", "--help"}, 255, refused},
        {{"--version", "--version"}, 255, refused},
        {{"--tamperprotection", "maybe"}, 255, refused},
    };
    // The captured output files are created in this directory. In the root under test they would
    // show up in the tree and no run could leave it empty.
    const TempDir output;
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        // A new root for each row, because the fixture's own root already holds the data directory
        // made in SetUp.
        const TempDir root;
        const VeyradRun run = RunUnder(root.Path(), output.Path(), c.args);
        EXPECT_EQ(run.status, c.status) << joined << run.out << run.err;
        EXPECT_EQ(run.out, c.out) << joined;
        EXPECT_EQ(TreeUnder(root.Path()), "") << joined;
    }
    // A command that uses the data directory makes it, with its diagnostic log, in the same root.
    const TempDir root;
    const VeyradRun run = RunUnder(root.Path(), output.Path(), {"--updatestore"});
    EXPECT_EQ(run.status, 216) << run.out << run.err;
    const std::string tree = TreeUnder(root.Path());
    // Only the start of the log's name is matched, so the rest of it may differ from run to run.
    EXPECT_NE(tree.find("Orvalle Veyr Agent/veyr-agent-log-"), std::string::npos) << tree;
}

TEST_F(VeyradTest, SpeedTestIsHandedOverBeforeTheRootCheck) {
    for (const bool unprivileged : {false, true}) {
        // The speed-test tool answers, for any user: its version, and its own refusal of an option it
        // does not know.
        const VeyradRun run = Run({"--speedtest", "-v"}, unprivileged);
        // The root check would end the unprivileged pass with 254, so 0 here shows that the
        // hand-over comes first.
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "Veyr Speedtest Utility\nVersion: 1.10\n");
        // The launcher itself accepts this preference option from root and exits with 0. A failure
        // in the root pass therefore shows that the arguments after the first went to the other
        // tool.
        EXPECT_NE(Run({"--speedtest", "--setpref=EnableTrace=1"}, unprivileged).status, 0);
    }
    // Not the first argument: a launcher option that does not exist.
    EXPECT_EQ(Run({"--version", "--speedtest"}).status, 255);
}

TEST_F(VeyradTest, UnprivilegedUserMaySendOnlyTheLogonNotice) {
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"--version"},
        {"--setpref=EnableTrace=1"},
        {"--delpref=harPath"},
        {"--settings"},
        {"--unobfuscate", "cid.lic"},
        {"--customer", "12345"},
        {"--tamperprotection", "false"},
        {"--upgradeToNetext"},
        {"--accomm", "0", "--achost", "127.0.0.1:9"},
        {"--accomm", "1", "--achost", "127.0.0.1:9", "--version"},
    };
    // Seeded so that a deletion that got through would be seen; EnableTrace is left unset to catch
    // a write in the same way.
    SetPref("harPath", "/tmp/x");
    for (const auto& args : refused) {
        // The child opens its output files before setpriv changes the user, so user 65534 needs no
        // write access to the root.
        const VeyradRun run = Run(args, true);
        EXPECT_EQ(run.status, 254) << (args.empty() ? "" : args[0]) << run.err;
        EXPECT_EQ(run.out, "Invalid command line environment\n");
    }
    EXPECT_EQ(Pref("EnableTrace"), "<absent>");
    EXPECT_EQ(Pref("harPath"), "/tmp/x");
    EXPECT_EQ(CustomerIdFile(), "<none>");
    // The unprivileged run leaves no file of its own in the data directory.
    for (const auto& entry : std::filesystem::directory_iterator(m_dataDir))
        EXPECT_EQ(entry.path().filename().string().rfind("veyr-agent-log", 0), std::string::npos);

    // The agent's own form is allowed: it sends (0) or finds no way to the service (28).
    const VeyradRun logon = Run({"--achost", "127.0.0.1:9", "-l", "1"}, true);
    EXPECT_TRUE(logon.status == 0 || logon.status == 28) << logon.status << logon.out << logon.err;
    EXPECT_EQ(logon.out, "");
}

TEST_F(VeyradTest, SetprefTakesOnlyAnAttachedValue) {
    // The detached word is treated like a stray argument: nothing is stored and the run still
    // succeeds.
    EXPECT_EQ(Run({"--setpref", "alpha=1"}).status, 0);
    EXPECT_EQ(Pref("alpha"), "<absent>");
    // Items are split at commas, then at the first equals sign, with outer blanks trimmed: " b =
    // 2=3 " gives key b and value "2=3". Three items are not stored but only one message line is
    // printed, and c=4 at the end shows that such items do not stop the list.
    const VeyradRun run = Run({"--setpref=a=1, b = 2=3 ,noequals,x-guid=9,TOLKENV=qa1,c=4"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Invalid command line parameter.\n");
    EXPECT_EQ(Pref("a"), "1");
    EXPECT_EQ(Pref("b"), "2=3");
    EXPECT_EQ(Pref("c"), "4");
    EXPECT_EQ(Pref("x-guid"), "<absent>");
    EXPECT_EQ(Pref("TOLKENV"), "<absent>");
    EXPECT_EQ(Run({"-pshort=yes"}).status, 0);
    EXPECT_EQ(Pref("short"), "yes");
    EXPECT_EQ(Run({"--setpref", "--setpref=a=2"}).status, 255);
    // The same arguments without the last one exit with 0 below, so it is the shortened option
    // name that is refused; long names must be written in full.
    EXPECT_EQ(Run({"-p", "next=1", "--delpref", "short", "--setp=guess=1"}).status, 255);
    EXPECT_EQ(Run({"-p", "next=1", "--delpref", "short"}).status, 0);
    EXPECT_EQ(Pref("next"), "<absent>");
    EXPECT_EQ(Pref("short"), "yes");
}

TEST_F(VeyradTest, StoreAndUninstallTokenKeysAreRefusedBySetprefAndDelpref) {
    SetPref("droplet", "store-bytes");
    SetPref("wdvut", "hash");
    SetPref("wdvuts", "salt");
    SetPref("harPath", "/tmp/har");
    // Mixed spellings such as "WdVuTs" check that the keys are matched without regard to case.
    for (const std::string key : {"droplet", "DROPLET", "wdvut", "WdVuTs", "CSHash", "dwip"}) {
        const VeyradRun set = Run({"--setpref=" + key + "=x,after=1"});
        EXPECT_EQ(set.status, 0);
        EXPECT_NE(set.out.find("Invalid command line parameter. " + key + " is changed only by its own command"),
                  std::string::npos)
            << set.out;
        EXPECT_EQ(Pref("after"), "1");
    }
    // harPath stands last, so its removal shows that the refused keys before it do not end the
    // list.
    const VeyradRun del = Run({"--delpref=droplet,wdvut,wdvuts,tolkenv,x-keep,harPath"});
    EXPECT_EQ(del.status, 0);
    EXPECT_EQ(Pref("droplet"), "store-bytes");
    EXPECT_EQ(Pref("wdvut"), "hash");
    EXPECT_EQ(Pref("wdvuts"), "salt");
    EXPECT_EQ(Pref("harPath"), "<absent>");
    EXPECT_NE(del.out.find("Invalid command line parameter.\n"), std::string::npos);
}

struct TagCase {
    std::string stored;  // empty: no preference
    std::string value;
    int status;
    // On a refusal this is the stored value unchanged.
    std::string expected;  // "<absent>" when removed or never written
};

// A plain value replaces the list and is lowercased, sorted and freed of duplicates:
// "Web:Finance:web" becomes "finance:web". A leading + or - edits the stored list by exactly one
// tag, so "+lab:new" and a bare "+" are refused. The tag to remove is lowercased but the stored
// ones are compared as they stand, so "-finance" does not find "Finance".
TEST_F(VeyradTest, DeviceTagsAreEditedIntoTheCompleteList) {
    const std::vector<TagCase> cases = {
        {"", "Web:Finance:web", 0, "finance:web"},
        {"finance:web", "+Lab", 0, "finance:lab:web"},
        {"finance:web", "+lab:new", 216, "finance:web"},
        {"finance:web", "+", 216, "finance:web"},
        {"finance:web", "-finance", 0, "web"},
        {"finance:web", "-Finance", 0, "web"},
        {"finance:web", "-sales", 216, "finance:web"},
        {"", "a b", 216, "<absent>"},
        {"", "a::b", 216, "<absent>"},
        {"", "a:", 216, "<absent>"},
        {"Finance:web", "-finance", 216, "Finance:web"},
    };
    for (const auto& c : cases) {
        auto prefs = Prefs();
        // The rows share one root, so an empty start has to be made by removing what the previous
        // row left.
        if (c.stored.empty())
            prefs->RemovePref(util::kVeyraAppKey, "deviceTags");
        else
            prefs->SetPref(util::kVeyraAppKey, "deviceTags", c.stored);
        (void)prefs->Commit(util::kVeyraAppKey);
        const VeyradRun run = Run({"--setpref=deviceTags=" + c.value});
        EXPECT_EQ(run.status, c.status) << c.value;
        EXPECT_EQ(Pref("deviceTags"), c.expected) << c.value;
        if (c.status != 0) {
            EXPECT_EQ(run.out, "Set failed: deviceTags\n") << c.value;
        }
    }
}

TEST_F(VeyradTest, EmptiedTagListRemovesThePreferenceAndEndsTheRun) {
    SetPref("deviceTags", "last");
    SetPref("harPath", "/tmp/har");
    // Removing the only tag ends the run at once with success: the rest of the list, the deletion
    // and the settings output are all skipped. A refused item in a list, by contrast, lets the
    // later ones go on.
    const VeyradRun run = Run({"--setpref=deviceTags=-last,later=1", "--delpref=harPath", "--settings"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Pref("deviceTags"), "<absent>");
    EXPECT_EQ(Pref("later"), "<absent>");
    EXPECT_EQ(Pref("harPath"), "/tmp/har");
}

TEST_F(VeyradTest, UnobfuscateReadsOnlyFilesInsideTheDataDirectory) {
    // The write returns an error value, so false means success.
    ASSERT_FALSE(util::crypto::WriteObfuscatedTextToFile(DataFile("cgdp.lic"), "clear text"));
    TempDir outside;
    const std::string outsideFile = outside / "secret.lic";
    ASSERT_FALSE(util::crypto::WriteObfuscatedTextToFile(outsideFile, "outside text"));
    // The link's name lies inside the data directory but its target does not, so a check of the
    // name alone would let it through.
    std::filesystem::create_symlink(outsideFile, DataFile("link.lic"));

    VeyradRun run = Run({"--unobfuscate", "cgdp.lic"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "clear text\n");
    // An absolute path is accepted too, as long as it leads into the data directory.
    run = Run({"-f" + DataFile("cgdp.lic")});
    EXPECT_EQ(run.out, "clear text\n");
    for (const std::string& name : {outsideFile, std::string("../../../../../../..") + outsideFile,
                                    std::string("link.lic"), std::string("missing.lic"), std::string(".")}) {
        run = Run({"--unobfuscate", name});
        // The status is 0 even on failure; only standard error tells the two outcomes apart.
        EXPECT_EQ(run.status, 0) << name;
        EXPECT_EQ(run.out, "") << name;
        EXPECT_EQ(run.err, "Error unobfuscating file.\n") << name;
    }
}

}  // namespace
}  // namespace veyra::launcher::test
