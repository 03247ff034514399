/*
 * Stands in for the agent's configuration with a map of strings, so a test can preset what the
 * component reads and look at what it wrote. Typed setters end up in the same map as text under
 * fixed keys. One mutex guards the values and the read counts, since the component's monitor
 * thread may use them alongside the test.
 */
#pragma once
// Configuration in memory for the bypass component's tests.

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "veyra_us/bypass-component/BypassComponentEnvironment.h"

namespace veyra::test {

class InMemoryBypassConfig final : public BypassConfigAccess {
public:
    void Set(const std::string& key, const std::string& value) {
        std::lock_guard lock(m_mutex);
        m_values[key] = value;
    }
    // A key never set and a key set to an empty text both give an empty string.
    std::string Get(const std::string& key) {
        std::lock_guard lock(m_mutex);
        auto found = m_values.find(key);
        return found == m_values.end() ? std::string() : found->second;
    }
    boost::system::error_code GetObfuscatedConfig(const std::string& key, std::string& value) override {
        // The prefix keeps these values apart from plain ones with the same name; the text is
        // stored unchanged. RemoveConfig does not add the prefix.
        value = Get("obf:" + key);
        return {};
    }
    boost::system::error_code SetObfuscatedConfig(const std::string& key, const std::string& value) override {
        Set("obf:" + key, value);
        return {};
    }
    boost::system::error_code RemoveConfig(const std::string& key) override {
        std::lock_guard lock(m_mutex);
        m_values.erase(key);
        return {};
    }
    // The component's own reads are counted by key.
    std::string GetConfig(const std::string& key) override {
        {
            // The inner block releases the mutex before Get locks it again; holding it across the
            // call would deadlock.
            std::lock_guard lock(m_mutex);
            ++m_reads[key];
        }
        return Get(key);
    }
    // Reads made through Get are not counted, so a test's own look-ups leave the number alone.
    std::size_t Reads(const std::string& key) {
        std::lock_guard lock(m_mutex);
        const auto found = m_reads.find(key);
        return found == m_reads.end() ? 0 : found->second;
    }
    void SetConfig(const std::string& key, const std::string& value) override { Set(key, value); }
    void SetInterceptMode(bool selective) override { Set("interceptMode", selective ? "true" : "false"); }
    bool IsSamlAuthRequired() override { return samlRequired; }
    bool GetDeviceTags(std::string& tags) override {
        tags = Get("deviceTags");
        // Empty tags count as none.
        return !tags.empty();
    }
    void UpdateBearerToken(const std::string& token) override {
        // Counts calls, even when the token is the same as before.
        ++tokenUpdates;
        Set("token", token);
    }
    void SetBearerTokenExpired(bool expired) override { Set("tokenExpired", expired ? "true" : "false"); }
    void SetBearerTokenConfirmed() override { Set("tokenConfirmed", "true"); }

    std::atomic<bool> samlRequired{false};
    std::atomic<int> tokenUpdates{0};

private:
    std::mutex m_mutex;
    std::map<std::string, std::string> m_values;
    std::map<std::string, std::size_t> m_reads;
};

}  // namespace veyra::test
