/*
 * Keeps per-user records in a name-keyed map and guards the parts of a record that change after
 * creation. Identity fields are fixed at construction and need no lock, while the whoami answer
 * and the session token each have their own. Map functions hold the map's lock for their full
 * length and hand out shared pointers, so a record can outlive its entry. Clearing tokens is the
 * one step here that takes a record's lock while holding the map's.
 */
#include "util/userinfo_us/UserInfo.h"

#include <mutex>

#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"

namespace veyra::util {

namespace {
// One counter serves every map in the process, and it starts at 1 because the default record uses
// 0.
std::atomic<std::uint32_t> g_nextUserId{1};
}  // namespace

UserInfo::UserInfo(std::uint32_t id, std::string domain, std::string name, std::string osUserName, bool interactive)
    : m_id(id),
      m_domain(std::move(domain)),
      m_name(std::move(name)),
      m_osUserName(std::move(osUserName)),
      m_interactive(interactive) {}

void UserInfo::SetUserNameFromVeyr(const std::string& name) {
    std::unique_lock lock(m_whoamiLock);
    m_userNameFromVeyr = name;
}

std::string UserInfo::GetUserNameFromVeyr() const {
    // Returns a copy made under the shared lock, since a reference could be read while a setter
    // replaces the string.
    std::shared_lock lock(m_whoamiLock);
    return m_userNameFromVeyr;
}

void UserInfo::SetGroupsOfInterest(std::vector<std::string> groups) {
    std::unique_lock lock(m_whoamiLock);
    m_groupsOfInterest = std::move(groups);
}

std::vector<std::string> UserInfo::GetGroupsOfInterest() const {
    std::shared_lock lock(m_whoamiLock);
    return m_groupsOfInterest;
}

void UserInfo::SetSessionToken(const std::string& token) {
    std::unique_lock lock(m_tokenLock);
    m_sessionToken = token;
}

std::string UserInfo::GetSessionToken() const {
    std::shared_lock lock(m_tokenLock);
    return m_sessionToken;
}

std::shared_ptr<UserInfo> AddUserInfo(UserInfoMap& map, const std::string& domain, const std::string& name,
                                      const std::string& osUserName, bool interactive,
                                      boost::system::error_code& error) {
    std::unique_lock lock(map.m_lock);
    error = {};
    // Lookup and insertion share one hold of the lock, so two threads adding the same name get the
    // same record, and a repeat uses up no id.
    if (const auto it = map.m_userMap.find(name); it != map.m_userMap.end()) return it->second;
    auto record = std::make_shared<UserInfo>(g_nextUserId.fetch_add(1), domain, name, osUserName, interactive);
    map.m_userMap.emplace(name, record);
    VEYRA_TRACE(logging::eLogInfo, "AddUserInfo - added %s with domain:%s", name.c_str(), domain.c_str());
    return record;
}

std::shared_ptr<UserInfo> FindUserInfo(UserInfoMap& map, const std::string& name, boost::system::error_code& error) {
    std::unique_lock lock(map.m_lock);
    if (const auto it = map.m_userMap.find(name); it != map.m_userMap.end()) {
        error = {};
        return it->second;
    }
    error = MakeErrorCode(eNotFound);
    return nullptr;
}

void RemoveUserInfo(UserInfoMap& map, const std::string& name) {
    std::unique_lock lock(map.m_lock);
    // Adding the name again later creates a separate record with a new id, while earlier holders
    // still see the old one.
    map.m_userMap.erase(name);
}

void RemoveUserSessionTokens(UserInfoMap& map) {
    std::unique_lock lock(map.m_lock);
    for (const auto& [name, record] : map.m_userMap) {
        VEYRA_TRACE(logging::eLogInfo, "Removing session token for user %s", record->GetName().c_str());
        // Takes the record's token lock under the map lock, so code that holds a token lock must
        // not wait for the map.
        record->SetSessionToken(std::string());
    }
}

std::shared_ptr<UserInfo> CreateDefaultUserInfo() {
    return std::make_shared<UserInfo>(0, std::string(), kNonInteractiveUserName, kNonInteractiveUserName, false);
}

}  // namespace veyra::util
