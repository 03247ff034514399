// What the status model reads from the preferences: the installation ID (read again until found),
// whether the extension may be unloaded, and the trace switch at start.

#include <gtest/gtest.h>

#include "status_us/ModelTestSupport.h"
#include "support/TraceCapture.h"
#include "util/preferences_us/InMemoryPreferences.h"

namespace veyra::status {
namespace {

// The installation ID is kept once it has been found: N/A is not remembered, so the first stored
// value is picked up, but a later change to it is not.
TEST(ModelPreferencesTest, InstallationIdUnloadAndTraceAtStart) {
    auto preferences = std::make_shared<util::InMemoryPreferences>();
    test::ModelRig rig;
    // Set before Start, which creates the model from this environment. The test keeps the same
    // object and changes it while the model runs.
    rig.environment.preferences = [preferences] { return preferences; };
    ASSERT_TRUE(rig.Start());
    auto& model = *rig.model;
    EXPECT_EQ(model.GetInstallationID(), "N/A");
    ASSERT_TRUE(preferences->SetPref(util::kVeyraAppKey, "x-guid", "1234-abcd"));
    EXPECT_EQ(model.GetInstallationID(), "1234-abcd");
    ASSERT_TRUE(preferences->SetPref(util::kVeyraAppKey, "x-guid", "changed"));
    EXPECT_EQ(model.GetInstallationID(), "1234-abcd");

    {
        test::TraceCapture trace;
        EXPECT_FALSE(model.ShouldAllowExtensionUnload());
        EXPECT_EQ(trace.Count("GetPref failed for UNE"), 1u);
        ASSERT_TRUE(preferences->SetPref(util::kVeyraAppKey, "UNE", "TRUE"));
        // Only the exact text true allows the unload. TRUE is refused, but as the preference now
        // exists the failure count stays at 1.
        EXPECT_FALSE(model.ShouldAllowExtensionUnload());
        EXPECT_EQ(trace.Count("GetPref failed for UNE"), 1u);
        ASSERT_TRUE(preferences->SetPref(util::kVeyraAppKey, "UNE", "true"));
        EXPECT_TRUE(model.ShouldAllowExtensionUnload());
    }
    EXPECT_FALSE(logging::TraceEnabled().load());
    VeyraModel::HandleTraceOnStartup(preferences);
    // Without the preference the switch stays off.
    EXPECT_FALSE(logging::TraceEnabled().load());
    ASSERT_TRUE(preferences->SetPref(util::kVeyraAppKey, "EnableTrace", "yes"));
    VeyraModel::HandleTraceOnStartup(preferences);
    EXPECT_TRUE(logging::TraceEnabled().load());
    // The switch is global to the process, so it is put back for the tests that follow.
    logging::TraceEnabled() = false;
}

}  // namespace
}  // namespace veyra::status
