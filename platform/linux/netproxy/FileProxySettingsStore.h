#pragma once
// Proxy settings of network services in one JSON file. A change takes an exclusive lock on
// "<file>.lock" (mode 0600, never through a link) shared by every process, reads the file, and
// writes a new temporary file created exclusively beside it (mode 0600), flushed and renamed over
// it. A file that cannot be opened or parsed is reported and never replaced.
// Layout: {"primary": "<service>", "services": {"<service>": {"ProxyAutoConfigEnable": 1,
// "ProxyAutoConfigURLString": "...", "HTTPEnable": 1, "HTTPProxy": "...", "HTTPPort": 3128,
// "HTTPSEnable": ..., "HTTPSProxy": ..., "HTTPSPort": ..., "ExceptionsList": [...],
// "ExcludeSimpleHostnames": 0}}}. A missing or unreadable file holds no settings; a proxy whose
// port is not a port (0 to 65535) is left out.

#include <mutex>
#include <string>

#include "netproxy/ProxySettingsStore.h"

namespace veyra::platform {

// The file's name in the agent's data directory.
inline constexpr const char* kProxySettingsFileName = "network-proxies.json";

class FileProxySettingsStore final : public ProxySettingsStore {
public:
    // The file at the given path; empty: kProxySettingsFileName in the data directory, resolved at each use.
    explicit FileProxySettingsStore(std::string path = std::string()) : m_path(std::move(path)) {}

    bool ReadCurrent(ProxySettings& settings) override;
    bool ReadService(const std::string& service, ProxySettings& settings) override;
    boost::system::error_code SetAutoProxyUrl(const std::string& service, const std::string& url) override;
    boost::system::error_code SetAutoProxyState(const std::string& service, bool enabled) override;
    bool SnapshotAutoProxy(const std::string& service, AutoProxySnapshot& snapshot) override;
    boost::system::error_code RestoreAutoProxy(const std::string& service, const AutoProxySnapshot& snapshot) override;

private:
    std::string Path() const;

    const std::string m_path;
    std::mutex m_mutex;
};

}  // namespace veyra::platform
