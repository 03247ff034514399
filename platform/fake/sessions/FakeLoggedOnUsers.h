/*
 * Keeps one set of users behind a mutex: Set replaces it whole, and Read returns a copy that later
 * changes do not touch.
 */
#pragma once
// Logged-on users as a test sets them.

#include <mutex>

#include "platform/sessions/LoggedOnUsers.h"

namespace veyra::platform::fake {

class FakeLoggedOnUsers final : public LoggedOnUsers {
public:
    std::set<std::string> Read() const override {
        std::lock_guard lock(m_mutex);
        return m_users;
    }
    void Set(std::set<std::string> users) {
        std::lock_guard lock(m_mutex);
        m_users = std::move(users);
    }

private:
    mutable std::mutex m_mutex;
    std::set<std::string> m_users;
};

}  // namespace veyra::platform::fake
