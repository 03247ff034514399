#pragma once
// The user database through the reentrant passwd lookups (files, LDAP, ... as nsswitch says).

#include "users/UserDatabase.h"

namespace veyra::platform {

class PasswdUserDatabase final : public UserDatabase {
public:
    // Id lookups use one fixed 4096-byte work buffer; name lookups double the buffer while the
    // lookup reports it too small.
    [[nodiscard]] boost::system::error_code LookupUid(std::uint32_t uid,
                                                      std::optional<PasswdEntry>& account) const override;
    [[nodiscard]] boost::system::error_code LookupName(const std::string& name,
                                                       std::optional<PasswdEntry>& account) const override;
};

}  // namespace veyra::platform
