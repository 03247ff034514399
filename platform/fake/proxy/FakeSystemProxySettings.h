/*
 * Holds one optional proxy configuration that the code under test reads and changes, and logs
 * those calls in order. SetConfig and Calls are the test's side and leave no line in the log. One
 * mutex guards both the configuration and the log.
 */
#pragma once
// In-memory system proxy settings for tests; records what was asked of it as text lines.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proxy/SystemProxySettings.h"

namespace veyra::platform {

class FakeSystemProxySettings final : public SystemProxySettings {
public:
    explicit FakeSystemProxySettings(std::optional<SystemProxyConfig> config = std::nullopt)
        : m_config(std::move(config)) {}

    std::optional<SystemProxyConfig> Copy() override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("copy");
        return m_config;
    }
    std::string GetAutoConfigUrl() override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("get pac");
        // No configuration and a configuration with an empty URL look the same here; Copy tells
        // them apart.
        return m_config ? m_config->autoConfigUrl : std::string();
    }
    boost::system::error_code SetAutoConfigUrl(const std::string& url) override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("set pac " + url);
        // Starting from no configuration, a default one is created to hold the URL; otherwise the
        // other fields keep their values.
        if (!m_config) m_config = SystemProxyConfig{};
        m_config->autoConfigUrl = url;
        return {};
    }

    void SetConfig(std::optional<SystemProxyConfig> config) {
        std::lock_guard lock(m_mutex);
        m_config = std::move(config);
    }
    std::vector<std::string> Calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<SystemProxyConfig> m_config;
    std::vector<std::string> m_calls;
};

}  // namespace veyra::platform
