// The whole product in the lab, as an administrator and a desktop user meet it: `cmake --install`
// into the client's machine root, the launcher enrolling the customer with the cloud, the agent
// started from the installed unit's command line, the status application on the desktop of an
// unprivileged user (Xvfb, a private session bus), a disable with a reason and the enable, refusals
// of what a user may not ask, the cloud's block notice on that desktop, the statistics and the
// posted events, and the uninstall tool leaving the machine as it was before the install.
// One lab for the whole program: the tests run in their order, each on what the one before left.

#include <sys/stat.h>

#include <set>

#include "tests/lab/LabFixture.h"

namespace veyra::lab {
namespace {

using std::chrono::seconds;

constexpr uid_t kDesktopUid = 65534;  // the desktop user, "nobody"
const std::string kDesktopUser = "nobody";
constexpr uid_t kOtherUid = 1;  // another local user, "daemon"
const std::string kPrefix = VEYRA_TEST_INSTALL_PREFIX;
const std::string kUninstallToken = "Lab-Uninstall-Token-7";
const std::string kUninstallSalt = "salt-of-the-lab";
const fs::path kScreenshots = VEYRA_LAB_SCREENSHOT_DIR;

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// Every file, folder and link below the root: path, kind, mode and owner.
std::set<std::string> ListTree(const fs::path& root) {
    std::set<std::string> listing;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0) continue;
        const char kind = S_ISDIR(info.st_mode) ? 'd' : S_ISLNK(info.st_mode) ? 'l' : S_ISREG(info.st_mode) ? 'f' : 'o';
        listing.insert(it->path().string().substr(root.string().size()) + " " + kind + " " +
                       std::to_string(info.st_mode & 07777) + " " + std::to_string(info.st_uid));
    }
    return listing;
}

std::string Difference(const std::set<std::string>& before, const std::set<std::string>& after) {
    std::string text;
    for (const auto& line : after)
        if (!before.count(line)) text += "+ " + line + "\n";
    for (const auto& line : before)
        if (!after.count(line)) text += "- " + line + "\n";
    return text;
}

// The folders a Debian machine has before the product comes (a base system: its /usr and
// /usr/local hierarchies, /etc, /run), and nothing the product brings: no /Library, no systemd,
// polkit or autostart folder below the install prefix.
const char* const kDebianFolders[] = {"/etc",
                                      "/run",
                                      "/usr/bin",
                                      "/usr/sbin",
                                      "/usr/lib",
                                      "/usr/libexec",
                                      "/usr/share",
                                      "/usr/include",
                                      "/usr/src",
                                      "/usr/local/bin",
                                      "/usr/local/etc",
                                      "/usr/local/games",
                                      "/usr/local/include",
                                      "/usr/local/lib",
                                      "/usr/local/sbin",
                                      "/usr/local/share",
                                      "/usr/local/src"};

// The value of the first "Key=" line of a unit or desktop entry.
std::string EntryValue(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return {};
}

class LabProductTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!CanRunLab()) return;
        if (Shell("command -v tinyproxy Xvfb dbus-daemon dbus-monitor cmake && /usr/bin/python3 -c "
                  "'import websockets, dbusmock, dbus, gi'")
                .status != 0) {
            s_missing =
                "[needs package] the product's lab needs tinyproxy, Xvfb, dbus-daemon, dbus-monitor, cmake, "
                "python3-websockets, python3-dbusmock and python3-gi";
            return;
        }
        s_lab = new Lab("pr");
        s_root = s_lab->State() / "root";
        s_desktop = s_lab->State() / "desktop";
        if (s_lab->UpResult().status != 0) {
            s_problem = "the lab did not come up: " + s_lab->UpResult().output;
            return;
        }
        const Result notices = s_lab->AddBlockNotices();
        if (notices.status != 0) {
            s_problem = "block notifications did not come up: " + notices.output;
            return;
        }
        // The pod-check host of the speed test (podcheck.lab.test).
        const Result podCheck = Shell("VEYRA_LAB_DIR=" + Quote(s_lab->State().string()) + " " +
                                      Quote(kRepo + "/scripts/lab/accel-cloud.sh") + " " + s_lab->Prefix());
        if (podCheck.status != 0) {
            s_problem = "the pod-check host did not come up: " + podCheck.output;
            return;
        }
        // The cloud lets users disable the agent with a reason, configures an uninstall token and
        // answers the launcher's customer lookup.
        const std::string hash =
            Trimmed(Shell("/usr/bin/python3 -c 'import hashlib,sys; print(hashlib.pbkdf2_hmac(\"sha256\", "
                          "sys.argv[1].encode(), sys.argv[2].encode(), 20000, 32).hex())' " +
                          Quote(kUninstallToken) + " " + Quote(kUninstallSalt))
                        .output);
        const fs::path scenario = s_lab->State() / "emulator/scenario.json";
        std::string text = ReadFile(scenario);
        const std::string active = "\"opMode\": \"ACTIVE\"";
        const std::string head = "{\"routes\": {";
        if (text.find(active) == std::string::npos || text.rfind(head, 0) != 0 || hash.size() != 64) {
            s_problem = "unexpected lab scenario: " + text;
            return;
        }
        text.replace(text.find(active), active.size(),
                     active +
                         ", \"allowUserDisable\": true, \"disableReasons\": [\"Troubleshooting\", \"Travel\"], "
                         "\"uninstallToken\": [\"" +
                         hash + "\", \"" + kUninstallSalt + "\"]");
        text.insert(head.size(),
                    "\"/tolk/rest/v1/customerLookup\": [{\"status\": 200, \"bodyJson\": {\"customerId\": 4711}}],\n");
        // The pod-information host tells from the request's source address whether a datapod carried it.
        text.insert(1, "\"podDetails\": {}, ");
        std::ofstream(scenario) << text;
        s_agent = new LabAgent(*s_lab);
    }
    static void TearDownTestSuite() {
        if (fs::exists(s_desktop / "session.json")) (void)Desktop("stop");
        delete s_agent;
        s_agent = nullptr;
        if (s_lab) {
            const Result down = s_lab->Down();
            if (down.status != 0) ADD_FAILURE() << down.output;
            const std::string left = Leftovers(*s_lab);
            if (!left.empty()) ADD_FAILURE() << "left on the machine: " << left;
            delete s_lab;
            s_lab = nullptr;
        }
    }
    // A failed step's lab state, as it was when the step failed (the later steps change it).
    void TearDown() override {
        if (HasFailure() && s_lab) KeepLabState(*s_lab);
    }
    void SetUp() override {
        if (!CanRunLab()) GTEST_SKIP() << "[needs root] for the lab (with openvpn, dnsmasq, nft and curl)";
        if (!s_missing.empty()) GTEST_SKIP() << s_missing;
        ASSERT_TRUE(s_problem.empty()) << s_problem;
    }
    // Later steps need what the earlier ones made.
    static bool Installed() { return s_installed; }
    static bool AgentUp() { return s_agentUp && s_agent->Running(); }
    static bool DesktopUp() { return s_desktopUp; }

    static std::string InstalledPath(const std::string& path) { return (s_root.string() + path); }
    static std::string ClientEnvironment() {
        return "env VEYRA_ROOT=" + Quote(s_root.string()) +
               " VEYRA_TRUSTED_ROOTS=" + Quote((s_lab->State() / "pki/ca.pem").string()) +
               " VEYRA_DATAPOD_DOMAIN=.lab.test ";
    }
    // The installed launcher in the client namespace, as an administrator runs it.
    static Result Launcher(const std::string& arguments) {
        return Shell(
            s_lab->InClient(ClientEnvironment() + Quote(InstalledPath(kPrefix + "/sbin/veyrad")) + " " + arguments));
    }
    // A command of the desktop session (desktop_session.py), run as the desktop user.
    static Result Desktop(const std::string& arguments) {
        return Shell(s_lab->InClient(
            "setpriv --reuid=" + std::to_string(kDesktopUid) + " --regid=" + std::to_string(kDesktopUid) +
            " --clear-groups env -i PATH=/usr/bin:/bin DISPLAY=" + s_display + " VEYRA_ROOT=" + Quote(s_root.string()) +
            " /usr/bin/python3 " + Quote(kRepo + "/tests/lab/desktop_session.py") + " " + arguments));
    }
    // The tray item as the desktop shows it: its icon name and the labels of its visible menu items
    // ("icon|label|label...").
    static std::string Tray() {
        const Result shown = Desktop("item " + Quote(s_desktop.string()));
        if (shown.status != 0) return "error: " + shown.output;
        return Trimmed(Shell("printf '%s' " + Quote(shown.output) +
                             " | /usr/bin/python3 -c 'import json,sys; d=json.load(sys.stdin); "
                             "print(\"|\".join([d[\"icon\"]] + d[\"shown\"]))'")
                           .output);
    }
    static bool WaitForTray(const std::string& wanted, seconds limit) {
        return WaitUntil([&] { return Tray() == wanted; }, limit);
    }
    static void Screenshot(const std::string& name) {
        const fs::path inside = s_desktop / ("lab-product-" + name + ".png");
        const Result shot = Desktop("shot " + Quote(s_desktop.string()) + " " + Quote(inside.string()) + " " +
                                    Quote(kRepo + "/tests/status_app/desktop/tray_host.py"));
        EXPECT_EQ(shot.status, 0) << shot.output;
        std::error_code ec;
        fs::create_directories(kScreenshots, ec);
        fs::copy_file(inside, kScreenshots / inside.filename(), fs::copy_options::overwrite_existing, ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_GT(fs::file_size(kScreenshots / inside.filename(), ec), 1000u);
    }
    // A client of the service-control interface run as the user (tests/ipc_us/service/sci_client.py):
    // the requests' reply codes, space-separated.
    static std::string UserRequests(uid_t uid, const std::string& requests) {
        const std::string plan =
            "{\"scicmd\": \"" + (s_root / "run/veyra-agent/scicmd").string() + "\", \"requests\": [" + requests + "]}";
        return Trimmed(Shell("printf '%s' " + Quote(plan) + " | setpriv --reuid=" + std::to_string(uid) +
                             " --regid=" + std::to_string(uid) + " --clear-groups /usr/bin/python3 " +
                             Quote(kRepo + "/tests/ipc_us/service/sci_client.py") +
                             " | /usr/bin/python3 -c 'import json,sys; r=json.load(sys.stdin); "
                             "print(\" \".join(\"none\" if x is None else str(x[0]) for x in r[\"replies\"]))'")
                           .output);
    }
    // The last status document the user's own publish socket carried within two seconds.
    static std::string UserStatus(uid_t uid) {
        const std::string plan = "{\"scicmd\": \"" + (s_root / "run/veyra-agent/scicmd").string() +
                                 "\", \"subscribe\": [\"\"], \"listen\": 2}";
        return Shell("printf '%s' " + Quote(plan) + " | setpriv --reuid=" + std::to_string(uid) +
                     " --regid=" + std::to_string(uid) + " --clear-groups /usr/bin/python3 " +
                     Quote(kRepo + "/tests/ipc_us/service/sci_client.py") +
                     " | /usr/bin/python3 -c 'import json,sys; r=json.load(sys.stdin); d=[bytes.fromhex(n[2][0])."
                     "decode() for n in r[\"notes\"] if n[1] == 1 and n[2]]; print(d[-1] if d else \"\")'")
            .output;
    }
    // Links, policy rules, routes and nftables tables of the client namespace.
    // (Without the listings' complaints: ip names the peers' namespaces from every named namespace of
    // the machine, and one that another program removes meanwhile makes it say "Peer netns reference
    // is invalid".)
    static std::string ClientNetwork() {
        return Shell(s_lab->InClient("sh -c 'exec 2>/dev/null; ip -o link show; ip rule show; ip -6 rule show; "
                                     "ip route show table all; ip -6 route show table all; nft list tables'"))
            .output;
    }
    static std::string Stats(const std::string& query) {
        const fs::path database = s_agent->DataDirectory() / "veyra.stats";
        return Trimmed(
            Shell("sqlite3 -batch -cmd '.timeout 5000' " + Quote(database.string()) + " " + Quote(query)).output);
    }

    static inline Lab* s_lab = nullptr;
    static inline LabAgent* s_agent = nullptr;
    static inline fs::path s_root;
    static inline fs::path s_desktop;
    static inline std::string s_display;
    static inline std::string s_missing;
    static inline std::string s_problem;
    static inline std::set<std::string> s_pristine;
    static inline std::string s_networkBefore;
    static inline bool s_installed = false;
    static inline bool s_agentUp = false;
    static inline bool s_desktopUp = false;
};

