#pragma once
// The cache of the last routing-policy document the lookup service sent: "bl.lic" in the data
// directory, obfuscated, with the MD5 of the stored bytes in the preference "BCH" so that a changed
// or replaced file is refused. The ETag "BETG" is emptied whenever the cache cannot be used.

#include <boost/system/error_code.hpp>
#include <string>

namespace veyra {

// The preference and configuration values the cache reads and writes.
class IPolicyCachePreferences {
public:
    virtual ~IPolicyCachePreferences() = default;
    [[nodiscard]] virtual boost::system::error_code GetObfuscatedConfig(const std::string& key, std::string& value) = 0;
    [[nodiscard]] virtual boost::system::error_code SetObfuscatedConfig(const std::string& key,
                                                                        const std::string& value) = 0;
    [[nodiscard]] virtual boost::system::error_code RemoveConfig(const std::string& key) = 0;
    virtual std::string GetConfig(const std::string& key) = 0;
    virtual void SetConfig(const std::string& key, const std::string& value) = 0;
};

class PolicyCache {
public:
    static constexpr const char* kCacheFileName = "bl.lic";
    static constexpr const char* kCheckValueKey = "BCH";
    static constexpr const char* kEtagKey = "BETG";

    PolicyCache(std::string dataDirectory, IPolicyCachePreferences& preferences);

    // The data directory joined with "bl.lic".
    [[nodiscard]] std::string GetBypassListCachePath() const;

    // Writes the document obfuscated and stores the MD5 of the written file as "BCH"; a failed write
    // leaves "BCH" as it was.
    void WriteToCacheFile(const std::string& text);

    // Reads the cached document when the file exists, unobfuscates and its MD5 matches "BCH" (letter
    // case aside); otherwise empties the ETag and returns false.
    [[nodiscard]] bool LoadBypassListsFromCacheFile(std::string& text);

    // Deletes "dbl.lic" and "ibl.lic" and removes the preferences "DBH" and "IBH".
    void RemoveLegacyCaches();

    // Empties "BETG" when it holds a value.
    void ClearEtagIfSet();

    // Takes a 200 answer's body and ETag: only a document that parses is cached and has its ETag
    // stored; one that does not is neither cached nor is its ETag kept, so that the last good policy
    // stays in force. True when it was taken.
    [[nodiscard]] bool StoreAnswer(const std::string& body, const std::string& etag);

private:
    std::string m_dataDirectory;
    IPolicyCachePreferences& m_preferences;
};

}  // namespace veyra
