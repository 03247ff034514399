/*
 * Checks MatchesServerName, which decides whether a server name is covered by a list of accepted
 * entries, with one parameterised test fed from a table. The cases show that an entry with a
 * leading dot covers names ending in it, at whatever depth, while an entry without one has to
 * equal the whole name. Letter case is ignored on both sides, and one fitting entry in the list is
 * enough.
 */
#include <gtest/gtest.h>

#include "util/tls_us/ServerNames.h"

namespace veyra::util::crypto {
namespace {

struct NameCase {
    std::vector<std::string> accepted;
    std::string name;
    bool matches;
};

class MatchesServerNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(MatchesServerNameTest, Matches) {
    EXPECT_EQ(MatchesServerName(GetParam().accepted, GetParam().name), GetParam().matches)
        << "name " << GetParam().name;
}

// The dot belongs to the suffix: dp.example.com lacks it and fails against .dp.example.com. An
// empty list, an empty entry and a lone dot do not match the names paired with them.
INSTANTIATE_TEST_SUITE_P(Names, MatchesServerNameTest,
                         ::testing::Values(NameCase{{".dp.example.com"}, "pod1.dp.example.com", true},
                                           NameCase{{".dp.example.com"}, "a.b.dp.example.com", true},
                                           NameCase{{".dp.example.com"}, "POD1.DP.Example.COM", true},
                                           NameCase{{".DP.EXAMPLE.COM"}, "pod1.dp.example.com", true},
                                           NameCase{{".dp.example.com"}, "dp.example.com", false},
                                           NameCase{{".dp.example.com"}, ".DP.example.com", true},
                                           NameCase{{".dp.example.com"}, ".DP.example.com", true},
                                           NameCase{{".dp.example.com"}, "pod1.dp.example.com.evil.org", false},
                                           NameCase{{"pod1.dp.example.com"}, "Pod1.Dp.Example.Com", true},
                                           NameCase{{"pod1.dp.example.com"}, "pod2.dp.example.com", false},
                                           NameCase{{"other.org", ".dp.example.com"}, "pod1.dp.example.com", true},
                                           NameCase{{}, "pod1.dp.example.com", false}, NameCase{{""}, "", false},
                                           NameCase{{"."}, "", false}));

}  // namespace
}  // namespace veyra::util::crypto
