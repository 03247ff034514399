/*
 * Deletes log files by the date in their names, not by their modification time. ReapOutdatedLogs
 * lists the directory, IsOutdatedLogFileName judges each name, and ParseFileDay turns an
 * unreadable date into the epoch, so that such a file counts as old.
 */
#include "logging/LogReaping.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "logging/TraceLog.h"
#include "text/AsciiText.h"

namespace veyra::logging {

namespace {

// "%Y%m%d" in exactly eight digits; the epoch when the text is no valid date.
std::chrono::sys_days ParseFileDay(std::string_view text) {
    using namespace std::chrono;
    const sys_days epoch{};
    // Also keeps text[pos] in range below, since a short file name yields fewer than eight
    // characters.
    if (text.size() != 8) return epoch;
    int value[3] = {0, 0, 0};
    const size_t widths[3] = {4, 2, 2};
    size_t pos = 0;
    for (int field = 0; field < 3; ++field) {
        for (size_t i = 0; i < widths[field]; ++i, ++pos) {
            const char c = text[pos];
            if (c < '0' || c > '9') return epoch;
            value[field] = value[field] * 10 + (c - '0');
        }
    }
    const year_month_day date{year{value[0]}, month{static_cast<unsigned>(value[1])},
                              day{static_cast<unsigned>(value[2])}};
    // Digits alone do not make a date: 20240231 gets this far and would otherwise convert to 2
    // March.
    return date.ok() ? sys_days{date} : epoch;
}
}  // namespace

bool IsOutdatedLogFileName(std::string_view fileName, std::string_view prefix, std::chrono::sys_days today) {
    if (!ascii::StartsWithNoCase(fileName, prefix)) return false;
    // Must precede the substr, which throws when its start lies beyond the end of the name.
    if (fileName.size() == prefix.size()) return true;
    const std::string_view dateText = fileName.substr(prefix.size() + 1, 8);
    const std::chrono::sys_days fileDay = ParseFileDay(dateText);
    // The comparison is strict: on 10 January a file of the 4th stays and one of the 3rd goes.
    return fileDay + std::chrono::days{6} < today;
}

void ReapOutdatedLogs(const std::string& directory, std::string_view prefix,
                      std::chrono::system_clock::time_point now) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(directory, ec)) {
        VEYRA_TRACE(eLogError, "The log file path does not exist");
        if (ec)
            VEYRA_TRACE(eLogError, "Checking file existance threw an error: %d - %s", ec.value(), ec.message().c_str());
        return;
    }

    const auto today = std::chrono::floor<std::chrono::days>(now);

    // Collect first, then remove, so that the directory is not changed under the iteration.
    std::vector<fs::path> outdated;
    fs::directory_iterator it(directory, ec);
    // increment reports failure through ec instead of throwing; names collected before a failure
    // are still removed below.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        if (IsOutdatedLogFileName(path.filename().string(), prefix, today)) outdated.push_back(path);
    }
    if (ec) {
        VEYRA_TRACE(eLogError, "Failed to iterate directory: %s. Error: %d - %s", directory.c_str(), ec.value(),
                    ec.message().c_str());
    }

    for (const fs::path& path : outdated) {
        // A fresh error code for each file, so one failed removal neither stops nor taints the
        // next.
        std::error_code removeError;
        fs::remove(path, removeError);
        if (removeError) {
            VEYRA_TRACE(eLogError, "Failed to delete %s, error: %d - %s", path.c_str(), removeError.value(),
                        removeError.message().c_str());
        }
    }
}

}  // namespace veyra::logging
