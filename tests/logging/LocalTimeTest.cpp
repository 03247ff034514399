#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "LogTestSupport.h"
#include "logging/LocalTime.h"
#include "logging/LogItem.h"

namespace veyra::util {
namespace {

using logging::test::LocalTimePoint;
using logging::test::ScopedTimeZone;

TEST(LocalTimeTest, UtcOffsetFollowsTheLocalZone) {
    const struct {
        const char* zone;
        int minutes;
        const char* text;
    } cases[] = {
        {"MST7", -420, " (UTC-7:00)"},    {"IST-5:30", 330, " (UTC+5:30)"}, {"UTC0", 0, " (UTC+0:00)"},
        {"NST3:30", -210, " (UTC-3:30)"}, {"NPT-5:45", 345, " (UTC+5:45)"}, {"LINT-14", 840, " (UTC+14:00)"},
    };
    for (const auto& c : cases) {
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(GetLocalUtcOffsetMinutes(), c.minutes) << c.zone;
        EXPECT_EQ(logging::FormatUtcOffset(GetLocalUtcOffsetMinutes()), c.text) << c.zone;
    }
}

TEST(LocalTimeTest, FormatsSystemTimeAsLocalTime) {
    ScopedTimeZone zone("MST7");
    // 21:02:33 UTC is 14:02:33 seven hours west.
    const auto utc = std::chrono::sys_days{std::chrono::year{2025} / 3 / 15} + std::chrono::hours{21} +
                     std::chrono::minutes{2} + std::chrono::seconds{33};
    const std::chrono::system_clock::time_point t = utc;
    EXPECT_EQ(FormatLocalTime(t, "%m-%d-%Y %H:%M:%S"), "03-15-2025 14:02:33");
    EXPECT_EQ(FormatLocalTime(t, "%Y%m%d"), "20250315");
    EXPECT_EQ(FormatLocalTime(t + std::chrono::hours{10}, "%Y%m%d"), "20250316");
    EXPECT_EQ(FormatLocalTime(t, "%Y-%m-%d %H:%M:%S"), "2025-03-15 14:02:33");
    // Sub-second parts are cut, not rounded.
    EXPECT_EQ(FormatLocalTime(LocalTimePoint(2025, 3, 15, 23, 59, 59) + std::chrono::milliseconds{999}, "%H:%M:%S"),
              "23:59:59");
}

TEST(LocalTimeTest, UtcFormatsIgnoreTheLocalZoneAndTheProgramsLocale) {
    // An HTTP date, a stored record's time and a file-name stamp read the same in any zone, and day
    // and month names stay English where the program has switched to another locale (as GTK does).
    ScopedTimeZone zone("MST7");
    const char* const original = std::setlocale(LC_TIME, nullptr);
    const std::string restore = original != nullptr ? original : "C";
    std::setlocale(LC_TIME, "C.UTF-8");
    const std::chrono::system_clock::time_point t =
        std::chrono::sys_days{std::chrono::year{2025} / 3 / 2} + std::chrono::hours{1} + std::chrono::seconds{7};
    EXPECT_EQ(FormatUtcTime(t, "%a, %d %b %Y %H:%M:%S GMT"), "Sun, 02 Mar 2025 01:00:07 GMT");
    EXPECT_EQ(FormatUtcTime(t, "%Y-%m-%dT%H:%M:%SZ"), "2025-03-02T01:00:07Z");
    EXPECT_EQ(FormatUtcTime(t, "%Y%m%dT%H%M%SZ"), "20250302T010007Z");
    // The same moment is still the evening before, seven hours west.
    EXPECT_EQ(FormatLocalTime(t, "%F %T"), "2025-03-01 18:00:07");
    std::setlocale(LC_TIME, restore.c_str());
}

TEST(LocalTimeTest, OtherClocksAreMovedOntoTheSystemClock) {
    ScopedTimeZone zone("UTC0");
    const auto readSeconds = [](const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); };
    const auto systemText = FormatLocalTime(std::chrono::system_clock::now() - std::chrono::hours{5}, "%s");
    const auto steadyText = FormatLocalTime(std::chrono::steady_clock::now() - std::chrono::hours{5}, "%s");
    EXPECT_LE(std::llabs(readSeconds(systemText) - readSeconds(steadyText)), 2);
}

}  // namespace
}  // namespace veyra::util