// The administrator's install: the programs, the agent's system unit, the status application's
// autostart entry and the polkit files land in the client's machine root; the launcher takes the
// customer from the cloud's lookup of an enrollment token and the preferences; the agent starts
// from the installed unit's command lines and connects.
TEST_F(LabProductTest, InstallPlacesTheProductAndTheAgentStartsFromTheInstalledFiles) {
    // The machine has what Debian has, and nothing else, before the product comes.
    fs::create_directories(s_root);
    fs::permissions(s_root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    for (const char* folder : kDebianFolders) {
        fs::create_directories(InstalledPath(folder));
        fs::permissions(InstalledPath(folder), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                   fs::perms::others_read | fs::perms::others_exec);
    }
    s_pristine = ListTree(s_root);
    // The client's network as it stays: an IPv6 address gets its local route once its duplicate
    // address detection has ended.
    ASSERT_TRUE(WaitUntil(
        [] {
            const Result tentative = Shell(s_lab->InClient("ip -6 addr show tentative"));
            return tentative.status == 0 && tentative.output.empty();
        },
        seconds(30)))
        << Shell(s_lab->InClient("ip -6 addr show")).output;
    s_networkBefore = ClientNetwork();

    const Result install = Shell("DESTDIR=" + Quote(s_root.string()) + " cmake --install " + Quote(VEYRA_BINARY_DIR) +
                                 " --prefix " + Quote(kPrefix));
    ASSERT_EQ(install.status, 0) << install.output;
    const std::string list = ReadFile(InstalledPath(VEYRA_TEST_INSTALLED_FILES));
    for (const char* wanted :
         {"/sbin/veyra-sysext", "/sbin/veyrad", "/bin/veyra-status", "/bin/veyra-purge", "/bin/veyra-setup",
          "/libexec/veyra-purge/purge-helper", "/libexec/veyra-agent/veyra-pac-helper",
          "/lib/systemd/system/veyra-sysext.service", "/etc/xdg/autostart/veyra-status.desktop",
          "/share/polkit-1/rules.d/50-veyra-sysext.rules", "/share/polkit-1/actions/com.orvalle.veyra.purge.policy",
          "/share/veyra-status/icons/mb_light_connected.svg"})
        EXPECT_NE(list.find(kPrefix + wanted + "\n"), std::string::npos) << wanted << " not in\n" << list;
    std::istringstream files(list);
    for (std::string file; std::getline(files, file);) EXPECT_TRUE(fs::exists(InstalledPath(file))) << file;

    // The unit and the autostart entry name the installed programs.
    const std::string unit = ReadFile(InstalledPath(kPrefix + "/lib/systemd/system/veyra-sysext.service"));
    const std::string start = EntryValue(unit, "ExecStart");
    const std::string startPre = EntryValue(unit, "ExecStartPre");
    EXPECT_EQ(start, kPrefix + "/sbin/veyra-sysext");
    EXPECT_EQ(startPre, "-" + kPrefix + "/sbin/veyra-sysext --remove-interception");
    // A hung agent is restarted: the keep-alives come from its traffic loops.
    EXPECT_EQ(EntryValue(unit, "WatchdogSec"), "30");
    const std::string autostart = ReadFile(InstalledPath(kPrefix + "/etc/xdg/autostart/veyra-status.desktop"));
    EXPECT_EQ(EntryValue(autostart, "Exec"), kPrefix + "/bin/veyra-status");
    EXPECT_NE(ReadFile(InstalledPath(kPrefix + "/share/polkit-1/rules.d/50-veyra-sysext.rules"))
                  .find("action.lookup(\"verb\") == \"start\""),
              std::string::npos);

    // The launcher: the customer looked up on the cloud for the enrollment token, the desktop user
    // assigned, then the preferences.
    const Result customer = Launcher("--customer tolk.lab.test:labtoken7 --au " + kDesktopUser);
    ASSERT_EQ(customer.status, 0) << customer.output;
    EXPECT_NE(ReadFile(s_lab->State() / "emulator/requests.jsonl").find("\"query\": \"grdToken=labtoken7\""),
              std::string::npos);
    const fs::path data = s_agent->DataDirectory();
    EXPECT_TRUE(fs::exists(data / "cid.lic"));
    const Result preferences = Launcher(
        "--setpref=EnableTrace=true,forceZTNAConfig=true,podHost=pod.lab.test,clientIdHost=clientid.lab.test,"
        "blockNotificationService=wss://10.77.1.21:8443/notify,blockNotificationProxy=10.77.1.21:3128,"
        "eventReceiver=pod.lab.test,privacySetting=NONE,allowUserDisableZTNA=false,podCheckHost=podcheck.lab.test");
    ASSERT_EQ(preferences.status, 0) << preferences.output;
    const Result settings = Launcher("--settings");
    EXPECT_NE(settings.output.find("4711"), std::string::npos) << settings.output;

    // The agent as the unit starts it: the command before the start, then the service.
    ASSERT_EQ(startPre.rfind('-', 0), 0u);
    const Result before = Shell(s_lab->InClient(ClientEnvironment() + InstalledPath(startPre.substr(1))));
    EXPECT_EQ(before.status, 0) << before.output;
    s_installed = true;
    s_agent->SetProgramCommand(Quote(InstalledPath(start)));
    // The desktop user is logged in at the console, as a desktop session is: the agent takes commands
    // for the whole machine only from root and from users with a login session.
    s_agent->SetConsoleUser(kDesktopUser);
    ASSERT_TRUE(s_agent->Start());
    ASSERT_TRUE(s_agent->WaitConnectedTo("datapod1", seconds(60))) << s_agent->Status() << "\n"
                                                                   << s_agent->Diagnostic();
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(s_agent->Pid()) + "/exe"), InstalledPath(start));
    EXPECT_EQ(s_agent->Fetch("http://web.lab.test/installed").output, "client 198.51.100.11\n");
    s_agentUp = true;
}

