/*
 * Checks PolicyCache, which keeps the bypass policy in a file, with a check value and an etag held
 * in preferences. The tests store a document, alter the file or the preferences behind the cache's
 * back and load again, using in-memory preferences and a temporary folder. File, check value and
 * etag have to agree: a failed load gives an empty text and empties the etag, while an answer that
 * does not parse leaves the stored document and its etag as they were.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "util/error_us/ApplicationCategory.h"
#include "veyra_us/bypass-component/PolicyCache.h"

namespace veyra {
namespace {

// Keeps two separate maps, so a test can see which kind of call a key went through and can change
// the stored values directly. Values are held just as they are given.
class MemoryPreferences : public IPolicyCachePreferences {
public:
    // An absent key is an error here, while GetConfig answers with an empty string for one.
    boost::system::error_code GetObfuscatedConfig(const std::string& key, std::string& value) override {
        auto found = obfuscated.find(key);
        if (found == obfuscated.end()) return util::eNotFound;
        value = found->second;
        return {};
    }
    boost::system::error_code SetObfuscatedConfig(const std::string& key, const std::string& value) override {
        // The error is returned before the map is touched, so the earlier value stays in place
        // while failSet is on.
        if (failSet) return {EIO, boost::system::generic_category()};
        obfuscated[key] = value;
        return {};
    }
    // The caller gives no kind, so the key goes from both maps. Removing an absent key also
    // succeeds.
    boost::system::error_code RemoveConfig(const std::string& key) override {
        obfuscated.erase(key);
        plain.erase(key);
        return {};
    }
    // The count comes first because operator[] would add an empty entry for an unknown key.
    std::string GetConfig(const std::string& key) override { return plain.count(key) ? plain[key] : std::string(); }
    void SetConfig(const std::string& key, const std::string& value) override { plain[key] = value; }

    std::map<std::string, std::string> obfuscated;
    std::map<std::string, std::string> plain;
    bool failSet = false;
};

class PolicyCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/veyra-policy-cache-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // Gives an empty string if the file cannot be opened, so callers check for that before they
    // look at the bytes.
    std::string ReadRaw(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void WriteRaw(const std::string& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    std::string m_dir;
    MemoryPreferences m_prefs;
};

const std::string kDocument = R"({"bypassDomains": ["a.example"], "bypassPorts": [53]})";

TEST_F(PolicyCacheTest, RoundTripKeepsTheDocumentObfuscatedWithItsCheckValue) {
    PolicyCache cache(m_dir, m_prefs);
    EXPECT_EQ(cache.GetBypassListCachePath(), m_dir + "/bl.lic");
    cache.WriteToCacheFile(kDocument);
    const std::string raw = ReadRaw(cache.GetBypassListCachePath());
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw.find("a.example"), std::string::npos);  // not stored in the clear
    ASSERT_EQ(m_prefs.obfuscated.count("BCH"), 1u);
    EXPECT_EQ(m_prefs.obfuscated["BCH"].size(), 32u);

    std::string text;
    EXPECT_TRUE(cache.LoadBypassListsFromCacheFile(text));
    EXPECT_EQ(text, kDocument);

    // A check value in upper-case hexadecimal still matches.
    for (char& c : m_prefs.obfuscated["BCH"]) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(cache.LoadBypassListsFromCacheFile(text));
    EXPECT_EQ(text, kDocument);
}

TEST_F(PolicyCacheTest, EveryFailureOfTheLoadEmptiesTheEtag) {
    PolicyCache cache(m_dir, m_prefs);
    // Starts non-empty, so the first failing load shows that the text is cleared and not just left
    // alone.
    std::string text = "stale";
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"missing file", [] {}},
        {"one byte changed",
         [&] {
             cache.WriteToCacheFile(kDocument);
             std::string raw = ReadRaw(cache.GetBypassListCachePath());
             // The middle byte becomes 'A', or 'B' if it was 'A' already, so the file differs in
             // one byte while its length stays the same.
             raw[raw.size() / 2] = raw[raw.size() / 2] == 'A' ? 'B' : 'A';
             WriteRaw(cache.GetBypassListCachePath(), raw);
         }},
        {"file replaced by another obfuscated document",
         [&] {
             cache.WriteToCacheFile(kDocument);
             // The first document's check value is saved and put back after the second write. The
             // file is then well formed in itself, and only the mismatch with the check value can
             // reject it.
             const std::string check = m_prefs.obfuscated["BCH"];
             cache.WriteToCacheFile(R"({"bypassDomains": ["evil.example"]})");
             m_prefs.obfuscated["BCH"] = check;
         }},
        {"check value missing",
         [&] {
             cache.WriteToCacheFile(kDocument);
             m_prefs.obfuscated.erase("BCH");
         }},
        {"file written but check value not",
         [&] {
             cache.WriteToCacheFile(kDocument);
             m_prefs.failSet = true;
             // failSet refuses the new check value, so the stored one still belongs to the first
             // document and must not vouch for the second.
             cache.WriteToCacheFile(R"({"bypassDomains": ["other.example"]})");
             m_prefs.failSet = false;
         }},
    };
    for (const Case& c : cases) {
        // All cases share one cache, so file and check value are removed first and a case cannot
        // pass on what the one before left.
        std::filesystem::remove(cache.GetBypassListCachePath());
        m_prefs.obfuscated.clear();
        c.arrange();
        // Set again before each load. An etag that outlived its document could make a server
        // answer "not modified" and leave the agent with no policy.
        m_prefs.plain["BETG"] = "\"etag-1\"";
        EXPECT_FALSE(cache.LoadBypassListsFromCacheFile(text)) << c.what;
        EXPECT_EQ(text, "") << c.what;
        EXPECT_EQ(m_prefs.plain["BETG"], "") << c.what;
    }
}

TEST_F(PolicyCacheTest, AnAnswerThatDoesNotParseIsNeitherCachedNorRemembered) {
    PolicyCache cache(m_dir, m_prefs);
    ASSERT_TRUE(cache.StoreAnswer(kDocument, "\"good\""));
    EXPECT_EQ(m_prefs.plain["BETG"], "\"good\"");
    // The bodies are valid JSON with a port above 65535, text that is not JSON, and nothing at
    // all. After each one the old document must still load, so its etag still fits it.
    for (const char* body : {"{\"bypassPorts\": [70000]}", "<html>oops</html>", ""}) {
        EXPECT_FALSE(cache.StoreAnswer(body, "\"bad\"")) << body;
        EXPECT_EQ(m_prefs.plain["BETG"], "\"good\"") << body;
        std::string text;
        ASSERT_TRUE(cache.LoadBypassListsFromCacheFile(text)) << body;
        EXPECT_EQ(text, kDocument) << body;
    }
}

TEST_F(PolicyCacheTest, LegacyCachesAreRemovedAndTheCurrentOneKept) {
    PolicyCache cache(m_dir, m_prefs);
    cache.WriteToCacheFile(kDocument);
    // bl.lic with BCH is the current pair; dbl.lic with DBH and ibl.lic with IBH are the old ones.
    // The names are alike, so the removal has to match them exactly.
    WriteRaw(m_dir + "/dbl.lic", "old");
    WriteRaw(m_dir + "/ibl.lic", "old");
    m_prefs.obfuscated["DBH"] = "x";
    m_prefs.obfuscated["IBH"] = "y";
    cache.RemoveLegacyCaches();
    cache.RemoveLegacyCaches();  // nothing left to remove: no harm
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/dbl.lic"));
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/ibl.lic"));
    EXPECT_EQ(m_prefs.obfuscated.count("DBH") + m_prefs.obfuscated.count("IBH"), 0u);
    // A load needs both bl.lic and its check value, so this one call shows that both are still
    // there.
    std::string text;
    EXPECT_TRUE(cache.LoadBypassListsFromCacheFile(text));
}

}  // namespace
}  // namespace veyra
