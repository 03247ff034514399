#pragma once
// The system's user database: account name, id and login shell of a user.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace veyra::platform {

struct PasswdEntry {
    std::string name;
    std::uint32_t uid = 0;
    std::string shell;  // login shell, may be empty
};

class UserDatabase {
public:
    virtual ~UserDatabase() = default;
    // The account of a user id. Success with an empty account when the id has none; a failed lookup
    // gives its errno as a code of the system category.
    [[nodiscard]] virtual boost::system::error_code LookupUid(std::uint32_t uid,
                                                              std::optional<PasswdEntry>& account) const = 0;
    // The account of a name; as LookupUid (an empty name has no account).
    [[nodiscard]] virtual boost::system::error_code LookupName(const std::string& name,
                                                               std::optional<PasswdEntry>& account) const = 0;
};

// Process-wide user database: the system's own unless a test installed another.
std::shared_ptr<const UserDatabase> GetUserDatabase();
void SetUserDatabase(std::shared_ptr<const UserDatabase> database);  // null restores the system's

}  // namespace veyra::platform