// The status application on the desktop of an unprivileged user, started as the autostart entry
// says: it reaches the running agent and shows it connected; the user's own channel names the
// datapod. When the first datapod stops, it follows the agent to the second.
TEST_F(LabProductTest, StatusApplicationShowsTheConnectionAndFollowsTheFailover) {
    ASSERT_TRUE(AgentUp());
    s_display = StartXDisplay(*s_lab);
    ASSERT_FALSE(s_display.empty()) << ReadFile(s_lab->State() / "logs/xvfb.log");

    // The user's session folder (the user's home and runtime folders inside) and the application.
    fs::create_directories(s_desktop);
    ASSERT_EQ(::chown(s_desktop.c_str(), kDesktopUid, kDesktopUid), 0);
    fs::permissions(s_desktop, fs::perms::owner_all);
    const std::string autostart = ReadFile(InstalledPath(kPrefix + "/etc/xdg/autostart/veyra-status.desktop"));
    const Result session =
        Desktop("start " + Quote(s_desktop.string()) + " " + Quote(InstalledPath(EntryValue(autostart, "Exec"))) + " " +
                Quote(InstalledPath(kPrefix + "/share/veyra-status/icons")));
    ASSERT_EQ(session.status, 0) << session.output << ReadFile(s_desktop / "veyra-status.log");
    s_desktopUp = true;

    // Connected, with the menu the cloud's permissions allow (disable yes, ZTNA no).
    EXPECT_TRUE(
        WaitForTray("mb_light_connected|Open Orvalle Veyr Agent|Disable Orvalle Veyr Agent|Uninstall...", seconds(20)))
        << Tray() << "\n"
        << ReadFile(s_desktop / "veyra-status.log");
    std::string status;
    EXPECT_TRUE(WaitUntil(
        [&] {
            status = UserStatus(kDesktopUid);
            return status.find("\"cs\":3") != std::string::npos &&
                   status.find("Datacenter: datapod1") != std::string::npos;
        },
        seconds(10)))
        << status;
    Screenshot("connected");

    // The first datapod stops: the agent moves to the second; the desktop shows it connected again.
    const std::string pid = ReadFile(s_lab->State() / "pids/datapod1.pid");
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(::kill(std::stoi(pid), SIGTERM), 0);
    ASSERT_TRUE(s_agent->WaitConnectedTo("datapod2", seconds(60))) << s_agent->Status() << "\n"
                                                                   << s_agent->Diagnostic();
    EXPECT_TRUE(WaitUntil(
        [&] {
            status = UserStatus(kDesktopUid);
            return status.find("\"cs\":3") != std::string::npos &&
                   status.find("Datacenter: datapod2") != std::string::npos;
        },
        seconds(10)))
        << status;
    EXPECT_TRUE(
        WaitForTray("mb_light_connected|Open Orvalle Veyr Agent|Disable Orvalle Veyr Agent|Uninstall...", seconds(20)))
        << Tray();
    Screenshot("failover");
    EXPECT_EQ(s_agent->Fetch("http://web.lab.test/after-failover").output, "client 198.51.100.12\n");
}

