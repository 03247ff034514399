#pragma once
// One record per user on whose behalf the agent carries traffic, shared by process records,
// tunnels and caches, and the locked map of those records keyed by user name.

#include <atomic>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace veyra::util {

// Name of the default record: traffic that belongs to no interactive user is attributed to it.
inline constexpr char kNonInteractiveUserName[] = "non-interactive-user";

class UserInfo {
public:
    UserInfo(std::uint32_t id, std::string domain, std::string name, std::string osUserName, bool interactive);
    UserInfo(const UserInfo&) = delete;
    UserInfo& operator=(const UserInfo&) = delete;

    // 0 for the default record; the others number from 1 in creation order.
    std::uint32_t GetId() const { return m_id; }
    const std::string& GetDomain() const { return m_domain; }
    // The record's key in a UserInfoMap ("AU_" + assigned name for an assigned user).
    const std::string& GetName() const { return m_name; }
    // The login account behind the record.
    const std::string& GetOSUserName() const { return m_osUserName; }
    bool IsInteractive() const { return m_interactive; }

    // The user name under which the service attributes this user's traffic (the whoami answer);
    // empty before the first answer and after an answer without it.
    void SetUserNameFromVeyr(const std::string& name);
    std::string GetUserNameFromVeyr() const;
    // The groups of interest from the whoami answer, ordered ignoring ASCII letter case; replaced
    // as a whole.
    void SetGroupsOfInterest(std::vector<std::string> groups);
    std::vector<std::string> GetGroupsOfInterest() const;
    void SetSessionToken(const std::string& token);
    std::string GetSessionToken() const;

private:
    const std::uint32_t m_id;
    const std::string m_domain;
    const std::string m_name;
    const std::string m_osUserName;
    const bool m_interactive;
    mutable std::shared_mutex m_whoamiLock;
    std::string m_userNameFromVeyr;
    std::vector<std::string> m_groupsOfInterest;
    mutable std::shared_mutex m_tokenLock;
    std::string m_sessionToken;
};

// Records by name (ordered, compared byte by byte). Every operation below holds m_lock exclusively
// for its whole duration. Lock order: a process map's lock, then this lock, then a record's token lock.
struct UserInfoMap {
    std::shared_mutex m_lock;
    std::map<std::string, std::shared_ptr<UserInfo>> m_userMap;
};

// Finds the record of `name` or creates it with the next id. A name already present keeps its
// record; the other arguments are then ignored. Always succeeds.
std::shared_ptr<UserInfo> AddUserInfo(UserInfoMap& map, const std::string& domain, const std::string& name,
                                      const std::string& osUserName, bool interactive,
                                      boost::system::error_code& error);

// The record of `name`, or null with eNotFound.
std::shared_ptr<UserInfo> FindUserInfo(UserInfoMap& map, const std::string& name, boost::system::error_code& error);

// Drops the map's hold on the record of `name`; other holders keep theirs.
void RemoveUserInfo(UserInfoMap& map, const std::string& name);

// Clears the session token of every record in the map.
void RemoveUserSessionTokens(UserInfoMap& map);

// A new default record: id 0, no domain, "non-interactive-user", not interactive.
std::shared_ptr<UserInfo> CreateDefaultUserInfo();

}  // namespace veyra::util
