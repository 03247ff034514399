/*
 * Holds one proxy state per user in a map under a mutex, standing in for real desktop sessions. A
 * user exists only after SetUser; until then Read returns false and Write fails.
 */
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "desktopproxy/DesktopProxySettings.h"

namespace veyra::platform {

// In-memory desktop settings per user; every write is recorded as "<user> <mode> <url>".
class FakeDesktopProxySettings final : public DesktopProxySettings {
public:
    bool Read(const std::string& user, DesktopProxyState& state) override {
        std::lock_guard lock(m_mutex);
        const auto it = m_users.find(user);
        // The caller's state is left untouched for an unknown user.
        if (it == m_users.end()) return false;
        state = it->second;
        return true;
    }
    boost::system::error_code Write(const std::string& user, const DesktopProxyState& state) override {
        std::lock_guard lock(m_mutex);
        // Recorded before the user is looked up, so Writes also shows attempts that failed with
        // ENOENT. States given through SetUser are not recorded.
        m_writes.push_back(user + " " + state.mode + " " + state.autoconfigUrl);
        if (!m_users.count(user)) return {ENOENT, boost::system::generic_category()};
        m_users[user] = state;
        return {};
    }
    void SetUser(const std::string& user, DesktopProxyState state) {
        std::lock_guard lock(m_mutex);
        m_users[user] = std::move(state);
    }
    std::vector<std::string> Writes() const {
        std::lock_guard lock(m_mutex);
        return m_writes;
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, DesktopProxyState> m_users;
    std::vector<std::string> m_writes;
};

}  // namespace veyra::platform
