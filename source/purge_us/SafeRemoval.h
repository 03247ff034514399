#pragma once
// Removal of the product's files by root without following links that a user could have placed on
// the way: a path is walked one directory at a time; a link is followed only when root owns it and
// it sits in a directory that only root can change. The last component and everything inside a
// removed directory are never followed (a link there is removed as a link).

#include <string>

namespace veyra::purge {

enum class RemoveStatus {
    eRemoved,  // the item was there and is gone
    eAbsent,   // nothing was at the path
    eFailed,   // the item (or the way to it) could not be removed or walked; error says why
};

struct RemoveResult {
    RemoveStatus status = RemoveStatus::eFailed;
    int error = 0;  // errno value for eFailed (ELOOP: a link on the way was not followed)
};

// Removes the file, link or (with recursive) directory tree at an absolute path.
RemoveResult RemoveItem(const std::string& path, bool recursive);

// Removes the directory at the path when it is empty; true when it is gone (or was never there).
bool RemoveDirectoryIfEmpty(const std::string& path);

// Opens the directory at an absolute path the same way (O_DIRECTORY, close-on-exec); -1 with errno
// set when it cannot be reached.
int OpenDirectory(const std::string& path);

// True when root owns the opened directory and no one else may change it.
bool IsRootOnlyDirectory(int directoryFd);

}  // namespace veyra::purge