// A disable with a reason (the cloud allows it) stops the steering; the tray's enable brings it
// back. What the user may not ask (ZTNA off, against the policy) and what another user asks for the
// desktop user are refused by the agent, whatever a menu shows.
TEST_F(LabProductTest, DisableWithAReasonStopsSteeringAndTheTraysEnableBringsItBack) {
    ASSERT_TRUE(AgentUp() && DesktopUp());
    const std::string enabled = "mb_light_connected|Open Orvalle Veyr Agent|Disable Orvalle Veyr Agent|Uninstall...";
    ASSERT_TRUE(WaitForTray(enabled, seconds(20))) << Tray();
    // The disable as the reasons sheet sends it: value, reason, user.
    EXPECT_EQ(UserRequests(kDesktopUid, R"([{"i32": 2008}, {"s": "true"}, {"s": "Travel"}, {"s": "nobody"}])"), "0");
    EXPECT_TRUE(s_agent->WaitForDiagnostic("nobody manually disabled Veyr Agent, reason: Travel", seconds(10)))
        << s_agent->Diagnostic();
    EXPECT_TRUE(WaitUntil([&] { return Tray().find("|Enable Orvalle Veyr Agent") != std::string::npos; }, seconds(20)))
        << Tray();
    // Not steered: the request leaves from the client's own address.
    std::string fetched;
    EXPECT_TRUE(WaitUntil(
        [&] {
            fetched = s_agent->Fetch("http://web.lab.test/disabled").output;
            return fetched == "client 10.77.1.2\n";
        },
        seconds(15)))
        << fetched;
    Screenshot("disabled");

    // The tray's enable. The round starts over at datapod1, which has stopped (it refuses over UDP
    // and TCP), and goes on to datapod2 within seconds: neither a lost tunnel nor an exhausted list
    // (whose retry comes only 45 to 60 seconds later).
    const size_t lost = s_agent->Count("Connection to Veyr lost");
    const size_t exhausted = s_agent->Count("Connection to Veyr failed");
    const Result clicked = Desktop("click " + Quote(s_desktop.string()) + " 'Enable Orvalle Veyr Agent'");
    ASSERT_EQ(clicked.status, 0) << clicked.output;
    EXPECT_TRUE(s_agent->WaitForDiagnostic("nobody reenabled Veyr Agent", seconds(10))) << s_agent->Diagnostic();
    EXPECT_TRUE(s_agent->WaitConnectedTo("datapod2", seconds(30)))
        << s_agent->Status() << "\ndatapod2's log:\n"
        << ReadFile(s_lab->State() / "logs/datapod2.log") << "\n"
        << s_agent->Diagnostic();
    EXPECT_EQ(s_agent->Count("Connection to Veyr lost"), lost) << s_agent->Diagnostic();
    EXPECT_EQ(s_agent->Count("Connection to Veyr failed"), exhausted) << s_agent->Diagnostic();
    EXPECT_TRUE(WaitForTray(enabled, seconds(20))) << Tray();
    EXPECT_TRUE(WaitUntil(
        [&] {
            fetched = s_agent->Fetch("http://web.lab.test/enabled-again").output;
            return fetched == "client 198.51.100.12\n";
        },
        seconds(15)))
        << fetched;

    // Refused by the agent: ZTNA off for the desktop user (the preference forbids it), and a
    // disable another local user asks for the desktop user. Steering goes on.
    EXPECT_EQ(UserRequests(kDesktopUid, R"([{"i32": 2012}, {"s": "true"}, {"s": "nobody"}])"), "6");
    EXPECT_EQ(UserRequests(kOtherUid, R"([{"i32": 2008}, {"s": "true"}, {"s": "Travel"}, {"s": "nobody"}])"), "6");
    std::this_thread::sleep_for(seconds(1));
    EXPECT_EQ(s_agent->Count("manually disabled Veyr Agent"), 1u);
    EXPECT_EQ(s_agent->Count("disabled ZTNA in Veyr Agent"), 0u);
    EXPECT_EQ(s_agent->Fetch("http://web.lab.test/still-steered").output, "client 198.51.100.12\n");
}

