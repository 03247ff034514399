/*
 * Keeps proxy settings per service in a map, together with the name of the primary service, and
 * answers reads from them. Setting an auto-proxy URL makes its service primary, and the
 * system-wide read follows that service unless a test has fixed the system-wide settings. A caller
 * can take a snapshot, change the service, then hand the snapshot back to undo the change. Each
 * call through the store interface is logged before it acts, and one mutex guards log and settings
 * together.
 */
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "netproxy/ProxySettingsStore.h"

namespace veyra::platform {

// In-memory proxy settings; every change is recorded as the command a user would type
// ("set auto proxy url \"Wi-Fi\" \"http://pac/x.pac\"", "set auto proxy state \"Wi-Fi\" off").
class FakeProxySettingsStore final : public ProxySettingsStore {
public:
    bool ReadCurrent(ProxySettings& settings) override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("read current");
        // Fixed settings win over the primary service, and no method lifts them again, so later
        // writes do not show up in this read.
        if (m_hasCurrent) {
            settings = m_current;
            return true;
        }
        auto it = m_services.find(m_primary);
        // With no primary, or one without stored settings, the read fails and settings is left as
        // it was.
        if (m_primary.empty() || it == m_services.end()) return false;
        settings = it->second;
        return true;
    }
    bool ReadService(const std::string& service, ProxySettings& settings) override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("read service \"" + service + "\"");
        auto it = m_services.find(service);
        if (it == m_services.end()) return false;
        settings = it->second;
        return true;
    }
    boost::system::error_code SetAutoProxyUrl(const std::string& service, const std::string& url) override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("set auto proxy url \"" + service + "\" \"" + url + "\"");
        // The attempt is already logged; the stored settings and the primary service stay as they
        // are.
        if (m_ignoreWrites) return m_writeError;
        auto& entry = m_services[service];
        entry.autoConfigUrl = url;
        entry.autoConfigEnable = 1;
        m_primary = service;
        return m_writeError;
    }
    boost::system::error_code SetAutoProxyState(const std::string& service, bool enabled) override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("set auto proxy state \"" + service + "\" " + (enabled ? "on" : "off"));
        if (m_ignoreWrites) return m_writeError;
        // Only the switch changes: the URL stays and the primary service does not move. An unknown
        // service is created.
        m_services[service].autoConfigEnable = enabled ? 1 : 0;
        return m_writeError;
    }

    bool SnapshotAutoProxy(const std::string& service, AutoProxySnapshot& snapshot) override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("snapshot auto proxy \"" + service + "\"");
        // Reset first, so nothing from an earlier snapshot survives when the service is not
        // stored.
        snapshot = AutoProxySnapshot();
        if (!m_primary.empty()) snapshot.primary = m_primary;
        const auto it = m_services.find(service);
        if (it != m_services.end()) {
            snapshot.serviceExists = true;
            snapshot.autoConfigEnable = it->second.autoConfigEnable;
            snapshot.autoConfigUrl = it->second.autoConfigUrl;
        }
        return true;
    }
    boost::system::error_code RestoreAutoProxy(const std::string& service, const AutoProxySnapshot& snapshot) override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("restore auto proxy \"" + service + "\" \"" + snapshot.autoConfigUrl.value_or("(none)") +
                          "\" " + (snapshot.autoConfigEnable ? std::to_string(*snapshot.autoConfigEnable) : "(none)"));
        if (m_ignoreWrites) return m_writeError;
        auto& entry = m_services[service];
        // Copies the optionals as they are, so an unset URL or switch becomes unset again rather
        // than empty or 0.
        entry.autoConfigUrl = snapshot.autoConfigUrl;
        entry.autoConfigEnable = snapshot.autoConfigEnable;
        // Removes the entry that a write created for a service absent at snapshot time, but only
        // if it holds no other settings; otherwise ReadService would go on finding a service that
        // did not exist before.
        if (!snapshot.serviceExists && !entry.autoConfigUrl && !entry.autoConfigEnable && !entry.httpEnable &&
            !entry.httpProxy && !entry.httpsEnable && !entry.httpsProxy && entry.exceptions.empty() &&
            !entry.excludeSimpleHostnames)
            m_services.erase(service);
        // An empty name means no primary, so a snapshot taken without one clears it again.
        m_primary = snapshot.primary.value_or("");
        return m_writeError;
    }

    // Settings of a service, and the system-wide settings (which otherwise follow the primary service).
    void SetService(const std::string& service, const ProxySettings& settings) {
        std::lock_guard lock(m_mutex);
        m_services[service] = settings;
    }
    void SetCurrent(const ProxySettings& settings) {
        std::lock_guard lock(m_mutex);
        m_current = settings;
        m_hasCurrent = true;
    }
    // Writes are recorded but change nothing (a store that does not take them), with the given result.
    void IgnoreWrites(boost::system::error_code result = {}) {
        std::lock_guard lock(m_mutex);
        m_ignoreWrites = true;
        // Returned by every later write; with the default result, writes report success though
        // nothing changed.
        m_writeError = result;
    }
    std::vector<std::string> Calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, ProxySettings> m_services;
    std::string m_primary;
    ProxySettings m_current;
    bool m_hasCurrent = false;
    bool m_ignoreWrites = false;
    boost::system::error_code m_writeError;
    std::vector<std::string> m_calls;
};

}  // namespace veyra::platform
