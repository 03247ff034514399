/*
 * Tests HashStringBytes against a table of reference values and by changing short texts, then ties
 * GetMachineIdHash to one known machine UUID. That last test installs a fake machine and clears
 * the SystemInfo caches before and after, as a cached value would pass from one test to the next.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "fake/machine/FakeMachineInfo.h"
#include "util/sysinfo_us/SystemInfo.h"
#include "util/sysinfo_us/SystemInfoTesting.h"

namespace veyra::util {
namespace {

struct Vector {
    std::string text;
    std::uint64_t decimal;
    std::uint64_t hex;
};

// A row holds text, decimal and hexadecimal value, separated by tabs. A row for the empty text
// begins with a tab, so it is not skipped as an empty line.
std::vector<Vector> ReadVectors() {
    std::ifstream in(std::string(VEYRA_TESTDATA_DIR) + "/machine-id-hash-vectors.tsv");
    std::vector<Vector> vectors;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string text, decimal, hex;
        std::getline(fields, text, '\t');
        std::getline(fields, decimal, '\t');
        std::getline(fields, hex, '\t');
        vectors.push_back({text, std::stoull(decimal, nullptr, 10), std::stoull(hex, nullptr, 16)});
    }
    return vectors;
}

TEST(MachineIdHash, EqualsEveryReferenceVector) {
    const std::vector<Vector> vectors = ReadVectors();
    // A file that cannot be opened gives no rows, and the loop below would then pass without
    // testing anything.
    ASSERT_GE(vectors.size(), 11u);
    for (const Vector& v : vectors) {
        EXPECT_EQ(v.decimal, v.hex) << "reference row disagrees with itself: " << v.text;
        EXPECT_EQ(HashStringBytes(v.text), v.decimal) << "text: \"" << v.text << "\"";
    }
}

TEST(MachineIdHash, CoversEveryTailLength) {
    // The hash reads 8-byte words, then a tail of 0, 1-3 or 4-7 bytes: every length up to 17 must
    // give a distinct value and changing any one byte must change it.
    std::set<std::uint64_t> seen;
    // These 17 characters make two whole words and a tail of one byte: 8 + 8 + 1.
    const std::string base = "0123456789ABCDEFG";
    for (std::size_t n = 0; n <= base.size(); ++n) {
        const std::string text = base.substr(0, n);
        EXPECT_TRUE(seen.insert(HashStringBytes(text)).second) << n;
        for (std::size_t i = 0; i < n; ++i) {
            std::string changed = text;
            // Flipping the lowest bit is the smallest change: '0' (0x30) becomes '1' (0x31).
            changed[i] ^= 0x01;
            EXPECT_NE(HashStringBytes(changed), HashStringBytes(text)) << n << " " << i;
        }
    }
}

TEST(MachineIdHash, IsTheHashOfTheMachineUuid) {
    auto fake = std::make_shared<platform::FakeMachineInfo>();
    fake->SetPlatformUUID("564D0E1B-8E2E-4A6F-9E47-2C1D5B3F7A90");
    platform::SetMachineInfo(fake);
    ResetSystemInfoCachesForTest();
    EXPECT_EQ(GetMachineIdHash(), 7494967017190246449ULL);
    platform::SetMachineInfo(nullptr);
    ResetSystemInfoCachesForTest();
}

}  // namespace
}  // namespace veyra::util
