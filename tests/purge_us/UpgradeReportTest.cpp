// The upgrade report's reading of "updater-results.txt" and its watch, on a fake clock.

#include <gtest/gtest.h>

#include <deque>

#include "purge_us/UpgradeReport.h"
#include "support/TestSupport.h"

namespace veyra::purge {
namespace {

using namespace std::chrono_literals;

// Each row gives a whole file text with the outcome and status expected from it. Success is looked
// for ahead of failure, so a text with both markers counts as succeeded, and the markers are
// compared with their case.
TEST(UpgradeReportTest, MarkersAndFailureDetail) {
    // The failure detail comes from what follows the last line break. "installer: Install failed:
    // no space" at the very end gives the detail without its "installer: " prefix, but the same
    // line closed by a break leaves an empty last line, and the status ends after "The upgrade
    // failed: ".
    const struct {
        const char* name;
        std::string text;
        UpgradeOutcome outcome;
        std::string status;
    } cases[] = {
        {"only version lines", "Current version: 1.0.0.1\n", UpgradeOutcome::eInProgress, "Upgrade in progress..."},
        {"success", "Current version: 1.0\nThe upgrade was successful\n", UpgradeOutcome::eSucceeded,
         "The upgrade was successful."},
        {"both markers: success wins", "Install failed\nThe upgrade was successful", UpgradeOutcome::eSucceeded,
         "The upgrade was successful."},
        {"installer line without final break", "Current version: 1.0\ninstaller: Install failed: no space",
         UpgradeOutcome::eFailed, "The upgrade failed: Install failed: no space"},
        {"installer line with final break", "Current version: 1.0\ninstaller: Install failed: no space\n",
         UpgradeOutcome::eFailed, "The upgrade failed: "},
        {"last line without installer prefix", "x\nCannot install the image", UpgradeOutcome::eFailed,
         "The upgrade failed: Cannot install the image"},
        {"error marker", "line\n2026 <Error>: signature", UpgradeOutcome::eFailed,
         "The upgrade failed: 2026 <Error>: signature"},
        {"marker case matters", "the upgrade was successful\ninstall failed", UpgradeOutcome::eInProgress,
         "Upgrade in progress..."},
    };
    for (const auto& c : cases) {
        const auto reading = EvaluateUpgradeResults(c.text);
        EXPECT_EQ(reading.outcome, c.outcome) << c.name;
        EXPECT_EQ(reading.status, c.status) << c.name;
    }
}

// A results file that follows a script of texts, one per poll; absent until `appearsAfter` sleeps.
struct ScriptedResults {
    // Counted in sleeps and not in time, since the number of sleeps is the only clock here.
    int appearsAfter = 0;
    // A nullopt entry plays a read that failed; each read takes one entry from the front.
    std::deque<std::optional<std::string>> texts;
    int sleeps = 0;
    std::vector<std::pair<std::string, bool>> shown;

    // The callbacks hold `this`, so the object must stay in place and outlive the watch that uses
    // the environment.
    UpgradeWatchEnvironment Environment() {
        UpgradeWatchEnvironment environment;
        environment.resultsExist = [this] { return sleeps >= appearsAfter; };
        environment.readResults = [this]() -> std::optional<std::string> {
            // A script that has run out keeps reporting progress, so the watch can end only
            // through a scripted text.
            if (texts.empty()) return std::string("Current version: 1.0\n");
            auto text = texts.front();
            texts.pop_front();
            return text;
        };
        // Returns at once; it only checks that the watch asks for one second and counts the call.
        environment.sleep = [this](std::chrono::milliseconds duration) {
            EXPECT_EQ(duration, 1s);
            ++sleeps;
        };
        environment.show = [this](const UpgradeReading& reading, bool final) {
            shown.emplace_back(reading.status, final);
        };
        return environment;
    }
};

TEST(UpgradeWatchTest, UpdaterThatNeverStartsAfterElevenSleeps) {
    ScriptedResults results;
    // Far beyond the watch's patience: it gives up after 11 sleeps, so the file never exists for
    // it and the single reading shown is already the final one.
    results.appearsAfter = 1000;
    std::atomic<bool> stop{false};
    const auto reading = WatchUpgrade(results.Environment(), stop);
    EXPECT_EQ(reading.outcome, UpgradeOutcome::eUpdaterMissing);
    EXPECT_EQ(results.sleeps, 11);
    EXPECT_EQ(results.shown, (std::vector<std::pair<std::string, bool>>{{"Updater failed to launch.", true}}));
}

TEST(UpgradeWatchTest, ProgressThenOutcome) {
    ScriptedResults results;
    results.appearsAfter = 11;  // found at the last test
    // Four reads but three readings shown: the failed second read shows nothing and does not end
    // the watch.
    results.texts = {std::string("Current version: 1.0\n"), std::nullopt, std::string("Current version: 1.0\n"),
                     std::string("Current version: 1.0\nThe upgrade was successful\n")};
    std::atomic<bool> stop{false};
    const auto reading = WatchUpgrade(results.Environment(), stop);
    EXPECT_EQ(reading.outcome, UpgradeOutcome::eSucceeded);
    EXPECT_EQ(results.shown, (std::vector<std::pair<std::string, bool>>{{"Upgrade in progress...", false},
                                                                        {"Upgrade in progress...", false},
                                                                        {"The upgrade was successful.", true}}));
    // Eleven sleeps until the file appears, then one for each of the four reads, the failed one
    // included.
    EXPECT_EQ(results.sleeps, 11 + 4);
}

TEST(UpgradeWatchTest, FileAccessReadsOnlyUtf8RegularFiles) {
    test::TempDir dir;
    const std::string path = dir / kUpdaterResultsName;
    auto environment = FileUpgradeWatchEnvironment(path);
    EXPECT_FALSE(environment.resultsExist());
    // A missing file is an empty result and not an exception, so the watch can ask again.
    EXPECT_FALSE(environment.readResults());
    test::WriteFile(path, "Current version: 1.0\n");
    EXPECT_TRUE(environment.resultsExist());
    EXPECT_EQ(environment.readResults(), std::optional<std::string>("Current version: 1.0\n"));
    // The bytes 0xff and 0xfe never occur in UTF-8, so the text is refused as a whole although the
    // file exists and its beginning is readable.
    test::WriteFile(path, "bad \xff\xfe bytes");
    EXPECT_FALSE(environment.readResults());
}

}  // namespace
}  // namespace veyra::purge
