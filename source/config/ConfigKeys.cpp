/*
 * Holds one constexpr table of the configuration keys and answers two questions from it: which
 * sources may supply a key, and which type and default text its readers use. A row carries both
 * answers, so an edit to a row reaches both functions. GetConfigKeyTable copies names and flags
 * into a sorted map on first use, while GetConfigKeyDefault goes through FindRow and searches the
 * rows directly. The flags are only stored and handed out here; whoever reads the table has to
 * apply them. Nothing changes once the map is built, so no lock is needed.
 */
#include "config/ConfigKeys.h"

#include <string_view>

namespace veyra::config {

namespace {

// Masks for the rows. Each flag is a bit of its own, so a combined mask is the sum of its parts:
// kCloudProtected is 1 + 2 + 16 = 19, and 19 & eConfigProtected gives 16, which tells a reader
// that the key is protected.
constexpr uint32_t kStore = eConfigFromConfigStore;                                                 // 4
constexpr uint32_t kCloud = eConfigFromCloud;                                                       // 1
constexpr uint32_t kPrefs = eConfigFromPreferences;                                                 // 2
constexpr uint32_t kCloudPrefs = eConfigFromCloud | eConfigFromPreferences;                         // 3
constexpr uint32_t kProtected = eConfigFromPreferences | eConfigProtected;                          // 18
constexpr uint32_t kCloudProtected = eConfigFromCloud | eConfigFromPreferences | eConfigProtected;  // 19
constexpr uint32_t kInternalPrefs = eConfigFromPreferences | eConfigInternal;                       // 34
// Carries neither the cloud, the preferences nor the store bit, so such a key has no outside
// source to be filled from.
constexpr uint32_t kInternalMemory = eConfigInMemory | eConfigInternal;                             // 40

// One key with its sources and its readers' view of it. The members can all be
// constant-initialized, so the table exists before any run-time initialization and may be searched
// at any moment.
struct KeyRow {
    std::string_view name;
    // A plain integer, because OR-ing the enumerators yields an integer; GetConfigKeyTable casts
    // it back to the enum.
    uint32_t flags;
    ConfigValueType type;
    // Text whatever the type is, for example "443" in a U16 row. GetConfigKeyDefault hands this
    // pointer out uncopied, so it must point to storage that lasts as long as the program, such as
    // a string literal.
    const char* defaultValue;
};

constexpr ConfigValueType S = eConfigTypeString;
constexpr ConfigValueType B = eConfigTypeBool;
constexpr ConfigValueType I = eConfigTypeInt;
constexpr ConfigValueType U32 = eConfigTypeUInt32;
constexpr ConfigValueType U16 = eConfigTypeUInt16;
// Marks a key without a reader type. The rows that use it have an empty default, so they look the
// same as an unknown key in GetConfigKeyDefault.
constexpr ConfigValueType N = eConfigTypeNone;

// Keys whose values can steer traffic, expose it or run actions (capture and HAR paths, signal
// actions, the authentication-connector host) are protected like the other sensitive keys.
constexpr KeyRow kKeys[] = {
    // The configuration store and the customer-ID file.
    {"allowAllQUICTraffic", kStore, B, "false"},
    {"allowUserDisable", kStore, B, "false"},
    {"x-assignedUser", kStore, S, ""},
    {"blockIpv6Traffic", kStore, B, "true"},
    {"tolkenv", kStore, S, ""},
    {"custID", kStore, U32, "4294967295"},
    {"enrollmentToken", kStore, S, ""},
    {"failOpen", kStore, B, "true"},
    {"ignoreProxySettings", kStore, B, "false"},
    {"installationType", kStore, N, ""},
    {"machineID", kStore, S, ""},
    {"multipleConcurrentUsers", kStore, B, "false"},
    {"tamperProtection", kStore, B, "true"},
    {"tamperProtectionState", kStore, S, "unknown"},
    {"interceptMode", kStore, B, "false"},
    // The cloud and the preferences, protected.
    {"blockNotificationService", kCloudProtected, S, ""},
    {"eventReceiver", kCloudProtected, S, ""},
    {"privacySetting", kCloudProtected, S, ""},
    {"throughputEventResolution", kCloudProtected, U32, "60"},
    {"throughputEventFrequency", kCloudProtected, U32, "5"},
    // The cloud only.
    {"cloudProxy", kCloud, S, ""},
    {"egressIP", kCloud, S, ""},
    {"latestVeyraSha256", kCloud, S, ""},
    {"latestVeyraUrl", kCloud, S, ""},
    {"latestVeyraVersion", kCloud, S, ""},
    {"latestVeyraForceUpdate", kCloud, B, "false"},
    {"bt", kCloud, S, ""},
    {"et", kCloud, S, ""},
    {"opMode", kCloud, S, ""},
    {"promptForUpdate", kCloud, B, "true"},
    {"reason", kCloud, S, ""},
    {"samlAuth", kCloud, B, "false"},
    {"sendAllTraffic", kCloud, B, "false"},
    {"siteID", kCloud, S, ""},
    {"webview2InstallerDownloadUrl", kCloud, N, ""},
    // The preferences, protected.
    {"enableAccelerationProxy", kProtected, B, "false"},
    {"additionalBypassUrl", kProtected, S, ""},
    {"agentType", kProtected, S, "veyr-agent"},
    {"allowSystemDNSToZTNA", kProtected, B, "false"},
    {"blockNotificationProxy", kProtected, S, kDefaultBlockNotificationProxy},
    {"bypassUrl", kProtected, S, ""},
    {"caResponseFilePath", kProtected, S, ""},
    {"clientIdRetryTimeout", kProtected, U32, "15"},
    {"tolkhost", kProtected, S, ""},
    {"tolkurl", kProtected, S, ""},
    {"debugTunnelRequests", kProtected, B, "false"},
    {"dpOverride", kProtected, S, ""},
    {"dpPort", kProtected, U16, "443"},
    {"dumpCookiesPath", kProtected, S, ""},
    {"forceZTNAConfig", kProtected, B, "false"},
    {"ignoreSpeedtestCertCheck", kProtected, B, "false"},
    {"ipslaCheckFrequency", kProtected, U32, "60"},
    {"qaa", kProtected, B, "false"},
    {"qaaPort", kProtected, I, "2222"},
    {"samlSessionDumpPath", kProtected, S, ""},
    {"skipVeyrCertValidation", kProtected, B, "false"},
    {"sslAcceleratedMode", kProtected, B, "true"},
    {"upstreamProxy", kProtected, S, ""},
    {"useTolkv1", kProtected, B, "false"},
    {"whoamiResponse", kProtected, S, ""},
    {"authConnectorHost", kProtected, S, ""},
    {"harPath", kProtected, S, ""},
    {"pcapPath", kProtected, S, ""},
    // The routing log's bounds while a capture runs: the bytes of a day's file, the flows of one
    // account a day.
    {"routingLogBytesPerDay", kProtected, U32, "67108864"},
    {"routingLogFlowsPerUserPerDay", kProtected, U32, "32768"},
    {"signalAction", kProtected, S, ""},
    // The cloud and the preferences.
    {"skipDisableReason", kCloudPrefs, B, "false"},
    // The preferences only.
    {"aclogonDelay", kPrefs, U16, "1"},
    {"allowUserDisableZTNA", kPrefs, B, "true"},
    {"allowUsersToReconnect", kPrefs, B, "true"},
    {"alwaysSendTunnelDirect", kPrefs, B, "false"},
    {"attemptUdpConnectionOnFallback", kPrefs, B, "true"},
    {"authConnectorTTL", kPrefs, U32, "0"},
    {"autoEnableMinutes", kPrefs, U32, "0"},
    {"autoSamlLoginUrl", kPrefs, S, ""},
    {"bypassCheck", kPrefs, U32, "15"},
    {"checkAuthRetryCount", kPrefs, U32, "60"},
    {"cloudFirst", kPrefs, B, "false"},
    {"tolkRequestTimeout", kPrefs, U32, "5"},
    {"deviceTags", kPrefs, S, ""},
    {"disableStats", kPrefs, B, "false"},
    {"duDomain", kPrefs, B, "false"},
    {"enableUDP", kPrefs, B, "true"},
    {"viDodado", kPrefs, B, "false"},
    {"localProxyPort", kPrefs, U16, "0"},
    {"maxTolkFailuresBeforeDirect", kPrefs, U32, "5"},
    {"maxAccModeSessionFailureRetryCount", kPrefs, U32, "3"},
    {"networkChangeConsolidationPeriod", kPrefs, U32, "1"},
    {"notifyOnNewCrashes", kPrefs, B, "false"},
    {"openvpnServerIp", kPrefs, N, ""},
    {"sacPreferLocalNetwork", kPrefs, B, "true"},
    {"samlAuthCheck", kPrefs, U32, "5"},
    {"samlLogoutOnNextReconnect", kPrefs, B, "false"},
    {"samlSessionRestore", kPrefs, B, "true"},
    {"samlSystemBrowser", kPrefs, B, "false"},
    {"samlWebAuth", kPrefs, S, ""},
    {"skipCachedDatapodsOnFailure", kPrefs, B, "false"},
    {"skipDirectTolkAttempt", kPrefs, B, "false"},
    {"statsRetentionDays", kPrefs, I, "14"},
    {"suppressUI", kPrefs, N, ""},
    {"tunnelConnectionTimeoutUDP", kPrefs, U32, "5"},
    {"tunnelConnectionTimeoutTCP", kPrefs, U32, "10"},
    {"udpRecvBufferSize", kPrefs, U32, "2097152"},
    {"uiRouteDetectRetries", kPrefs, N, ""},
    // Internal keys of the preferences.
    {"BCH", kInternalPrefs, N, ""},
    {"BETG", kInternalPrefs, S, ""},
    {"DBH", kInternalPrefs, N, ""},
    {"IBH", kInternalPrefs, N, ""},
    {"UNE", kInternalPrefs, N, ""},
    {"x-guid", kInternalPrefs, S, ""},
    // Internal keys of memory.
    {"disableZTNA", kInternalMemory, S, ""},
    {"imPacContents", kInternalMemory, S, ""},
};

// Walks the rows in order and gives the first match. The pointer leads into the constant table, so
// it stays valid and the caller must not free it.
const KeyRow* FindRow(const std::string& key) {
    for (const KeyRow& row : kKeys) {
        // Compares length and bytes, so "custid" does not find "custID" and a trailing space is
        // enough to miss.
        if (row.name == key) return &row;
    }
    // An unknown name is an ordinary result here; the caller has to test for null.
    return nullptr;
}

}  // namespace

// The reference stays the same for every call, so callers may keep it. Uppercase letters sort
// before lowercase ones, so a walk meets "UNE" before "agentType".
const std::map<std::string, ConfigKeyFlags>& GetConfigKeyTable() {
    // A function-local static: C++ makes its first construction thread-safe.
    static const std::map<std::string, ConfigKeyFlags> table = [] {
        std::map<std::string, ConfigKeyFlags> built;
        // If a name were listed twice, emplace would keep the first row, which is also the one
        // FindRow returns, so flags and default would still belong together. The cast is valid for
        // sums such as 18 that have no enumerator, because the enum has a fixed underlying type.
        for (const KeyRow& row : kKeys) built.emplace(std::string(row.name), static_cast<ConfigKeyFlags>(row.flags));
        return built;
    }();
    return table;
}

// For "dpPort" this gives eConfigTypeUInt16 and "443". The text is not converted or checked
// against the type here.
ConfigKeyDefault GetConfigKeyDefault(const std::string& key) {
    const KeyRow* row = FindRow(key);
    // The empty braces take the struct's own initializers, eConfigTypeNone and "". To tell an
    // unknown key from a listed one without a reader, look it up in GetConfigKeyTable.
    if (!row) return {};
    return {row->type, row->defaultValue};
}

}  // namespace veyra::config