// The cloud's block page for the blocked host comes with a block notice, which the agent passes to
// the desktop user's status application: a desktop notification on that user's session bus.
TEST_F(LabProductTest, ABlockedPageBecomesADesktopNotificationForTheUser) {
    ASSERT_TRUE(AgentUp() && DesktopUp());
    const auto serviceLog = [&] { return ReadFile(s_lab->State() / "logs/block-notices.log"); };
    ASSERT_TRUE(WaitUntil([&] { return serviceLog().find("CONNECTED") != std::string::npos; }, seconds(60)))
        << serviceLog() << s_agent->Diagnostic();
    // Root's publish socket carries every user's notifications: the notice of the assigned user's
    // tunnel is published to every status application ("ALL").
    zmq::context_t context(1);
    const auto published = SubscribeToNotifications(context, s_root / "run/veyra-agent/scicmd");
    ASSERT_TRUE(published);
    published->set(zmq::sockopt::rcvtimeo, 200);
    std::this_thread::sleep_for(seconds(1));
    std::vector<std::string> notices;
    const auto takeNotices = [&] {
        for (;;) {
            std::vector<zmq::message_t> parts;
            if (!zmq::recv_multipart(*published, std::back_inserter(parts))) break;
            int32_t type = 0;
            if (parts.size() < 3 || parts[1].size() != 4) continue;
            std::memcpy(&type, parts[1].data(), 4);
            if (type != 5) continue;
            std::string line = parts[0].to_string();
            for (size_t i = 2; i < parts.size(); ++i) line += "|" + parts[i].to_string();
            notices.push_back(line);
        }
        std::string text;
        for (const auto& line : notices) text += line + "\n";
        return text;
    };
    // The notice channel of a new tunnel may still be connecting: the service notes each blocked
    // request with the number of channels it notified.
    const auto notified = [&] {
        const std::string log = serviceLog();
        return Occurrences(log, "BLOCKED ") - Occurrences(log, "notified=0");
    };
    std::string page;
    EXPECT_TRUE(WaitUntil(
        [&] {
            page = s_agent->Fetch("http://blocked.lab.test/forbidden-page").output;
            return notified() > 0;
        },
        seconds(30)))
        << page << "\n"
        << serviceLog();
    EXPECT_NE(page.find("Blocked by the cloud"), std::string::npos) << page;
    EXPECT_TRUE(WaitUntil([&] { return takeNotices().find("ALL|Page blocked|") != std::string::npos; }, seconds(10)))
        << takeNotices();
    std::string shown;
    EXPECT_TRUE(WaitUntil(
        [&] {
            shown = Desktop("notes " + Quote(s_desktop.string())).output;
            return shown.find("Page blocked") != std::string::npos;
        },
        seconds(15)))
        << shown << "\n"
        << ReadFile(s_desktop / "veyra-status.log") << s_agent->Diagnostic();
    EXPECT_NE(shown.find("[\"Page blocked\", \"Your organisation blocks blocked.lab.test/forbidden-page\", "
                         "[\"More Info\", \"More Info\"]]"),
              std::string::npos)
        << shown;
    // dbus-monitor on the session bus saw the call to the notification service.
    const std::string monitored = ReadFile(s_desktop / "notifications.log");
    EXPECT_NE(monitored.find("member=Notify"), std::string::npos) << monitored;
    EXPECT_NE(monitored.find("string \"Page blocked\""), std::string::npos) << monitored;
}

