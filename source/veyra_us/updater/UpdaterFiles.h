#pragma once
// File and process steps of the updater: copying an image into the protected directory, opening a
// file that only the service can change, the result file, and child processes started with an
// argument vector.

#include <sys/types.h>

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>
#include <vector>

namespace veyra {

// The identity of a copied file.
struct CopiedFile {
    dev_t device = 0;
    ino_t inode = 0;
    uid_t owner = 0;
};

// Copies the regular file at `source` (never through a symbolic link) to a new file at `target`
// (mode 0600, replacing one already there) through a temporary name in the target's directory.
[[nodiscard]] boost::system::error_code CopyIntoProtectedDirectory(const std::string& source,
                                                                   const std::string& target,
                                                                   CopiedFile* copied = nullptr);

// Removes the source of a copy, but only when its name still leads to the very file that was copied
// and that file does not belong to this process's user (whoever asked for the copy could otherwise
// have the service remove a file of its own through a swapped directory). False when it stays.
bool RemoveCopiedSource(const std::string& source, const CopiedFile& copied);

// Whether the directory belongs to this process's user and nobody else may write to it.
[[nodiscard]] boost::system::error_code CheckProtectedDirectory(const std::string& directory);

// Opens a regular file read-only, never through a symbolic link, and checks that it belongs to this
// process's user, that nobody else may write to it and that it has no other name. The descriptor
// (close-on-exec) or -1 with the reason.
int OpenProtectedFile(const std::string& path, boost::system::error_code& error);

// Reads a regular file of at most `limit` bytes, never through a symbolic link.
[[nodiscard]] boost::system::error_code ReadSmallFile(const std::string& path, std::size_t limit,
                                                      std::string& out);

// Whether a process whose command name or program path contains the text runs.
bool IsProcessRunning(const std::string& name);

// Starts the program (absolute path) with the arguments (argv[0] included), its standard input from
// `stdinFd` (-1: /dev/null), standard output and error to /dev/null, a umask of 022 and a plain
// environment. Waits for it and gives its exit status in `status` (-1 when it was killed).
[[nodiscard]] boost::system::error_code RunProgram(const std::vector<std::string>& argv, int stdinFd,
                                                   int& status);

// Starts the program detached (its own session, reparented away from this process); an error only
// when it could not be started.
[[nodiscard]] boost::system::error_code StartDetached(const std::vector<std::string>& argv);

}  // namespace veyra
