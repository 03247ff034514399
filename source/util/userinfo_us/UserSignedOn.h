#pragma once
// The "user signed on" document by which the tunnel client tells the service which user a tunnel
// belongs to, and the user name it carries.

#include <functional>
#include <string>

#include "util/userinfo_us/UserInfo.h"

namespace veyra::util {

// Name forms of GetUserSignedOnXML.
inline constexpr int kNameFormWorkgroupQualified = 1;  // WORKGROUP\name when the machine has a workgroup
inline constexpr int kNameFormPlain = 2;

// Reads the machine's NetBIOS workgroup: false when it cannot be read, else true with the text
// (empty when none is set).
using MachineDomainReader = std::function<bool(std::string& workgroup)>;

// The user's name, qualified with the machine's workgroup for name form 1 when the machine has one.
std::string GetDomainQualifiedUserName(const UserInfo& user, int nameForm);
std::string GetDomainQualifiedUserName(const UserInfo& user, int nameForm, const MachineDomainReader& readDomain);

// Replaces `document` with the user signed on document for the user's (qualified) name; leaves it
// as it was when the document cannot be built.
void GetUserSignedOnXML(const UserInfo& user, std::string& document, int nameForm);
void GetUserSignedOnXML(const UserInfo& user, std::string& document, int nameForm,
                        const MachineDomainReader& readDomain);

// The same document for an administrator-assigned user name, taken unchanged.
void GetUsoXMLForAssignedUser(std::string& document, const std::string& assignedName);

}  // namespace veyra::util
