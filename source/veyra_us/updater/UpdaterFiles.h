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

// The largest update image the service copies; a larger file is refused before anything is copied.
inline constexpr std::size_t kMaxUpdaterImageSize = 512 * 1024 * 1024;

// A download named by whoever asked for an update, opened for reading. It is reached from "/"
// through directories each opened without following a symbolic link; the directory that holds it
// and the file itself belong to the user who asked. The descriptors close with the object.
class UserDownload {
public:
    UserDownload() = default;
    ~UserDownload();
    UserDownload(const UserDownload&) = delete;
    UserDownload& operator=(const UserDownload&) = delete;

    // Opens the regular file at the absolute `path` for `owner`; a file larger than `limit` bytes is
    // refused (EFBIG), as are a symbolic link anywhere on the way (ELOOP or ENOTDIR), a ".." step,
    // another owner of the file or its directory (EPERM) and anything but a regular file (EINVAL).
    [[nodiscard]] boost::system::error_code Open(const std::string& path, uid_t owner, std::size_t limit);

    int FileDescriptor() const { return m_file; }

    // Removes the download, but only when its name in the directory it was opened in still leads to
    // the very file that was opened, that file still belongs to the user who asked and that user is
    // not this process's own (the service keeps its own files). False when it stays.
    bool Remove() const;

private:
    int m_directory = -1;
    int m_file = -1;
    std::string m_name;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    uid_t m_owner = 0;
};

// Copies what the open file holds, at most `limit` bytes (EFBIG when there is more), to a new file
// at `target` (mode 0600, replacing one already there) through a temporary name in the target's
// directory.
[[nodiscard]] boost::system::error_code CopyIntoProtectedDirectory(int sourceFd, const std::string& target,
                                                                   std::size_t limit);

// Whether the directory belongs to this process's user and nobody else may write to it.
[[nodiscard]] boost::system::error_code CheckProtectedDirectory(const std::string& directory);

// Opens a regular file read-only, never through a symbolic link, and checks that it belongs to this
// process's user, that nobody else may write to it and that it has no other name. The descriptor
// (close-on-exec) or -1 with the reason.
int OpenProtectedFile(const std::string& path, boost::system::error_code& error);

// Reads a regular file of at most `limit` bytes, never through a symbolic link.
[[nodiscard]] boost::system::error_code ReadSmallFile(const std::string& path, std::size_t limit, std::string& out);

// Whether a process whose command name or program path contains the text runs.
bool IsProcessRunning(const std::string& name);

// Starts the program (absolute path) with the arguments (argv[0] included), its standard input from
// `stdinFd` (-1: /dev/null), standard output and error to /dev/null, a umask of 022 and a plain
// environment. Waits for it and gives its exit status in `status` (-1 when it was killed).
[[nodiscard]] boost::system::error_code RunProgram(const std::vector<std::string>& argv, int stdinFd, int& status);

// Starts the program detached (its own session, reparented away from this process); an error only
// when it could not be started.
[[nodiscard]] boost::system::error_code StartDetached(const std::vector<std::string>& argv);

}  // namespace veyra
