#pragma once
// The uninstaller's dealings with the uninstall tool: is the program the installed tool, and its
// start with administrator rights.

#include <sys/types.h>

#include <string>

namespace veyra::purge {

// The installed tool's path (under the root prefix).
std::string InstalledHelperPath();

// Checks that the tool is the installed one before it gets administrator rights: a regular file
// that only root can change, in folders that only root can change (a root-owned sticky folder
// such as /tmp counts), which, started without rights, exits 208 with the tool's exact message.
// False with the reason (and the exit status, -1 when it did not exit) otherwise.
bool ValidateHelper(const std::string& path, std::string& reason, int& exitStatus);

// Starts "<elevator> <tool> --uninstaller" (pkexec unless VEYRA_PURGE_ELEVATOR names another
// program) without waiting; the process id, or -1.
pid_t StartHelperWithRights(const std::string& path);

}  // namespace veyra::purge
