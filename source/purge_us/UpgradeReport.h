#pragma once
// The upgrade report: what "updater-results.txt" in the data directory says about a running
// upgrade, and the watch that polls it. The file is written by the agent's updater and its update
// script (root); the report only reads it.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace veyra::purge {

inline constexpr const char* kUpdaterResultsName = "updater-results.txt";

enum class UpgradeOutcome { eInProgress, eSucceeded, eFailed, eUpdaterMissing };

struct UpgradeReading {
    UpgradeOutcome outcome = UpgradeOutcome::eInProgress;
    std::string status;  // the text the window shows
};

// Reads the results text: the success marker first, then the failure markers.
UpgradeReading EvaluateUpgradeResults(const std::string& text);

// What the watch needs of the world; the real ones read the file and sleep.
struct UpgradeWatchEnvironment {
    // The file's text, or nothing when it cannot be read (absent, not UTF-8, too large).
    std::function<std::optional<std::string>()> readResults;
    std::function<bool()> resultsExist;
    std::function<void(std::chrono::milliseconds)> sleep;
    // Called for every status shown; `final` for the last one.
    std::function<void(const UpgradeReading& reading, bool final)> show;
};

// Waits up to 11 one-second sleeps for the file, then polls it every second until it reports an
// outcome or `stop` is set. Returns the final reading (in progress when stopped).
UpgradeReading WatchUpgrade(const UpgradeWatchEnvironment& environment, const std::atomic<bool>& stop);

// The real file access: the results file in the data directory, read only when it is a regular
// file of at most 4 MiB holding UTF-8.
UpgradeWatchEnvironment FileUpgradeWatchEnvironment(const std::string& resultsPath);

}  // namespace veyra::purge
