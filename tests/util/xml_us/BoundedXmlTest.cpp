// Peer documents are refused before parsing when they are too large or too deeply nested; the
// depth count never falls below what the parser would reach.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <string>

#include "util/xml_us/BoundedXml.h"

namespace veyra::util::xml {
namespace {

// Each level costs twice the name's length plus five bytes, so a one-letter name takes 7 bytes per
// level.
std::string Nested(const std::string& name, std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += "<" + name + ">";
    for (std::size_t i = 0; i < levels; ++i) text += "</" + name + ">";
    return text;
}

struct DepthCase {
    // Becomes the suffix of the test's name, so it has to be unique within its table and limited
    // to characters GoogleTest allows there.
    const char* name;
    std::string text;
    std::size_t depth;
};

class ElementDepthTest : public ::testing::TestWithParam<DepthCase> {};

// The limit of 100 lies above the deepest case, 40 levels, so the table sees true depths and not a
// count cut short.
TEST_P(ElementDepthTest, CountsTheDeepestNesting) { EXPECT_EQ(ElementDepth(GetParam().text, 100), GetParam().depth); }

INSTANTIATE_TEST_SUITE_P(
    Documents, ElementDepthTest,
    ::testing::Values(
        DepthCase{"Answer",
                  "<?xml version=\"1.0\" encoding=\"utf-8\"?><ClientAuthResponse><result status=\"SUCCESS\" "
                  "info=\"a > b\"/><auth-protocol-version>1</auth-protocol-version><client><captive-portal "
                  "enabled=\"false\"/></client></ClientAuthResponse>",
                  3},
        DepthCase{"Siblings", "<a><b/><b></b><b x='/'/></a>", 2},
        DepthCase{"CommentsAndCdataHideNoElements", "<a><!-- <b><c><d> --><![CDATA[<b><c>]]><b/></a>", 2},
        DepthCase{"QuotedGreaterThanAndSlash", "<a x=\"/>\"><b y='>'><c/></b></a>", 3},
        DepthCase{"DoctypeSubset", "<!DOCTYPE a [<!ELEMENT a ANY>]><a><b></b></a>", 2},
        DepthCase{"UnclosedCountsEveryOpening", "<a><b><c><d>", 4},
        DepthCase{"StrayLessThanOpensATag", "<a>< <</a>", 2}, DepthCase{"Deep", Nested("x", 40), 40}),
    [](const auto& info) { return std::string(info.param.name); });

// Counting ends one past the limit: 33 for a limit of 32, which a caller can tell from a document
// exactly 32 deep.
TEST(BoundedXmlTest, StopsCountingPastTheLimit) { EXPECT_EQ(ElementDepth(Nested("a", 500000), 32), 33u); }

struct RefusalCase {
    const char* name;
    std::string text;
    const char* reason;  // empty: accepted
};

class ReadBoundedXmlTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ReadBoundedXmlTest, AcceptsOrRefusesWithItsReason) {
    boost::property_tree::ptree tree;
    // Leftover content that must be gone in both outcomes: replaced by the parsed document on
    // success, and an empty tree on refusal.
    tree.put("left.over", 1);
    std::string error;
    const bool ok = ReadBoundedXml(GetParam().text, tree, error);
    if (*GetParam().reason == '\0') {
        ASSERT_TRUE(ok) << error;
        // The property tree parser stores attributes under <xmlattr>. The empty default turns a
        // missing attribute into a failed comparison instead of an exception.
        EXPECT_EQ(tree.get<std::string>("r.result.<xmlattr>.status", ""), "SUCCESS");
        EXPECT_FALSE(tree.get_child_optional("left"));
    } else {
        EXPECT_FALSE(ok);
        EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
        EXPECT_TRUE(tree.empty());
    }
}

// The NUL case passes its length because a plain literal would end at the NUL: 33 bytes of answer,
// the NUL and 9 bytes of unclosed tags make 43, and the tags do not spoil the answer. The r
// element counts as a level, so 31 nested elements reach the allowed 32 and 32 exceed it.
// DeepAndLarge breaks both limits and reports the size, so size is checked first.
INSTANTIATE_TEST_SUITE_P(
    Documents, ReadBoundedXmlTest,
    ::testing::Values(RefusalCase{"Answer", "<r><result status=\"SUCCESS\"/></r>", ""},
                      RefusalCase{"AnswerWithItsNul", std::string("<r><result status=\"SUCCESS\"/></r>\0<x><x><x>", 43),
                                  ""},
                      RefusalCase{"ThirtyTwoLevels", "<r><result status=\"SUCCESS\"/>" + Nested("a", 31) + "</r>", ""},
                      RefusalCase{"ThirtyThreeLevels", "<r>" + Nested("a", 32) + "</r>", "nested deeper than 32"},
                      RefusalCase{"TooLarge", "<r>" + std::string(kMaxAnswerBytes, ' ') + "</r>", "larger than"},
                      RefusalCase{"NotWellFormed", "<r><result></r>", "expected"},
                      // 700 KB of nesting: refused before the recursive reader sees it.
                      RefusalCase{"DeepAndLarge", Nested("a", 700 * 1024 / 7), "larger than"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BoundedXmlTest, ADeepDocumentWithinAGenerousSizeIsRefusedByDepth) {
    boost::property_tree::ptree tree;
    std::string error;
    // 100000 levels take 700000 bytes, well below the 10 MiB passed here, so only the depth check
    // can refuse the document.
    EXPECT_FALSE(ReadBoundedXml(Nested("a", 100000), tree, error, 10 * 1024 * 1024));
    EXPECT_NE(error.find("nested deeper"), std::string::npos) << error;
}

}  // namespace
}  // namespace veyra::util::xml
