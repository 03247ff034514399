/*
 * Pins the table of setting names to its flag values, the typed defaults of single keys, and the
 * checks that the coordinator runs on a name before writing it. The tests use no fixture and call
 * free or static functions directly. The writer checks return only a bool, so the captured trace
 * is what shows why a name was refused.
 */
#include <gtest/gtest.h>

#include <set>

#include "config/ConfigCoordinator.h"
#include "config/ConfigKeys.h"
#include "support/TraceCapture.h"

namespace veyra::config {
namespace {

TEST(ConfigKeysTest, TheTableHoldsExactlyTheKnownKeysWithAllowedFlags) {
    const auto& table = GetConfigKeyTable();
    EXPECT_EQ(table.size(), 112u);
    const std::set<uint32_t> allowed = {4, 1, 2, 3, 18, 19, 34, 40};
    // operator[] starts a new count at zero. The eight counts expected below add up to 112, the
    // table size, so a key moved from one set to another fails two of them although the size still
    // holds.
    std::map<uint32_t, int> perFlags;
    for (const auto& [key, flags] : table) {
        EXPECT_TRUE(allowed.count(flags)) << key << " " << flags;
        ++perFlags[flags];
    }
    // Per flag set; the four keys that can capture traffic, write files or run actions are
    // protected (18) rather than plain preferences (2).
    EXPECT_EQ(perFlags[4], 15);
    EXPECT_EQ(perFlags[19], 5);
    EXPECT_EQ(perFlags[1], 15);
    EXPECT_EQ(perFlags[18], 31);
    EXPECT_EQ(perFlags[3], 1);
    EXPECT_EQ(perFlags[2], 37);
    EXPECT_EQ(perFlags[34], 6);
    EXPECT_EQ(perFlags[40], 2);
    for (const char* key : {"pcapPath", "harPath", "signalAction", "authConnectorHost", "routingLogBytesPerDay",
                            "routingLogFlowsPerUserPerDay"}) {
        // at() throws for a missing key, so a dropped key fails the test instead of reading as
        // flags 0.
        EXPECT_EQ(table.at(key), 18u) << key;
    }
    // Byte order: upper case before lower case.
    EXPECT_EQ(table.begin()->first, "BCH");
    // Lookup is exact: neither letter case nor a leading space is folded.
    EXPECT_EQ(table.count("failOpen"), 1u);
    EXPECT_EQ(table.count("failopen"), 0u);
    EXPECT_EQ(table.count("allowQUIC"), 0u);
    EXPECT_EQ(table.count("disableTamperProtection"), 0u);
    EXPECT_EQ(table.count(" failOpen"), 0u);
}

TEST(ConfigKeysTest, ReadersTypesAndDefaults) {
    // Defaults are kept as text for numbers and booleans too. An unknown name and suppressUI both
    // give eConfigTypeNone with "", so that answer does not tell whether a key exists.
    const struct {
        const char* key;
        ConfigValueType type;
        const char* value;
    } cases[] = {
        {"custID", eConfigTypeUInt32, "4294967295"},
        {"tamperProtectionState", eConfigTypeString, "unknown"},
        {"dpPort", eConfigTypeUInt16, "443"},
        {"qaaPort", eConfigTypeInt, "2222"},
        {"blockIpv6Traffic", eConfigTypeBool, "true"},
        {"udpRecvBufferSize", eConfigTypeUInt32, "2097152"},
        {"agentType", eConfigTypeString, "veyr-agent"},
        {"suppressUI", eConfigTypeNone, ""},
        {"blockNotificationProxy", eConfigTypeString, kDefaultBlockNotificationProxy},
        {"noSuchKey", eConfigTypeNone, ""},
    };
    for (const auto& c : cases) {
        const ConfigKeyDefault d = GetConfigKeyDefault(c.key);
        EXPECT_EQ(d.type, c.type) << c.key;
        EXPECT_STREQ(d.value, c.value) << c.key;
    }
}

TEST(ConfigKeysTest, WriterChecksTraceWhy) {
    veyra::test::TraceCapture trace;
    EXPECT_TRUE(ConfigCoordinator::VerifyThatConfigIsFromRegistry("BETG"));
    EXPECT_FALSE(ConfigCoordinator::VerifyThatConfigIsFromRegistry("failOpen"));
    EXPECT_EQ(trace.Count("Error: only registry settings can be set through ConfigCoordinator"), 1u);
    // A name outside the table gets its own message, unlike failOpen above, which is known but of
    // the wrong kind.
    EXPECT_FALSE(ConfigCoordinator::VerifyThatConfigIsFromRegistry("failopen"));
    EXPECT_EQ(trace.Count("Error: Config failopen is not a valid config name for Veyr Agent"), 1u);

    EXPECT_TRUE(ConfigCoordinator::VerifyThatConfigIsInMemoryOnly("disableZTNA"));
    EXPECT_FALSE(ConfigCoordinator::VerifyThatConfigIsInMemoryOnly("x-guid"));
    EXPECT_EQ(trace.Count("Error: Not a valid in memory field name"), 1u);
    EXPECT_FALSE(ConfigCoordinator::VerifyThatConfigIsInMemoryOnly("nope"));
    EXPECT_EQ(trace.Count("Error: Config nope is not a valid config name for Veyr Agent"), 1u);
}

}  // namespace
}  // namespace veyra::config
