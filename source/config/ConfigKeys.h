#pragma once
// The closed vocabulary of configuration keys and where a value for each may come from.

#include <cstdint>
#include <map>
#include <string>

namespace veyra::config {

// Source flags of a configuration key.
enum ConfigKeyFlags : uint32_t {
    eConfigFromCloud = 1,        // the key/value answers of the lookup service
    eConfigFromPreferences = 2,  // the agent's preferences ("the registry")
    eConfigFromConfigStore = 4,  // the configuration-store map (store and customer-ID file)
    eConfigInMemory = 8,         // the coordinator's memory only, lost at exit
    eConfigProtected = 16,       // a preference value is ignored while tamper protection is on
    eConfigInternal = 32,        // not an administrator setting (left out of the state dump)
};

// The type its readers read a key as; eConfigTypeNone for keys no core component reads.
enum ConfigValueType : int {
    eConfigTypeNone = 0,
    eConfigTypeString = 1,
    eConfigTypeBool = 2,
    eConfigTypeInt = 3,
    eConfigTypeUInt32 = 4,
    eConfigTypeUInt16 = 5,
};

// The default the readers of a key pass, as text, with the type they read it as.
struct ConfigKeyDefault {
    ConfigValueType type = eConfigTypeNone;
    const char* value = "";
};

// Built-in host and port of the service's block-notification proxy (default of
// "blockNotificationProxy").
inline constexpr const char* kDefaultBlockNotificationProxy = "bnproxy.veyr.orvalle.cloud:80";
// Built-in lookup host, passed for "tolkhost" when that is empty.
inline constexpr const char* kDefaultTolkHost = "tolk.veyr.orvalle.cloud";

// The key table: name to flags, compared byte for byte (case matters, no trimming), walked in
// that byte order. Built once on first use; read-only afterwards.
const std::map<std::string, ConfigKeyFlags>& GetConfigKeyTable();

// The readers' type and default of a key; type eConfigTypeNone and an empty text for a key that
// is not in the table or that no reader reads.
ConfigKeyDefault GetConfigKeyDefault(const std::string& key);

}  // namespace veyra::config
