// SIGUSR2's signal actions, the other signals delivered for real, tamper protection over the actions,
// the capture writers and the crash-report check.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "OrchestratorFixture.h"
#include "fake/paths/FixedRootPathResolver.h"
#include "logging/RoutingLog.h"
#include "paths/PathResolver.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/preferences_us/Preferences.h"
#include "veyra_us/orchestrator/PreferencesConfigAccess.h"

namespace veyra::test {
namespace {

namespace fs = std::filesystem;

// Waits (bounded) until the call log holds the line; the signal thread works on its own.
bool WaitForCall(fake::CallLog& log, const std::string& line) {
    // The steady clock keeps the limit at 20 seconds even if the system time is changed. On
    // timeout the function returns false, so a lost signal fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (log.Contains(line)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// One signalAction value with everything it should cause. Calls and changes are compared as whole
// lists, so an extra entry or a different order fails the case.
struct ActionCase {
    const char* name;
    std::string signalAction;
    std::vector<std::string> calls;    // calls the actions make, in order
    std::vector<std::string> changes;  // configuration changes, in order
    const char* trace;                 // a trace line that must appear (empty: none)
};

class SignalActionTest : public OrchestratorTest, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(SignalActionTest, RunsTheNamedActions) {
    const ActionCase& c = GetParam();
    m_config->Put("allowUserDisable", "true");
    // The empty case leaves the key unset, so it covers a missing setting; that is also why it
    // expects no "remove signalAction".
    if (!c.signalAction.empty()) m_config->Put("signalAction", c.signalAction);
    ASSERT_FALSE(Create().Start(m_interceptor));
    // Start makes component calls of its own; clearing them leaves those of the actions.
    m_factory->Log()->Clear();
    bool traceSeen = true;
    {
        TraceCapture traces;
        m_orchestrator->RunSignalActions();
        // The trace has to appear exactly once. A case with an empty text skips the check and
        // keeps traceSeen true.
        if (*c.trace) traceSeen = traces.Count(c.trace) == 1;
    }
    // The trace switch is shared by the whole process, so it is put back to off before the next
    // test.
    logging::TraceEnabled() = false;
    EXPECT_EQ(Calls(), c.calls);
    // The list holds what the orchestrator changed. The test's own Put calls do not show up: the
    // empty case expects no change although allowUserDisable was set.
    EXPECT_EQ(m_config->Changes(), c.changes);
    EXPECT_TRUE(traceSeen) << c.trace;
}

// Names are separated by "|" and matched whole. The order of work does not follow the text:
// "enableWebViewDevTools|emulateUpdateClick" sends the click first. Some pairs exclude each other,
// so startTracing beats stopTracing, while disableZTNA and enableZTNA both run, in that order. An
// unknown name next to a known one is passed over, and the setting is removed even if no name was
// known.
INSTANTIATE_TEST_SUITE_P(
    Actions, SignalActionTest,
    ::testing::Values(
        ActionCase{"Empty", "", {}, {}, "Doing nothing, there was no signalAction set"},
        ActionCase{"OnlyUnknownNames", "tracing", {}, {"remove signalAction"}, "Invalid signal action"},
        ActionCase{"StartWinsOverStop",
                   "startTracing|stopTracing",
                   {"UIComm.SendEnableTrace true"},
                   {"remove signalAction"},
                   "Trace Debug on"},
        ActionCase{"StopTracing", "stopTracing", {"UIComm.SendEnableTrace false"}, {"remove signalAction"}, ""},
        ActionCase{"DisableThenEnableZtna",
                   "disableZTNA|enableZTNA",
                   {"InterceptorComm.SendDisableZTNA true", "InterceptorComm.SendDisableZTNA false"},
                   {"set disableZTNA=true", "set disableZTNA=false", "remove signalAction"},
                   ""},
        ActionCase{"StatisticsAndAnUnknownName",
                   "dumpStatistics|nothing",
                   {"VeyrConnectionManager.DumpStatistics"},
                   {"remove signalAction"},
                   ""},
        ActionCase{"UpdateClickAndDevTools",
                   "enableWebViewDevTools|emulateUpdateClick",
                   {"UIComm.SendEmulateUpdateClick", "UIComm.SendEnabledWebViewDevTools"},
                   {"remove signalAction"},
                   ""},
        ActionCase{"EmulateDisableWinsOverEnable",
                   "emulateEnableClick|emulateDisableClick",
                   {"VeyrConnectionManager.SetDisabledByUserName qa-automation",
                    "VeyrConnectionManager.SetDisableReason qaa", "VeyrConnectionManager.DisableByUser 0"},
                   {"remove signalAction"},
                   ""},
        ActionCase{
            "NamesMatchWhole", "xstartTracing|startTracingx", {}, {"remove signalAction"}, "Invalid signal action"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OrchestratorTest, StartPcapWithoutAccelerationStartsCaptureAndRoutingLogOnly) {
    const std::string pcap = (m_dataDir->Path() / "capture.pcap").string();
    m_config->Put("pcapPath", pcap);
    // The HAR path is set as well, so the missing HAR writer below is due to acceleration being
    // off and not to a missing path.
    m_config->Put("harPath", (m_dataDir->Path() / "capture.har").string());
    m_config->Put("signalAction", "startPCAP");
    ASSERT_FALSE(Create().Start(m_interceptor));
    m_orchestrator->RunSignalActions();
    // The getters hand out weak references; lock() gives an empty pointer when there is no writer.
    EXPECT_TRUE(m_orchestrator->GetPCAPWriter().lock());
    EXPECT_FALSE(m_orchestrator->GetHARWriter().lock());
    EXPECT_TRUE(logging::IsRouteLogOpen());
    EXPECT_TRUE(m_factory->Log()->Contains("InterceptorComm.SendSetLogRouteDecisionEnabled true"));
    struct stat st {};
    ASSERT_EQ(::stat(pcap.c_str(), &st), 0);
    // A capture holds network traffic, so the file must be readable and writable by its owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // stopPCAP with acceleration on ends both and removes their paths.
    m_config->Put("enableAccelerationProxy", "true");
    // The action has to be set again, because a run removes signalAction from the configuration.
    m_config->Put("signalAction", "startPCAP");
    m_orchestrator->RunSignalActions();
    EXPECT_TRUE(m_orchestrator->GetHARWriter().lock());
    m_config->Put("signalAction", "stopPCAP");
    m_orchestrator->RunSignalActions();
    EXPECT_FALSE(m_orchestrator->GetPCAPWriter().lock());
    EXPECT_FALSE(m_orchestrator->GetHARWriter().lock());
    EXPECT_FALSE(logging::IsRouteLogOpen());
    EXPECT_FALSE(m_config->Has("pcapPath"));
    EXPECT_FALSE(m_config->Has("harPath"));
}

TEST_F(OrchestratorTest, CaptureWriterReplacedAndRefusalsCount) {
    m_config->Put("pcapPath", (m_dataDir->Path() / "first.pcap").string());
    ASSERT_FALSE(Create().Start(m_interceptor));
    // InitPCAPWriter returns an error code, so a false value here means that the writer was set
    // up.
    ASSERT_FALSE(m_orchestrator->InitPCAPWriter());
    // Kept on purpose until the end of the test. While the first writer lives its address cannot
    // be reused, so the comparison below really tells two writers apart. It also shows that a
    // writer still in use can be replaced.
    auto first = m_orchestrator->GetPCAPWriter().lock();
    m_config->Put("pcapPath", (m_dataDir->Path() / "second.pcap").string());
    ASSERT_FALSE(m_orchestrator->InitPCAPWriter());
    EXPECT_NE(m_orchestrator->GetPCAPWriter().lock(), first);
    // Held by another thread: the stop is refused and the path stays.
    auto second = m_orchestrator->GetPCAPWriter().lock();
    // Termination wants the current writer to itself. The local reference stands in for a thread
    // that is still writing, so the call returns false and changes nothing.
    EXPECT_FALSE(m_orchestrator->TerminatePCAPWriter());
    EXPECT_TRUE(m_config->Has("pcapPath"));
    second.reset();
    // Succeeds although the replaced first writer is still held: references to the current one are
    // what count.
    EXPECT_TRUE(m_orchestrator->TerminatePCAPWriter());
    EXPECT_FALSE(m_config->Has("pcapPath"));
    // No writer: nothing to do, the setting is left alone.
    m_config->Put("pcapPath", "/x");
    // Returning true without a writer lets a caller repeat the stop. The path survives, since it
    // is removed along with a writer that was actually ended.
    EXPECT_TRUE(m_orchestrator->TerminatePCAPWriter());
    EXPECT_TRUE(m_config->Has("pcapPath"));
}

struct PathCase {
    const char* name;
    std::string relative;  // below the temporary directory; "" marks an absolute path given as is
    std::string absolute;
};

class CapturePathTest : public OrchestratorTest, public ::testing::WithParamInterface<PathCase> {};

// Each case must fail in the same three ways: an eInvalidPath result, one trace naming the path as
// configured, and no writer.
TEST_P(CapturePathTest, RefusedWithADiagnosticTrace) {
    const PathCase& c = GetParam();
    // A folder of the data directory that is a link to a folder outside it, and one writable by all.
    TempDir outside;
    fs::create_symlink(outside.Path(), m_dataDir->Path() / "linked");
    // The mode is set by a separate chmod because the mode given to a new folder is narrowed by
    // the process's umask.
    fs::create_directory(m_dataDir->Path() / "open");
    ::chmod((m_dataDir->Path() / "open").c_str(), 0777);
    // For example, "../escape.pcap" becomes the data directory followed by "/../escape.pcap",
    // which starts with the right folder but leaves it. With an empty relative part,
    // "capture.pcap" is passed on unchanged as a path that is not absolute.
    const std::string path = c.relative.empty() ? c.absolute : (m_dataDir->Path() / c.relative).string();
    m_config->Put("pcapPath", path);
    ASSERT_FALSE(Create().Start(m_interceptor));
    TraceCapture traces;
    EXPECT_EQ(m_orchestrator->InitPCAPWriter(), util::MakeErrorCode(util::eInvalidPath));
    EXPECT_EQ(traces.Count("Refused capture file " + path), 1u);
    EXPECT_FALSE(m_orchestrator->GetPCAPWriter().lock());
    // Shows that nothing was written through the link before the path was refused.
    EXPECT_TRUE(outside.Path().empty() || fs::is_empty(outside.Path()));
}

// Comparing the path's beginning with the data directory would catch the first two rows but not
// the next two, which leave it through ".." or a link. The last two stay inside and fail on the
// folder itself.
INSTANTIATE_TEST_SUITE_P(Paths, CapturePathTest,
                         ::testing::Values(PathCase{"Outside", "", "/tmp/veyra-capture-outside.pcap"},
                                           PathCase{"Relative", "", "capture.pcap"},
                                           PathCase{"DotDot", "../escape.pcap", ""},
                                           PathCase{"ThroughLinkedFolder", "linked/capture.pcap", ""},
                                           PathCase{"FolderWritableByAll", "open/capture.pcap", ""},
                                           PathCase{"MissingFolder", "missing/capture.pcap", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OrchestratorTest, SignalsReachTheSignalThread) {
    ASSERT_FALSE(Create().Start(m_interceptor));
    m_config->Put("signalAction", "dumpStatistics");
    // The signal goes to the whole process and is handled on another thread, so the effect is
    // awaited and not expected at once.
    ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
    EXPECT_TRUE(WaitForCall(*m_factory->Log(), "VeyrConnectionManager.DumpStatistics"));

    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    // The blank at the end belongs to the line: a reconnect caused by the signal carries no user
    // name, and the log prints the empty argument after it.
    EXPECT_TRUE(WaitForCall(*m_factory->Log(), "VeyrConnectionManager.TryToReconnect "));
    // A second reconnect within three seconds is ignored; four seconds later it is accepted.
    m_orchestrator->HandleReconnect("", UIRequestPeer::Agent());
    // The test moves the clock itself, so the limit can be hit to the microsecond. At 3,999,999
    // after the accepted reconnect a request is still ignored; one microsecond later, at
    // 4,000,000, it passes. That also shows that ignored requests do not restart the interval.
    m_now += std::chrono::microseconds(3999999);
    m_orchestrator->HandleReconnect("", UIRequestPeer::Agent());
    EXPECT_EQ(m_factory->Log()->LinesStartingWith("VeyrConnectionManager.TryToReconnect").size(), 1u);
    m_now += std::chrono::microseconds(1);
    m_orchestrator->HandleReconnect("alice", UIRequestPeer::User("alice"));
    EXPECT_EQ(m_factory->Log()->LinesStartingWith("VeyrConnectionManager.TryToReconnect").size(), 2u);
}

class StopSignalTest : public OrchestratorTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignalTest, StopsTheService) {
    ASSERT_FALSE(Create().Start(m_interceptor));
    // The result is dropped because the signal may arrive first. Run then finds the orchestrator
    // no longer starting and returns an error, which is fine here.
    std::thread run([this] { (void)m_orchestrator->Run(); });
    ASSERT_EQ(::kill(::getpid(), GetParam()), 0);
    run.join();  // Run returns once the signal thread's stop has ended the channel
    // Run can return while the rest of the stop is still going on in the signal thread, so the end
    // of the stop is awaited separately.
    EXPECT_TRUE(m_orchestrator->WaitUntilStopped(std::chrono::seconds(60)));
    EXPECT_TRUE(m_factory->Log()->Contains("InterceptorComm.Stop"));
}

// sigabbrev_np gives the name without its prefix, so the cases are called QUIT, TERM and INT.
INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGQUIT, SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// The preferences written by another program cannot run actions or start capture while tamper
// protection is on: those keys are shielded like the rest.
TEST_F(OrchestratorTest, TamperProtectionShieldsActionsAndCapturePaths) {
    TempDir root;
    // Sends the platform paths into the temporary root. It has to come before the preferences are
    // opened and the data directory is made, or both would use the real system folders.
    platform::SetPathResolver(std::make_shared<platform::FixedRootPathResolver>(root.Path().string()));
    fs::create_directories(platform::DataDirectory());
    {
        // Plays the other program. The block ends before the configuration below is created, so
        // that one sees committed values and not this object's pending ones.
        auto prefs = util::Preferences::Create(util::kVeyraAppKey);
        ASSERT_TRUE(prefs);
        prefs->SetPref(util::kVeyraAppKey, "signalAction", "startPCAP|disableZTNA");
        prefs->SetPref(util::kVeyraAppKey, "pcapPath", platform::DataDirectory() + "/x.pcap");
        prefs->SetPref(util::kVeyraAppKey, "notifyOnNewCrashes", "true");
        ASSERT_TRUE(prefs->Commit(util::kVeyraAppKey));
    }
    auto config = std::make_shared<PreferencesConfigAccess>();
    // The default comes back although the key is stored, so to the orchestrator a shielded key
    // looks like one that was never set.
    EXPECT_EQ(config->GetConfigValue("signalAction", "-"), "-");
    EXPECT_EQ(config->GetConfigValue("pcapPath", "-"), "-");
    EXPECT_EQ(config->GetConfigValue("notifyOnNewCrashes", "-"), "true");  // not shielded

    OrchestratorEnvironment environment;
    environment.factory = m_factory;
    // The environment is put together by hand because this test needs the real preferences reader
    // in place of the in-memory configuration.
    environment.config = config;
    environment.dataDirectory = platform::DataDirectory();
    environment.sleep = [](std::chrono::milliseconds) {};
    VeyraOrchestrator::SetEnvironment(environment);
    m_orchestrator = VeyraOrchestrator::GetInstance();
    ASSERT_FALSE(m_orchestrator->Start(m_interceptor));
    {
        TraceCapture traces;
        m_orchestrator->RunSignalActions();
        // The same trace as for a missing setting: the shield works in the configuration access,
        // before any action name is looked at.
        EXPECT_EQ(traces.Count("Doing nothing, there was no signalAction set"), 1u);
    }
    logging::TraceEnabled() = false;
    EXPECT_FALSE(m_orchestrator->GetPCAPWriter().lock());
    EXPECT_FALSE(m_factory->Log()->Contains("InterceptorComm.SendDisableZTNA true"));
    // The shielded preference stays for an administrator to see.
    std::string stored;
    // Read directly from the preferences, past the shield. It also shows that the ignored action
    // was not removed, unlike one that had run.
    EXPECT_TRUE(util::Preferences::Create(util::kVeyraAppKey)->GetPref(util::kVeyraAppKey, "signalAction", stored));
    m_orchestrator->Stop();
    // The resolver points into root, which is deleted at the end of this test, so it must not stay
    // installed for the next one. The orchestrator is stopped first because it was set up with
    // those paths.
    platform::SetPathResolver(nullptr);
}

TEST_F(OrchestratorTest, CrashReportsOfTheAgentAreAnnounced) {
    TempDir coredumps;
    TempDir apport;
    // The folder in the middle does not exist. It must be skipped without ending the search, since
    // the first notice below comes from the folder after it.
    m_crashDirectories = {coredumps.Path().string(), (coredumps.Path() / "missing").string(), apport.Path().string()};
    m_config->Put("notifyOnNewCrashes", "true");
    ASSERT_FALSE(Create().Start(m_interceptor));
    const std::string notice =
        "InterceptorComm.NotifyUser Crash Dump Found | Please gather data using veyra-diag.sh. Delete crash dumps "
        "to prevent this message from displaying. | ";
    // Names that do not count: another program, another extension, a folder with a counting name.
    WriteFile((coredumps.Path() / "core.sshd.0.abc.12.1700000000000000.zst").string(), "x");
    WriteFile((apport.Path() / "VEYRAD_2024-01-01.log").string(), "x");
    fs::create_directory(apport.Path() / "veyrad_folder.crash");
    m_orchestrator->CheckForCrashDumps();
    EXPECT_FALSE(m_factory->Log()->Contains(notice));

    // The name and extension are in capitals, so matching has to ignore case for this report to
    // count.
    WriteFile((apport.Path() / "VEYRAD_2024-01-01.CRASH").string(), "x");
    m_orchestrator->CheckForCrashDumps();
    EXPECT_EQ(m_factory->Log()->LinesStartingWith("InterceptorComm.NotifyUser").size(), 1u);
    // Removed so that the second notice can come from the core dump alone.
    fs::remove(apport.Path() / "VEYRAD_2024-01-01.CRASH");

    // Core dumps carry the program after "core.", so this one belongs to the agent, while the
    // similar core.sshd file above did not count.
    WriteFile((coredumps.Path() / "core.veyra-sysext.0.abc.77.1700000000000000.zst").string(), "x");
    m_orchestrator->CheckForCrashDumps();
    EXPECT_EQ(m_factory->Log()->LinesStartingWith("InterceptorComm.NotifyUser").size(), 2u);

    m_config->Put("notifyOnNewCrashes", "false");
    m_orchestrator->CheckForCrashDumps();
    // The core dump is still there, so the unchanged count of 2 shows that the setting alone
    // silences the notice.
    EXPECT_EQ(m_factory->Log()->LinesStartingWith("InterceptorComm.NotifyUser").size(), 2u);
}

}  // namespace
}  // namespace veyra::test
