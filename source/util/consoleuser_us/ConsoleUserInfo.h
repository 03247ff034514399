#pragma once
// The user who sits at the machine (the console user) and the users logged in on terminals.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <set>
#include <string>

namespace veyra::util {

struct ConsoleUserInfo {
    std::int32_t m_userId = -1;  // not obtained on this platform: always -1
    std::string m_userName;      // UTF-8
    std::string m_domain;        // always empty on this platform

    // True when the value differs from the empty value {-1, "", ""}.
    bool IsValid() const;
};

// Equal user ids and byte-for-byte equal (case-sensitive) name and domain.
bool operator==(const ConsoleUserInfo& a, const ConsoleUserInfo& b);
bool operator!=(const ConsoleUserInfo& a, const ConsoleUserInfo& b);

// Subscribers to console-user changes receive the new console user.
class ConsoleUserInfoHandler_dsk {
public:
    using EventType = ConsoleUserInfo;
    virtual ~ConsoleUserInfoHandler_dsk() = default;
    virtual void Handle(const ConsoleUserInfo& user) = 0;
};

// The console user; the empty value, with the error in `error`, when there is none (nobody, or the
// login screen) or it cannot be read.
ConsoleUserInfo GetCurrentConsoleUserInfo(boost::system::error_code& error);

// The console user's name; the generic "not connected" error when there is no user, the login
// screen holds the console, or the name is not UTF-8.
[[nodiscard]] boost::system::error_code GetCurrentConsoleUserName(std::string& name);

// The console user's domain: always "" here, with success.
[[nodiscard]] boost::system::error_code GetConsoleUserDomain(std::string& domain, std::int32_t userId);

// Adds the names of the users logged in on terminals (from "who -su") to `users`, each once; the
// set is not emptied first.
void GetUsersCurrentlyLoggedIn(std::set<std::string>& users);

// The stream form of an error code: category name, a colon and the value ("generic:107").
std::string ErrorCodeText(const boost::system::error_code& error);

}  // namespace veyra::util
