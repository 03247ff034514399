/*
 * Checks DomainTrie, a store of domain names that tells whether a name equals a stored domain or
 * lies below one. Names turn into reversed keys with a dot at both ends, so a parent's key is a
 * prefix of its subdomains' keys. The tests go from key building through insert and lookup to move
 * assignment and a bulk run, and each builds its own tries, so no state passes between them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "veyra_us/bypass-component/DomainTrie.h"

namespace veyra {
namespace {

TEST(DomainTrieTest, KeysReverseTheDomainBetweenDots) {
    struct Case {
        const char* domain;
        const char* key;
    };
    // The empty name and "." share the key ".", and outer dots in the input add nothing. Case is
    // kept, as "A.B" gives ".B.A.", so the case-blind matching in the tests below has to come from
    // somewhere other than MakeKey.
    for (const Case& c : std::vector<Case>{{"", "."},
                                           {".", "."},
                                           {"b.c", ".c.b."},
                                           {"b.c.", ".c.b."},
                                           {".b.c", ".c.b."},
                                           {"com", ".moc."},
                                           {"A.B", ".B.A."}}) {
        EXPECT_EQ(DomainTrie::MakeKey(c.domain), c.key) << c.domain;
    }
}

TEST(DomainTrieTest, FindMatchesTheDomainAndItsSubdomainsAtLabelBoundaries) {
    DomainTrie trie;
    // Example.COM and deep.sub.org. show that case and a trailing dot are ignored on the stored
    // side as well as in the queried name.
    for (const char* domain : {"b.c", "Example.COM", "deep.sub.org.", "x.y.z", "y.z.w"}) {
        ASSERT_TRUE(trie.Insert(domain)) << domain;
    }
    struct Case {
        const char* name;
        bool found;
    };
    // The closing dot of a key makes the label boundary: "b.c" is kept as ".c.b.", which begins
    // ".c.b.a." for "a.b.c" but not ".c.bx." for "xb.c".
    for (const Case& c : std::vector<Case>{
             {"b.c", true},
             {"a.b.c", true},
             {"A.B.C", true},
             {"b.c.", true},
             {"x.a.b.c", true},
             {"xb.c", false},
             {"c", false},
             {"bb.c", false},
             {"b.cc", false},
             {"example.com", true},
             {"www.EXAMPLE.com", true},
             {"myexample.com", false},
             {"com", false},
             {"deep.sub.org", true},
             {"very.deep.sub.org.", true},
             {"sub.org", false},
             {"eep.sub.org", false},
             {"x.y.z", true},
             {"y.z", false},
             {"z", false},
             {"", false},
             {".", false},
         }) {
        EXPECT_EQ(trie.Find(c.name), c.found) << c.name;
    }
}

TEST(DomainTrieTest, InsertReportsNewDomainsAndKeepsThemInOrder) {
    DomainTrie trie;
    EXPECT_FALSE(trie.Find("anything"));
    EXPECT_TRUE(trie.Insert("a.b.c"));
    // At this point b.c is just a path towards a.b.c, and a path without a value is no match.
    EXPECT_FALSE(trie.Find("b.c"));
    // A parent after its subdomain is new: the node on the path gets its value.
    EXPECT_TRUE(trie.Insert("b.c"));
    // Another case or a trailing dot does not make a new domain, so both inserts are duplicates
    // and add no entry to Domains().
    EXPECT_FALSE(trie.Insert("B.C"));
    EXPECT_FALSE(trie.Insert("b.c."));
    EXPECT_TRUE(trie.Find("A.B.C"));
    EXPECT_TRUE(trie.Find("z.b.c"));
    EXPECT_TRUE(trie.Insert("d.c"));
    // "ab.c" gives ".c.ba." and "b.c" gives ".c.b.", so the two keys part inside a label and must
    // stay separate domains.
    EXPECT_TRUE(trie.Insert("ab.c"));
    EXPECT_FALSE(trie.Find("xab.c"));
    EXPECT_TRUE(trie.Find("x.ab.c"));
    EXPECT_EQ(trie.Domains(), (std::vector<std::string>{"a.b.c", "b.c", "d.c", "ab.c"}));
}

TEST(DomainTrieTest, EmptyDomainMatchesEveryName) {
    DomainTrie trie;
    // The key of the empty domain is ".", a prefix of every key, which is why it matches all
    // names.
    EXPECT_TRUE(trie.Insert(""));
    EXPECT_FALSE(trie.Insert("."));
    EXPECT_TRUE(trie.Find("any.name"));
    EXPECT_TRUE(trie.Find(""));
}

TEST(DomainTrieTest, SplittingLabelsKeepsEveryEarlierDomain) {
    // Keys that share prefixes of various lengths force splits before, inside and after labels.
    const std::vector<std::string> domains = {"abc.com", "bc.com", "c.com",   "xbc.com", "com.net",
                                              "a.com",   "com",    "b.a.com", "ab.com",  "zz.org"};
    DomainTrie trie;
    for (const std::string& domain : domains) EXPECT_TRUE(trie.Insert(domain)) << domain;
    for (const std::string& domain : domains) {
        // These checks run after the last insert, so a value lost in a later split would show up
        // here as a domain that is new again.
        EXPECT_FALSE(trie.Insert(domain)) << domain;
        EXPECT_TRUE(trie.Find(domain)) << domain;
        EXPECT_TRUE(trie.Find("w." + domain)) << domain;
    }
    EXPECT_TRUE(trie.Find("anything.com"));  // "com" is stored
    EXPECT_FALSE(trie.Find("net"));
    EXPECT_FALSE(trie.Find("a.org"));
}

TEST(DomainTrieTest, ReplacementTakesOverTheOtherStore) {
    DomainTrie target;
    ASSERT_TRUE(target.Insert("old.example"));
    DomainTrie source;
    ASSERT_TRUE(source.Insert("new.example"));
    // The assignment has to drop the target's own domains, not merge them with the new ones.
    target = std::move(source);
    EXPECT_TRUE(target.Find("www.new.example"));
    EXPECT_FALSE(target.Find("old.example"));
    EXPECT_EQ(target.Domains(), std::vector<std::string>{"new.example"});
    EXPECT_TRUE(source.Empty());  // NOLINT(bugprone-use-after-move): the source is left empty
    EXPECT_TRUE(source.Domains().empty());
    EXPECT_FALSE(source.Find("new.example"));
}

TEST(DomainTrieTest, ManyDomainsAgreeWithAReferenceSet) {
    DomainTrie trie;
    std::vector<std::string> stored;
    for (int i = 0; i < 2000; ++i) {
        // 7919 and 2000 share no factor, so the host number takes each value below 2000 once, in
        // scattered order, and all the domains differ. For example, i = 1 gives h1919.d1.test.
        std::string domain = "h" + std::to_string(i * 7919 % 2000) + ".d" + std::to_string(i % 37) + ".test";
        stored.push_back(domain);
        trie.Insert(domain);
    }
    for (const std::string& domain : stored) {
        ASSERT_TRUE(trie.Find(domain)) << domain;
        ASSERT_TRUE(trie.Find("www." + domain)) << domain;
        ASSERT_FALSE(trie.Find("x" + domain)) << domain;
    }
    EXPECT_FALSE(trie.Find("d1.test"));
}

}  // namespace
}  // namespace veyra
