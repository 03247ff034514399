#pragma once
// An in-memory user database for tests; records every lookup as a line ("getpwuid 0",
// "getpwnam alice").

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "users/UserDatabase.h"

namespace veyra::platform {

class FakeUserDatabase final : public UserDatabase {
public:
    [[nodiscard]] boost::system::error_code LookupUid(std::uint32_t uid,
                                                      std::optional<PasswdEntry>& account) const override;
    [[nodiscard]] boost::system::error_code LookupName(const std::string& name,
                                                       std::optional<PasswdEntry>& account) const override;

    void AddAccount(const std::string& name, std::uint32_t uid, const std::string& shell);
    // Every later lookup fails with this code (success clears it).
    void SetLookupError(boost::system::error_code error);
    std::vector<std::string> Requests() const;
    void ClearRequests();

private:
    mutable std::mutex m_mutex;
    std::map<std::string, PasswdEntry> m_byName;
    boost::system::error_code m_error;
    mutable std::vector<std::string> m_requests;
};

}  // namespace veyra::platform
