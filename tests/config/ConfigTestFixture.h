/*
 * Gives each test a private environment built on process-wide hooks. SetUp installs the path
 * resolver and the machine fake, looks up the data directory through them, and only then starts
 * the log and the trace capture. TearDown drops the coordinator singleton before it takes those
 * hooks away again. The preference helpers and the trace counter are meant for the time between
 * the two.
 */
#pragma once
// A machine of its own for configuration tests: a temporary root for the data directory, a
// fixed machine UUID, a diagnostic log that only traces, and captured traces.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "config/ConfigCoordinator.h"
#include "fake/machine/FakeMachineInfo.h"
#include "fake/paths/FixedRootPathResolver.h"
#include "logging/DiagnosticLogUS.h"
#include "support/TestSupport.h"
#include "support/TraceCapture.h"
#include "util/preferences_us/Preferences.h"
#include "util/sysinfo_us/SystemInfo.h"
#include "util/sysinfo_us/SystemInfoTesting.h"

namespace veyra::config::test {

inline constexpr const char* kTestMachineUuid = "564D0E1B-8E2E-4A6F-9E47-2C1D5B3F7A90";

class ConfigTestBase : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SetPathResolver(std::make_shared<platform::FixedRootPathResolver>(m_root.Path().string()));
        m_machine->SetPlatformUUID(kTestMachineUuid);
        platform::SetMachineInfo(m_machine);
        // Cleared after both fakes are in place and before the first lookup below, so that no
        // value cached under an earlier test's root or machine is used.
        util::ResetSystemInfoCachesForTest();
        m_dataDir = util::GetApplicationDataDirectory();
        std::filesystem::create_directories(m_dataDir);
        m_plist = m_dataDir + "/" + util::kVeyraAppKey;
        logging::DiagnosticLogUS::Initialize(m_root.Path().string(), "veyr-agent-log");
        m_trace = std::make_unique<veyra::test::TraceCapture>();
    }
    void TearDown() override {
        // Comes first so that the instance is let go while the log, the paths and the machine fake
        // it worked with are still installed. Locals of the test body have already ended here.
        ConfigCoordinator::ResetInstance();
        m_trace.reset();
        logging::DiagnosticLogUS::Shutdown();
        platform::SetMachineInfo(nullptr);
        util::ResetSystemInfoCachesForTest();
        platform::SetPathResolver(nullptr);
    }
    // Usable only between SetUp and TearDown, because m_trace is null outside them.
    std::size_t Traced(const std::string& text) const { return m_trace->Count(text); }
    // Writes one preference and commits it, as the launcher would.
    void SetPreference(const std::string& key, const std::string& value) {
        auto prefs = util::Preferences::Create(util::kVeyraAppKey);
        // A failed ASSERT leaves only this helper, not the calling test, which goes on with the
        // failure recorded.
        ASSERT_TRUE(prefs->SetPref(util::kVeyraAppKey, key, value));
        ASSERT_TRUE(prefs->Commit(util::kVeyraAppKey));
    }
    void RemovePreference(const std::string& key) {
        auto prefs = util::Preferences::Create(util::kVeyraAppKey);
        ASSERT_TRUE(prefs->RemovePref(util::kVeyraAppKey, key));
        ASSERT_TRUE(prefs->Commit(util::kVeyraAppKey));
    }
    bool HasPreference(const std::string& key) {
        return util::Preferences::Create(util::kVeyraAppKey)->PrefExists(util::kVeyraAppKey, key);
    }

    veyra::test::TempDir m_root;
    // The same object is handed to SetMachineInfo, so a test can still change the machine through
    // this pointer after SetUp.
    std::shared_ptr<platform::FakeMachineInfo> m_machine = std::make_shared<platform::FakeMachineInfo>();
    std::string m_dataDir;
    std::string m_plist;
    std::unique_ptr<veyra::test::TraceCapture> m_trace;
};

}  // namespace veyra::config::test
