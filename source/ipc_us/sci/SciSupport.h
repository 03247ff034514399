#pragma once
// Helpers of the service-control interface: its directories and the one-line form of a client's text.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace veyra::sci {

// Makes the directory when missing (its parent when makeParents), never through a symbolic link, and
// gives it this owner and mode. False when the path is not a directory or cannot be made so.
bool EnsureDirectory(const std::string& path, uid_t owner, gid_t group, mode_t mode, bool makeParents);

// Writes the file in the directory (read-only for others) through a new file renamed into its
// place, so that whatever another owner of the directory put under that name (a link) is replaced,
// never written through. False when it cannot.
bool WriteFileReplacing(const std::string& directory, const std::string& name, const std::string& content);

// The user's name and primary group from the user database; false when the id has no entry.
bool LookUpUser(uid_t uid, std::string& name, gid_t& group);

// The text as one line: backslash, control characters and line breaks escaped as \\, \n, \r, \t and
// \xNN (bytes above 0x7f pass unchanged, so UTF-8 stays readable).
std::string EscapeLine(std::string_view text);

}  // namespace veyra::sci