// After the traffic above, the statistics database holds the tunnels' connection rows (both
// datapods), their traffic windows and the datapod latency probes; the event receiver got the
// connection events of the enrolled customer.
TEST_F(LabProductTest, StatisticsHoldTunnelLatencyAndThroughputRowsAndTheCloudGotTheEvents) {
    ASSERT_TRUE(AgentUp());
    int fetches = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
            (void)s_agent->Fetch("http://web.lab.test/statistics-" + std::to_string(++fetches));
            return std::atoi(
                       Stats("SELECT count(*) FROM tunnel_packet WHERE in_count > 0 AND out_count > 0;").c_str()) >= 2;
        },
        seconds(45)))
        << Stats("SELECT * FROM tunnel_packet;");
    EXPECT_GE(std::atoi(Stats("SELECT count(DISTINCT tunnel_id) FROM tunnel_connection;").c_str()), 1)
        << Stats("SELECT * FROM tunnel_connection;");
    EXPECT_GE(std::atoi(Stats("SELECT count(*) FROM tunnel_connection;").c_str()), 2)
        << Stats("SELECT * FROM tunnel_connection;");
    EXPECT_EQ(Stats("SELECT DISTINCT user FROM tunnel_connection;"), kDesktopUser);
    EXPECT_TRUE(WaitUntil(
        [&] {
            return std::atoi(
                       Stats("SELECT count(*) FROM datapod_timings WHERE dp1_response_ms IS NOT NULL;").c_str()) >= 1;
        },
        seconds(60)))
        << Stats("SELECT * FROM datapod_timings;");

    const fs::path requests = s_lab->State() / "emulator/requests.jsonl";
    std::string posted;
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::istringstream lines(ReadFile(requests));
            posted.clear();
            for (std::string line; std::getline(lines, line);)
                if (line.find("\"path\": \"/api/v1/telemetry/\"") != std::string::npos) posted += line + "\n";
            return posted.find(" Connect ") != std::string::npos;
        },
        seconds(60)))
        << posted << Stats("SELECT * FROM pending_events;");
    for (const char* part : {"\\\"customerId\\\":4711", "\\\"type\\\":\\\"connection-event\\\""})
        EXPECT_NE(posted.find(part), std::string::npos) << part << "\n" << posted;
}

