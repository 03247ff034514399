/*
 * Checks the text rules behind a form that asks for a reason: a limiter that cuts input by
 * user-perceived characters, and a state that decides from the selected reason whether details are
 * needed, whether submitting is allowed and what text results.
 */
#include <gtest/gtest.h>

#include "status_windows/DisableReasons.h"

namespace veyra::status {
namespace {

std::string Repeat(const std::string& unit, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += unit;
    return text;
}

TEST(TextLimiter, KeepsSixtyFourUserPerceivedCharacters) {
    struct Case {
        const char* what;
        std::string unit;  // one grapheme cluster
    };
    // Bytes and code points differ widely per unit: the family emoji is 18 bytes and five code
    // points, yet counts as one.
    const Case cases[] = {
        {"ascii", "a"},
        {"e with combining acute", "e\xCC\x81"},
        {"a with two combining marks", "a\xCC\x81\xCC\xA3"},
        {"emoji", "\xF0\x9F\x98\x80"},
        {"family emoji with joiners", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"},
        {"flag", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"},
        {"thumbs up with skin tone", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(GraphemeCount(c.unit), 1u);
        TextLimiter limiter;
        limiter.SetValue(Repeat(c.unit, 64));
        EXPECT_EQ(limiter.Value(), Repeat(c.unit, 64));
        limiter.SetValue(Repeat(c.unit, 70));
        EXPECT_EQ(limiter.Value(), Repeat(c.unit, 64));
        EXPECT_EQ(GraphemeCount(limiter.Value()), 64u);
    }
    TextLimiter limiter;
    // 63 letters and one accented letter make 64 characters in 66 bytes, so "tail" is dropped
    // whole.
    limiter.SetValue(Repeat("a", 63) + "e\xCC\x81" + "tail");
    EXPECT_EQ(limiter.Value(), Repeat("a", 63) + "e\xCC\x81");  // the mark stays with its letter
    EXPECT_EQ(limiter.Placeholder(), "Enter details (limit 64 characters)");
}

TEST(DisableReasonsSheet, SubmitNeedsAReasonAndItsDetail) {
    DisableReasonsState sheet;
    // The third reason holds the marker twice; its composed text is cut at the first.
    sheet.SetReasons({"Travelling", "Other (please specify)", "Bad (please specify) and (please specify)"});
    EXPECT_EQ(sheet.Selected(), -1);
    EXPECT_FALSE(sheet.NeedsDetails());
    EXPECT_FALSE(sheet.SubmitEnabled());
    sheet.Select(0);
    EXPECT_FALSE(sheet.NeedsDetails());
    EXPECT_TRUE(sheet.SubmitEnabled());
    EXPECT_EQ(sheet.ComposeReason(), "Travelling");
    sheet.Select(1);
    EXPECT_TRUE(sheet.NeedsDetails());
    EXPECT_FALSE(sheet.SubmitEnabled());
    sheet.Input().SetValue("VPN test");
    EXPECT_TRUE(sheet.SubmitEnabled());
    EXPECT_EQ(sheet.ComposeReason(), "Other - VPN test");
    // The typed detail survives a change of reason and is reused here.
    sheet.Select(2);
    EXPECT_EQ(sheet.ComposeReason(), "Bad - VPN test");
    sheet.Reset();
    EXPECT_EQ(sheet.Selected(), -1);
    EXPECT_EQ(sheet.Input().Value(), "");
    // An index beyond the three reasons selects nothing.
    sheet.Select(7);
    EXPECT_EQ(sheet.Selected(), -1);
}

TEST(DisableReasonsSheet, MarkerIsCaseSensitive) {
    DisableReasonsState sheet;
    // Only the exact lower-case marker asks for details, so this reason is passed on as written.
    sheet.SetReasons({"Other (Please Specify)"});
    sheet.Select(0);
    EXPECT_FALSE(sheet.NeedsDetails());
    EXPECT_EQ(sheet.ComposeReason(), "Other (Please Specify)");
}

}  // namespace
}  // namespace veyra::status
