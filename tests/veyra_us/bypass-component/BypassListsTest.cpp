/*
 * Checks how bypass list JSON becomes optional lists and how the texts of several sources are
 * merged. The parser tests feed one document at a time and compare the whole result, including the
 * difference between an absent and an empty list. The merge tests store a text per source in
 * BypassListTexts and then ask for the combined lists and the properties string. Both groups start
 * from stale output where it matters, to show that old contents are replaced.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "veyra_us/bypass-component/BypassLists.h"

namespace veyra {
namespace {

// Expects success, shown by an error code that converts to false. The check does not end the test,
// so the lists are returned even after a failure.
MergedBypassLists Parse(const std::string& text) {
    MergedBypassLists lists;
    EXPECT_FALSE(ParseBypassListsJson(text, lists)) << text;
    return lists;
}

// Fields left out are treated by kind: an executable without a path and a split DNS entry without
// an address get empty strings, while an absent or null signer and an absent hash stay without a
// value. The hash keeps its letter case, ports include both ends of the 16-bit range, and an
// unknown key is ignored.
TEST(BypassListsTest, EveryMemberIsReadFieldByField) {
    const MergedBypassLists lists = Parse(R"({
        "bypassIpAddresses": ["10.0.0.0/8", "fd00::1"],
        "bypassDomains": ["example.com"],
        "bypassExecutables": [
            {"executablePath": "/usr/bin/a", "codeSigner": "Signer A", "sha256": "AB01"},
            {"executablePath": "/usr/bin/b", "codeSigner": null},
            {"sha256": "cd"}
        ],
        "interceptIpAddresses": ["192.0.2.1"],
        "interceptDomains": ["in.example"],
        "splitDNS": [{"host": "_default_", "ip": "10.1.1.1"}, {"host": "corp.example"}],
        "tunnelIpAddresses": ["198.51.100.0/255.255.255.0"],
        "tunnelDomains": ["t.example"],
        "neverResolveDomains": ["never.example"],
        "markIpAddresses": ["203.0.113.5"],
        "bypassPorts": [0, 443, 65535],
        "unparsedProperties": "{\"a\":1}",
        "someOtherKey": {"ignored": true}
    })");
    EXPECT_EQ(lists.bypassIpAddresses, (StringList{"10.0.0.0/8", "fd00::1"}));
    EXPECT_EQ(lists.bypassDomains, StringList{"example.com"});
    // Must hold before the dereference below, so a failure ends the test here.
    ASSERT_TRUE(lists.bypassExecutables);
    EXPECT_EQ(*lists.bypassExecutables, (std::vector<ExecutableBypass>{{"/usr/bin/a", "Signer A", "AB01"},
                                                                       {"/usr/bin/b", std::nullopt, std::nullopt},
                                                                       {"", std::nullopt, "cd"}}));
    EXPECT_EQ(lists.interceptIpAddresses, StringList{"192.0.2.1"});
    EXPECT_EQ(lists.interceptDomains, StringList{"in.example"});
    EXPECT_EQ(lists.splitDNS, (std::vector<SplitDnsEntry>{{"_default_", "10.1.1.1"}, {"corp.example", ""}}));
    EXPECT_EQ(lists.tunnelIpAddresses, StringList{"198.51.100.0/255.255.255.0"});
    EXPECT_EQ(lists.tunnelDomains, StringList{"t.example"});
    EXPECT_EQ(lists.neverResolveDomains, StringList{"never.example"});
    EXPECT_EQ(lists.markIpAddresses, StringList{"203.0.113.5"});
    EXPECT_EQ(lists.bypassPorts, (std::vector<uint16_t>{0, 443, 65535}));
    // The member is a JSON string that itself holds JSON. Only the string escapes are undone; the
    // text inside stays text.
    EXPECT_EQ(lists.unparsedProperties, std::string(R"({"a":1})"));
}

// An absent or null member leaves the optional without a value, while [] gives a present, empty
// list. Empty input counts as a document without members.
TEST(BypassListsTest, AbsentNullAndEmptyListsDiffer) {
    EXPECT_EQ(Parse("{}"), MergedBypassLists{});
    EXPECT_EQ(Parse(""), MergedBypassLists{});
    const MergedBypassLists nulls = Parse(R"({"bypassDomains": null, "splitDNS": null, "bypassPorts": null,
                                              "unparsedProperties": null})");
    EXPECT_EQ(nulls, MergedBypassLists{});
    const MergedBypassLists empty = Parse(R"({"bypassDomains": []})");
    ASSERT_TRUE(empty.bypassDomains);
    EXPECT_TRUE(empty.bypassDomains->empty());
    EXPECT_FALSE(empty.tunnelDomains);
}

TEST(BypassListsTest, AnyValueOfAnotherKindFailsTheWholeDocument) {
    // Some entries differ from valid input only slightly. Null is allowed for a whole list but not
    // for an element, and for codeSigner but not for executablePath. 443.0 is a floating-point
    // value and not an integer, and 70000 exceeds 65535. 18446744073709551615 is the largest
    // unsigned 64-bit number, which a signed 64-bit read cannot hold. A trailing comma or text
    // after the closing brace fails as well.
    for (const char* text : {
             "[]",
             "\"text\"",
             "{",
             "{\"bypassDomains\": [\"a\",]}",
             "{\"bypassDomains\": \"a.example\"}",
             "{\"bypassDomains\": [\"a\", 1]}",
             "{\"bypassIpAddresses\": [null]}",
             "{\"interceptIpAddresses\": {}}",
             "{\"interceptDomains\": [[\"a\"]]}",
             "{\"tunnelIpAddresses\": [true]}",
             "{\"tunnelDomains\": 5}",
             "{\"neverResolveDomains\": [{}]}",
             "{\"markIpAddresses\": [1.5]}",
             "{\"bypassPorts\": [70000]}",
             "{\"bypassPorts\": [-1]}",
             "{\"bypassPorts\": [443.0]}",
             "{\"bypassPorts\": [\"443\"]}",
             "{\"bypassPorts\": [18446744073709551615]}",
             "{\"bypassExecutables\": [\"/usr/bin/a\"]}",
             "{\"bypassExecutables\": [{\"executablePath\": 1}]}",
             "{\"bypassExecutables\": [{\"executablePath\": null}]}",
             "{\"bypassExecutables\": [{\"codeSigner\": 1}]}",
             "{\"bypassExecutables\": [{\"sha256\": []}]}",
             "{\"splitDNS\": [\"x\"]}",
             "{\"splitDNS\": [{\"host\": \"a\", \"ip\": 10}]}",
             "{\"splitDNS\": [{\"host\": null, \"ip\": \"10.0.0.1\"}]}",
             "{\"unparsedProperties\": {}}",
             "{\"bypassDomains\": [\"a\"]} trailing",
         }) {
        MergedBypassLists lists;
        // The old entry shows that a failure clears the output: nothing from before the call, and
        // nothing read before the bad value, may remain.
        lists.bypassDomains = StringList{"stale"};
        const boost::system::error_code error = ParseBypassListsJson(text, lists);
        EXPECT_EQ(error, boost::system::error_code(EINVAL, boost::system::generic_category())) << text;
        EXPECT_EQ(lists, MergedBypassLists{}) << text;
    }
}

// Each source id has one text. Setting it again replaces it, a source never set reads as empty,
// and an id outside the known ones still gets a printable name.
TEST(BypassListsTest, SourceTextsAreKeptPerSource) {
    BypassListTexts texts;
    EXPECT_EQ(texts.GetBypassListText(eTolkBypassList), "");
    texts.SetBypassListText(eTolkBypassList, "one");
    texts.SetBypassListText(eTolkBypassList, "two");
    EXPECT_EQ(texts.GetBypassListText(eTolkBypassList), "two");
    EXPECT_EQ(texts.GetBypassListText(eAdditionalBypassList), "");
    EXPECT_STREQ(BypassListSourceName(eTolkBypassList), "Tolk Bypass list");
    EXPECT_STREQ(BypassListSourceName(eStaticBypassList), "Static bypass list");
    EXPECT_STREQ(BypassListSourceName(eAdditionalBypassList), "** Additional bypassUrl");
    EXPECT_STREQ(BypassListSourceName(9), "Unknown Bypass List");
}

TEST(BypassListsTest, MergeAppendsTheSourcesAndTakesPropertiesOnlyFromTheLookupService) {
    BypassListTexts texts;
    texts.SetBypassListText(eTolkBypassList, R"({"bypassDomains": ["same.example", "one.example"],
        "bypassPorts": [53], "unparsedProperties": "{\"p\":1}"})");
    // An empty source adds nothing and is no error.
    texts.SetBypassListText(eStaticBypassList, "");
    texts.SetBypassListText(eAdditionalBypassList, R"({"bypassDomains": ["same.example"], "tunnelDomains": [],
        "unparsedProperties": "{\"ignored\":1}"})");
    MergedBypassLists merged;
    std::string properties = "stale";
    texts.GetMergedBypassListsFromJson(merged, properties);
    ASSERT_TRUE(merged.bypassDomains);
    // Duplicates stay: the application removes or reports them.
    std::vector<std::string> domains = *merged.bypassDomains;
    // Sorting keeps the test independent of the order in which the sources are appended.
    std::sort(domains.begin(), domains.end());
    EXPECT_EQ(domains, (StringList{"one.example", "same.example", "same.example"}));
    EXPECT_EQ(merged.bypassPorts, std::vector<uint16_t>{53});
    // One source giving [] is enough to make the merged list present, whereas splitDNS, which no
    // source names, stays without a value.
    ASSERT_TRUE(merged.tunnelDomains);  // present although empty
    EXPECT_TRUE(merged.tunnelDomains->empty());
    EXPECT_FALSE(merged.splitDNS);
    // The stale text is replaced by the lookup service's properties, and those of the additional
    // list are left out.
    EXPECT_EQ(properties, R"({"p":1})");
}

// Port 70000 is out of range, so the valid domain and the properties of the same text are lost
// with it. The additional list is still merged, and the properties end up empty instead of keeping
// "stale".
TEST(BypassListsTest, AFailingSourceIsDroppedAsAWhole) {
    BypassListTexts texts;
    texts.SetBypassListText(eTolkBypassList, R"({"bypassDomains": ["a.example"], "bypassPorts": [70000],
        "unparsedProperties": "{}"})");
    texts.SetBypassListText(eAdditionalBypassList, R"({"interceptDomains": ["b.example"]})");
    MergedBypassLists merged;
    std::string properties = "stale";
    texts.GetMergedBypassListsFromJson(merged, properties);
    EXPECT_FALSE(merged.bypassDomains);
    EXPECT_FALSE(merged.bypassPorts);
    EXPECT_EQ(merged.interceptDomains, StringList{"b.example"});
    EXPECT_EQ(properties, "");
}

}  // namespace
}  // namespace veyra
