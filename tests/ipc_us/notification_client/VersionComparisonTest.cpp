// Whether the version the agent announces is newer than the running one, and the texts it gives.

#include <gtest/gtest.h>

#include <string>

#include "ipc_us/notification_client/NotifierUtils.h"
#include "support/TraceCapture.h"

namespace veyra {
namespace {

// Runs pairs of version strings through NewerVersionAvailable and checks three things for each:
// the returned flag, the text left in the message, and whether a version error was traced. A newer
// latest version and an unparsable one both write the message, but only the first returns true.
// Equal versions leave no mark, and a current version ahead of the latest shows up only in the
// trace.
TEST(VersionComparisonTest, Table) {
    // Preset before each call, so a row can tell a message that was left alone from one that was
    // set or emptied.
    const std::string untouched = "<untouched>";
    const std::string newer = "A newer version is available. Current version: ";
    struct Case {
        std::string current, latest;
        bool result;
        std::string message;
        bool versionErrorLogged;
    };
    const Case cases[] = {
        {"1.2.3", "1.2.4", true, newer + "1.2.3     New version: 1.2.4", false},
        {"1.2.3", "1.3.0", true, newer + "1.2.3     New version: 1.3.0", false},
        {"1.9.9", "2.0.0", true, newer + "1.9.9     New version: 2.0.0", false},
        {"2.0.0", "1.9.9", false, untouched, true},
        {"1.2.3", "1.2.3", false, untouched, false},
        {"1.2.3.4", "1.2.3.9", false, untouched, false},
        {"1.2.3.x", "1.2.4", true, newer + "1.2.3.x     New version: 1.2.4", false},
        {"1.2", "1.2.3", false, "Invalid current version: 1.2", false},
        {"1.2.3", "", false, "Invalid latest version: ", false},
        {"1..3", "1.2.3", false, "Invalid current version: 1..3", false},
        {".1.2", "1.2.3", false, "Invalid current version: .1.2", false},
        {" 1.2.3", "1.2.4", false, "Invalid current version:  1.2.3", false},
        {"1.2.3", "1.2.4 ", false, "Invalid latest version: 1.2.4 ", false},
        {"01.002.3", "1.2.3", false, untouched, false},
        {"1.2.3", "4294967296.0.0", false, "Invalid latest version: 4294967296.0.0", false},
        {"4294967295.0.0", "1.0.0", false, untouched, true},
        {"+1.2.3", "1.2.4", true, newer + "+1.2.3     New version: 1.2.4", false},
        {"-1.0.0", "1.0.0", false, untouched, true},
        {"1.2.3", "1.2.-", false, "Invalid latest version: 1.2.-", false},
        {"1.2.3", "1.2.+3", false, untouched, false},
        {"1.2.3", "1.2.0x4", false, "Invalid latest version: 1.2.0x4", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current + " / " + c.latest);
        test::TraceCapture trace;
        std::string message = untouched;
        EXPECT_EQ(NewerVersionAvailable(c.current, c.latest, message), c.result);
        EXPECT_EQ(message, c.message);
        const std::string error = "Version error - current(" + c.current + ") newer than latest(" + c.latest + ")";
        EXPECT_EQ(trace.Count(error), c.versionErrorLogged ? 1u : 0u);
        if (c.versionErrorLogged) {
            const auto lines = trace.Sink().LinesContaining(error);
            // Ends the test before lines[0] is read from an empty list; the rows after this one
            // are then not run.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("NOTICE"), std::string::npos);
            EXPECT_NE(lines[0].find("NewerVersionAvailable"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace veyra