// The speed test's automatic mode with the installed (unsigned) launcher: the protected run goes
// through the tunnel; the agent refuses the bypass to a program not signed as it is, and the tool
// says so (EIO) instead of measuring the tunnel a second time or reporting the way as protected.
TEST_F(LabProductTest, TheSpeedTestOfAnUnsignedBuildIsRefusedTheBypass) {
    ASSERT_TRUE(AgentUp());
    const std::string path = "/speedfiles?dlCount=16&run=refused-bypass";
    const Result run = Launcher("--speedtest --auto -r 2 -f " + Quote("http://web.lab.test" + path));
    EXPECT_EQ(run.status, 5) << run.output << s_agent->Diagnostic();
    EXPECT_NE(run.output.find("Error running speedtest: Bypass request failed\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("\nhttp://web.lab.test" + path + "\n"), std::string::npos) << run.output;
    // Both downloads went through the datapods; none left straight from the client.
    const std::string web = s_lab->WebLog();
    size_t tunnelled = 0, direct = 0;
    std::istringstream lines(web);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" web.lab.test " + path) == std::string::npos) continue;
        if (line.rfind("http 198.51.100.1", 0) == 0) ++tunnelled;
        if (line.rfind("http 10.77.1.2 ", 0) == 0) ++direct;
    }
    EXPECT_EQ(tunnelled, 2u) << web;
    EXPECT_EQ(direct, 0u) << web;
}

// The uninstall tool with the cloud's uninstall token, as the administrator runs it while the
// desktop user is at the console: the user's status application lets go and ends, the agent stops,
// and the machine root and the client's network are as they were before the install.
TEST_F(LabProductTest, UninstallWithTheTokenLeavesTheMachineAsItWasBeforeTheInstall) {
    ASSERT_TRUE(Installed());
    const std::string helper = InstalledPath(kPrefix + "/libexec/veyra-purge/purge-helper");
    pid_t app = -1;
    if (DesktopUp()) {
        const std::string text = ReadFile(s_desktop / "session.json");
        const auto at = text.find("\"app\": ");
        if (at != std::string::npos) app = std::atoi(text.c_str() + at + 7);
    }
    // The desktop user at the console: a login record in a /run of the tool's own.
    const fs::path utmp = s_lab->State() / "run/console-utmp";
    ASSERT_EQ(Shell("/usr/bin/python3 -c \"import struct,time,sys; t=int(time.time()); "
                    "sys.stdout.buffer.write(struct.pack('hi32s4s32s256shhiii4i20s', 7, 1, b'tty1', b'1', b'" +
                    kDesktopUser + "', b'', 0, 0, 0, t, 0, 0, 0, 0, 0, b''))\" > " + Quote(utmp.string()))
                  .status,
              0);
    const std::string run =
        "unshare --mount --propagation private sh -c 'mount -t tmpfs veyralab /run && cp \"$0\" "
        "/run/utmp && exec \"$@\"' " +
        Quote(utmp.string()) + " env VEYRA_ROOT=" + Quote(s_root.string()) + " " + Quote(helper);

    // A typo removes nothing: the usage, 255, and the agent goes on.
    for (const char* typo : {"--bogus", "--help", "-h"}) {
        const Result mistyped = Shell(s_lab->InClient(run + " " + typo));
        EXPECT_EQ(mistyped.status, 255) << typo << mistyped.output;
        EXPECT_NE(mistyped.output.find("Usage: purge-helper [-ut -]"), std::string::npos) << mistyped.output;
        EXPECT_TRUE(fs::exists(helper));
        EXPECT_TRUE(!AgentUp() || s_agent->Running());
    }

    // A wrong token removes nothing.
    const Result wrong = Shell("printf 'Not-The-Token\\n' | " + s_lab->InClient(run + " -ut -"));
    EXPECT_EQ(wrong.status, 255) << wrong.output;
    EXPECT_TRUE(fs::exists(helper));
    EXPECT_TRUE(!AgentUp() || s_agent->Running());

    const Result right = Shell("printf '%s\\n' " + Quote(kUninstallToken) + " | " + s_lab->InClient(run + " -ut -"));
    EXPECT_EQ(right.status, 0) << right.output << s_agent->Diagnostic();
    EXPECT_NE(right.output.find("Orvalle Veyr Agent was removed.\n"), std::string::npos) << right.output;
    EXPECT_TRUE(WaitUntil([&] { return !s_agent->Running(); }, seconds(10)));
    if (app > 0) {
        EXPECT_TRUE(WaitUntil(
            [&] {
                return ::kill(app, 0) != 0 ||
                       ReadFile("/proc/" + std::to_string(app) + "/stat").find(") Z") != std::string::npos;
            },
            seconds(10)))
            << "the status application still runs\n"
            << ReadFile(s_desktop / "veyra-status.log");
    }
    EXPECT_EQ(Difference(s_pristine, ListTree(s_root)), "");
    EXPECT_EQ(ClientNetwork(), s_networkBefore);
    // No program of the product runs any more.
    const Result running = Shell("pgrep -f '[/]" + s_root.string().substr(1) + "/'");
    EXPECT_NE(running.status, 0) << running.output;
}

}  // namespace
}  // namespace veyra::lab
