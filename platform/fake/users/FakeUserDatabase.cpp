/*
 * Answers user lookups from a map that tests fill, with one mutex guarding the accounts, the
 * injected error and the request lines.
 */
#include "fake/users/FakeUserDatabase.h"

namespace veyra::platform {

boost::system::error_code FakeUserDatabase::LookupUid(std::uint32_t uid, std::optional<PasswdEntry>& account) const {
    std::lock_guard lock(m_mutex);
    account.reset();
    m_requests.push_back("getpwuid " + std::to_string(uid));
    // Checked after the reset and the recording, so a failed lookup still leaves its line and an
    // empty account.
    if (m_error) return m_error;
    // The map is keyed by name, so a uid needs a scan; if "admin" and "root" both have uid 0,
    // "admin" is found first.
    for (const auto& [name, entry] : m_byName) {
        if (entry.uid == uid) {
            account = entry;
            break;
        }
    }
    return {};
}

boost::system::error_code FakeUserDatabase::LookupName(const std::string& name,
                                                       std::optional<PasswdEntry>& account) const {
    std::lock_guard lock(m_mutex);
    account.reset();
    m_requests.push_back("getpwnam " + name);
    if (m_error) return m_error;
    if (auto it = m_byName.find(name); it != m_byName.end()) account = it->second;
    // An unknown name is no error: success with an empty account.
    return {};
}

void FakeUserDatabase::AddAccount(const std::string& name, std::uint32_t uid, const std::string& shell) {
    std::lock_guard lock(m_mutex);
    // Adding a name again replaces its entry.
    m_byName[name] = PasswdEntry{name, uid, shell};
}

void FakeUserDatabase::SetLookupError(boost::system::error_code error) {
    std::lock_guard lock(m_mutex);
    m_error = error;
}

std::vector<std::string> FakeUserDatabase::Requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void FakeUserDatabase::ClearRequests() {
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

}  // namespace veyra::platform
