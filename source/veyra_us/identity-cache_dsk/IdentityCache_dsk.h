#pragma once
// Maps connections to processes and users.

#include <string>

namespace veyra {

class IdentityCache_dsk {
public:
    virtual ~IdentityCache_dsk() = default;
    // Records the user as signed on for the domain.
    virtual void AddUserForDomain(const std::string& user, const std::string& domain) = 0;
    // The name of the default user; empty when there is none.
    virtual std::string GetDefaultUserName() = 0;
};

}  // namespace veyra
