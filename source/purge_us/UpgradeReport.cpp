/*
 * Turns the updater's results text into an outcome and polls until there is one. WatchUpgrade
 * reaches the file, the clock and the display only through the functions of its environment, so it
 * can run without any of them being real. Each poll reads the whole text again and judges it
 * afresh, with no state carried over between rounds.
 */
#include "purge_us/UpgradeReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8.h>

#include <thread>

namespace veyra::purge {

namespace {

using namespace std::chrono_literals;

constexpr const char* kSuccessMarker = "The upgrade was successful";
constexpr const char* kFailureMarkers[] = {"Cannot install", "The upgrade failed", "Install failed",
                                           "install:didFailWithError:Error", "<Error>:"};
constexpr off_t kMaxResultsSize = 4 << 20;
constexpr int kLaunchWaits = 11;

}  // namespace

// Success wins even when a failure marker is also present. Which failure marker matched does not
// matter, because the detail comes from the text's last line: "Install failed\ninstaller: disk
// full" gives "The upgrade failed: disk full". Without "installer: " the whole last line is used.
UpgradeReading EvaluateUpgradeResults(const std::string& text) {
    if (text.find(kSuccessMarker) != std::string::npos)
        return {UpgradeOutcome::eSucceeded, "The upgrade was successful."};
    for (const char* marker : kFailureMarkers) {
        if (text.find(marker) == std::string::npos) continue;
        const auto lastBreak = text.rfind('\n');
        const std::string last = lastBreak == std::string::npos ? text : text.substr(lastBreak + 1);
        const std::string installer = "installer: ";
        const auto at = last.find(installer);
        const std::string detail = at == std::string::npos ? last : last.substr(at + installer.size());
        return {UpgradeOutcome::eFailed, "The upgrade failed: " + detail};
    }
    return {UpgradeOutcome::eInProgress, "Upgrade in progress..."};
}

UpgradeReading WatchUpgrade(const UpgradeWatchEnvironment& environment, const std::atomic<bool>& stop) {
    for (int waits = 0; waits < kLaunchWaits && !environment.resultsExist(); ++waits) {
        if (stop) return {};
        environment.sleep(1s);
    }
    // Checked once more because the file may have appeared during the last sleep.
    if (!environment.resultsExist()) {
        const UpgradeReading missing{UpgradeOutcome::eUpdaterMissing, "Updater failed to launch."};
        environment.show(missing, true);
        return missing;
    }
    while (!stop) {
        const auto text = environment.readResults();
        // An unreadable text is not an outcome: the status shown stays as it is and the next round
        // tries again.
        if (!text) {
            environment.sleep(1s);
            continue;
        }
        const UpgradeReading reading = EvaluateUpgradeResults(*text);
        if (reading.outcome != UpgradeOutcome::eInProgress) {
            environment.show(reading, true);
            environment.sleep(1s);
            return reading;
        }
        environment.show(reading, false);
        environment.sleep(1s);
    }
    return {};
}

// `show` is left empty and must be set before the environment goes to WatchUpgrade, since calling
// an empty std::function throws.
UpgradeWatchEnvironment FileUpgradeWatchEnvironment(const std::string& resultsPath) {
    UpgradeWatchEnvironment environment;
    environment.resultsExist = [resultsPath] {
        struct stat info {};
        return ::stat(resultsPath.c_str(), &info) == 0;
    };
    environment.readResults = [resultsPath]() -> std::optional<std::string> {
        // O_NONBLOCK keeps the open from hanging should the path be a FIFO; the regular-file test
        // then runs on the opened descriptor, so it concerns the very file that is read.
        const int fd = ::open(resultsPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        struct stat info {};
        std::optional<std::string> text;
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxResultsSize) {
            std::string data(static_cast<std::size_t>(info.st_size), '\0');
            std::size_t got = 0;
            while (got < data.size()) {
                const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            // The file may have shrunk since fstat, so the text is cut to the bytes really read.
            data.resize(got);
            if (utf8::is_valid(data.begin(), data.end())) text = std::move(data);
        }
        ::close(fd);
        return text;
    };
    environment.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
    return environment;
}

}  // namespace veyra::purge
