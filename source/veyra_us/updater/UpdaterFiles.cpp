/*
 * Provides the file and process steps with which a service takes over a user's file and runs
 * programs. Files are opened first and checked through their descriptors, so the file that passed
 * the checks is the one that is read, whatever happens to its name. UserDownload keeps its
 * descriptors from Open to Remove, and the copy reads from the same open file. Both ways of
 * starting a program share one fork routine, in which a close-on-exec pipe tells a failed start
 * from a running program.
 */
#include "veyra_us/updater/UpdaterFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "fd/ChildDescriptors.h"

namespace veyra {

using boost::system::error_code;
using boost::system::system_category;

namespace {

// Reads errno, so it must come straight after the failing call. In a return statement it is
// evaluated before the local descriptors close.
error_code LastError() { return error_code(errno, system_category()); }

// Closes its descriptor at the end of the scope; -1 means it owns nothing. Ownership is given up
// by setting fd to -1, and a copy would close the same number twice.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // A write may take only part of the data, so the loop moves on by what was accepted and
        // retries when a signal interrupts it.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The argument and environment vectors of a child, made before the fork.
struct ExecVectors {
    // The pointers borrow from the caller's strings, which must outlive this object. Both lists
    // end in a null pointer, as execve requires.
    std::vector<char*> argv;
    std::vector<char*> envp;
    explicit ExecVectors(const std::vector<std::string>& args) {
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        static char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
        static char lang[] = "LANG=C";
        envp = {path, lang, nullptr};
    }
};

// In a forked child: only async-signal-safe calls from here on. Sets up the standard descriptors
// and runs the program; reports errno on the pipe when it could not.
[[noreturn]] void ExecChild(const ExecVectors& vectors, int stdinFd, int devNull, int reportFd) {
    if (::dup2(stdinFd >= 0 ? stdinFd : devNull, 0) < 0 || ::dup2(devNull, 1) < 0 || ::dup2(devNull, 2) < 0) {
        const int e = errno;
        (void)!::write(reportFd, &e, sizeof e);
        ::_exit(127);
    }
    ::umask(022);
    // Nothing else of this process reaches the program (the report pipe closes on exec).
    platform::CloseOtherDescriptorsOnExec();
    ::execve(vectors.argv[0], vectors.argv.data(), vectors.envp.data());
    // execve returns only when it failed, so reaching this point means the program did not start.
    const int e = errno;
    (void)!::write(reportFd, &e, sizeof e);
    ::_exit(127);
}

// The errno a child reported before it could run its program, 0 when the program runs.
int ReadReport(int fd) {
    // A successful exec closes the child's end of the pipe, so the read ends with no bytes and the
    // result is 0. If the program is missing, the child writes ENOENT (2) and 2 is returned.
    int reported = 0;
    std::size_t got = 0;
    while (got < sizeof reported) {
        const ssize_t n = ::read(fd, reinterpret_cast<char*>(&reported) + got, sizeof reported - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got == sizeof reported ? reported : 0;
}

// Gives the exit code, or -1 when the child was ended by a signal or could not be waited for.
int WaitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

error_code ForkAndRun(const std::vector<std::string>& args, int stdinFd, bool detached, int& status) {
    // execve does not search PATH, so only an absolute program path is accepted.
    if (args.empty() || args[0].empty() || args[0][0] != '/') return error_code(EINVAL, system_category());
    const ExecVectors vectors(args);
    Descriptor devNull{::open("/dev/null", O_RDWR | O_CLOEXEC)};
    if (devNull.fd < 0) return LastError();
    int pipeFds[2];
    // Close-on-exec is set as the pipe is created, so a program started by another thread cannot
    // inherit the write end and hold back the end of file.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return LastError();
    Descriptor readEnd{pipeFds[0]};
    Descriptor writeEnd{pipeFds[1]};
    const pid_t pid = ::fork();
    if (pid < 0) return LastError();
    if (pid == 0) {
        if (!detached) ExecChild(vectors, stdinFd, devNull.fd, writeEnd.fd);
        ::setsid();
        // The second fork lets the middle process exit at once: the program is then reparented
        // and, not being the session leader, cannot gain a controlling terminal.
        const pid_t grandchild = ::fork();
        if (grandchild == 0) ExecChild(vectors, stdinFd, devNull.fd, writeEnd.fd);
        if (grandchild < 0) {
            const int e = errno;
            (void)!::write(writeEnd.fd, &e, sizeof e);
        }
        ::_exit(0);
    }
    ::close(writeEnd.fd);
    // The parent's write end has to be closed before the read below, which would otherwise never
    // see the end of file. The -1 stops the destructor from closing the number again.
    writeEnd.fd = -1;
    const int reported = ReadReport(readEnd.fd);
    // The child is reaped even after a failed start, so no zombie is left. For a detached start
    // this is only the short-lived middle process.
    status = WaitFor(pid);
    if (reported != 0) return error_code(reported, system_category());
    return {};
}

}  // namespace

UserDownload::~UserDownload() {
    if (m_file >= 0) ::close(m_file);
    if (m_directory >= 0) ::close(m_directory);
}

error_code UserDownload::Open(const std::string& path, uid_t owner, std::size_t limit) {
    if (path.empty() || path[0] != '/' || path.back() == '/') return error_code(EINVAL, system_category());
    std::vector<std::string> steps;
    for (std::size_t begin = 1; begin <= path.size();) {
        // Splits the path by hand: "/home//u/./a.tar" becomes "home", "u" and "a.tar".
        const std::size_t slash = std::min(path.find('/', begin), path.size());
        const std::string step = path.substr(begin, slash - begin);
        begin = slash + 1;
        if (step.empty() || step == ".") continue;
        if (step == "..") return error_code(EINVAL, system_category());
        steps.push_back(step);
    }
    if (steps.empty()) return error_code(EINVAL, system_category());
    Descriptor directory{::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (directory.fd < 0) return LastError();
    // The last step is left for the file itself. For "/a.tar" the loop does not run and "/" is the
    // directory whose owner is checked.
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        // Each step is opened relative to the directory already held, so renaming an earlier one
        // cannot redirect the walk.
        const int next = ::openat(directory.fd, steps[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return LastError();
        ::close(directory.fd);
        directory.fd = next;
    }
    struct stat st {};
    if (::fstat(directory.fd, &st) != 0) return LastError();
    if (st.st_uid != owner) return error_code(EPERM, system_category());
    const std::string& name = steps.back();
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type is checked
    // afterwards.
    Descriptor file{::openat(directory.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0) return LastError();
    if (::fstat(file.fd, &st) != 0) return LastError();
    if (!S_ISREG(st.st_mode)) return error_code(EINVAL, system_category());
    if (st.st_uid != owner) return error_code(EPERM, system_category());
    if (static_cast<std::uint64_t>(st.st_size) > limit) return error_code(EFBIG, system_category());
    // Members change only after every check has passed, so a failed Open leaves an earlier opened
    // file in place.
    if (m_file >= 0) ::close(m_file);
    if (m_directory >= 0) ::close(m_directory);
    m_directory = std::exchange(directory.fd, -1);
    m_file = std::exchange(file.fd, -1);
    m_name = name;
    // Device and inode together identify the file, which lets Remove notice that the name now
    // leads to another one.
    m_device = st.st_dev;
    m_inode = st.st_ino;
    m_owner = owner;
    return {};
}

bool UserDownload::Remove() const {
    if (m_directory < 0 || m_owner == ::geteuid()) return false;
    struct stat st {};
    if (::fstatat(m_directory, m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (st.st_dev != m_device || st.st_ino != m_inode || st.st_uid != m_owner) return false;
    return ::unlinkat(m_directory, m_name.c_str(), 0) == 0;
}

error_code CopyIntoProtectedDirectory(int sourceFd, const std::string& target, std::size_t limit) {
    // mkostemp replaces the six X characters in this string and creates the file with mode 0600.
    // Being in the target's directory, it can be renamed over the target in one step.
    std::string temporary = target + ".partXXXXXX";
    Descriptor out{::mkostemp(temporary.data(), O_CLOEXEC)};
    if (out.fd < 0) return LastError();
    error_code result;
    char buffer[65536];
    std::size_t copied = 0;
    for (;;) {
        // Reading starts at the descriptor's current offset, so the caller must pass one that has
        // not been read from.
        const ssize_t n = ::read(sourceFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = LastError();
            break;
        }
        if (n == 0) break;
        // The file may have grown since it was opened: the bound holds for what is read.
        copied += static_cast<std::size_t>(n);
        // Checked before the write: with a limit of 100000, two full reads make 131072 and the
        // second block is never written.
        if (copied > limit) {
            result = error_code(EFBIG, system_category());
            break;
        }
        if (!WriteAll(out.fd, buffer, static_cast<std::size_t>(n))) {
            result = LastError();
            break;
        }
    }
    // The data is flushed before the rename, so the final name does not appear ahead of its
    // content.
    if (!result && ::fsync(out.fd) != 0) result = LastError();
    if (!result && ::rename(temporary.c_str(), target.c_str()) != 0) result = LastError();
    if (result) ::unlink(temporary.c_str());
    return result;
}

error_code CheckProtectedDirectory(const std::string& directory) {
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) return LastError();
    // The mask 022 covers group and other write: 0755 passes, 0775 leaves 020 and is refused.
    // Since lstat does not follow links, a symbolic link fails the directory test.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
        return error_code(EPERM, system_category());
    return {};
}

int OpenProtectedFile(const std::string& path, error_code& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = LastError();
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = LastError();
    } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0 || st.st_nlink != 1) {
        error = error_code(EPERM, system_category());
    } else {
        error = {};
        return fd;
    }
    ::close(fd);
    return -1;
}

error_code ReadSmallFile(const std::string& path, std::size_t limit, std::string& out) {
    out.clear();
    Descriptor in{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (in.fd < 0) return LastError();
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return LastError();
    if (!S_ISREG(st.st_mode)) return error_code(EINVAL, system_category());
    char buffer[16384];
    for (;;) {
        // Reads to the end instead of relying on the reported size, which is 0 for files under
        // /proc. On an error, out may hold the part read so far.
        const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return LastError();
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > limit) return error_code(EFBIG, system_category());
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return {};
}

bool IsProcessRunning(const std::string& name) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string pid = entry->d_name;
        // Only the all-digit entries of /proc are processes.
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        std::string comm;
        // An error code converts to false on success, so the name is compared only if it could be
        // read. Linux cuts command names to 15 characters, and the program path below covers
        // longer ones.
        if (!ReadSmallFile("/proc/" + pid + "/comm", 4096, comm) && comm.find(name) != std::string::npos) {
            found = true;
            break;
        }
        char exe[4096];
        // readlink adds no terminating null, hence the explicit length. A process that has ended
        // meanwhile simply does not match.
        const ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), exe, sizeof exe - 1);
        if (n > 0 && std::string(exe, static_cast<std::size_t>(n)).find(name) != std::string::npos) {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

error_code RunProgram(const std::vector<std::string>& argv, int stdinFd, int& status) {
    // Stays -1 if the start fails before a child exists. After a failed exec it is 127, so the
    // returned error has to be looked at first.
    status = -1;
    return ForkAndRun(argv, stdinFd, false, status);
}

error_code StartDetached(const std::vector<std::string>& argv) {
    // This receives the middle process's exit status, not the program's, and is dropped.
    int status = -1;
    return ForkAndRun(argv, -1, true, status);
}

}  // namespace veyra
