#include "linux/process/ProcfsProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "linux/process/SharedPidfds.h"
#include "service/ReplaceableService.h"

namespace veyra::platform {

namespace {

boost::system::error_code SystemError(int value) {
    return boost::system::error_code(value, boost::system::system_category());
}

// Reads a whole (small) procfs file of an open process directory; a missing file means the process
// has ended. The kernel makes such a file whole for the first read and hands out as much of it as
// asked: a read that fills less than the buffer had it all (a regular file of a procfs tree that
// tests make ends there too).
boost::system::error_code ReadSmallFileAt(int dir, const char* name, std::string& text) {
    const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SystemError(errno == ENOENT ? ESRCH : errno);
    text.clear();
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return SystemError(error == ENOENT ? ESRCH : error);
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < sizeof chunk) break;
    }
    ::close(fd);
    return {};
}

// The target of a symbolic link (dir and name as readlinkat takes them), however long, up to 64 KiB.
boost::system::error_code ReadLinkAt(int dir, const char* name, std::string& path) {
    char small[256];
    ssize_t n = ::readlinkat(dir, name, small, sizeof small);
    if (n < 0) return SystemError(errno);
    if (static_cast<std::size_t>(n) < sizeof small) {
        path.assign(small, static_cast<std::size_t>(n));
        return {};
    }
    std::string buffer(2 * sizeof small, '\0');
    for (;;) {
        n = ::readlinkat(dir, name, buffer.data(), buffer.size());
        if (n < 0) return SystemError(errno);
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            path = std::move(buffer);
            return {};
        }
        if (buffer.size() >= (1u << 16)) return SystemError(ENAMETOOLONG);
        buffer.resize(buffer.size() * 2);
    }
}

template <typename T>
bool ParseNumber(std::string_view text, T& value) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Start time is field 22 of /proc/PID/stat; the command name (field 2) is in parentheses and may
// itself hold spaces and parentheses, so fields are counted from the last ')'.
bool ParseStartTime(std::string_view stat, std::uint64_t& startTime) {
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return false;
    std::string_view rest = stat.substr(close + 1);
    int field = 2;
    while (!rest.empty()) {
        const auto begin = rest.find_first_not_of(" \n");
        if (begin == std::string_view::npos) break;
        rest.remove_prefix(begin);
        const auto end = std::min(rest.find_first_of(" \n"), rest.size());
        ++field;
        if (field == 22) return ParseNumber(rest.substr(0, end), startTime);
        rest.remove_prefix(end);
    }
    return false;
}

// "Uid:" line of /proc/PID/status: real, effective, saved and file-system uid.
bool ParseEffectiveUid(std::string_view status, std::uint32_t& uid) {
    std::size_t pos = 0;
    while (pos < status.size()) {
        const auto end = std::min(status.find('\n', pos), status.size());
        std::string_view line = status.substr(pos, end - pos);
        pos = end + 1;
        if (line.substr(0, 4) != "Uid:") continue;
        line.remove_prefix(4);
        for (int index = 0; index < 2; ++index) {
            const auto begin = line.find_first_not_of(" \t");
            if (begin == std::string_view::npos) return false;
            line.remove_prefix(begin);
            const auto stop = std::min(line.find_first_of(" \t"), line.size());
            if (index == 1) return ParseNumber(line.substr(0, stop), uid);
            line.remove_prefix(stop);
        }
    }
    return false;
}

// The effective uid of the process whose directory is open, from the directory's owner: the
// kernel shows a process's own directory as its effective user's always (also for a process that
// may not be dumped, whose files it shows as root's), in the reader's user namespace as the status
// does; once the process has ended and been reaped, as root's.
bool OwnerIsEffectiveUid(int dir, std::uint32_t& uid) {
    struct stat status {};
    if (::fstat(dir, &status) != 0) return false;
    uid = static_cast<std::uint32_t>(status.st_uid);
    return true;
}

}  // namespace

struct ProcfsProcessTable::StartTimes {
    struct Kept {
        std::shared_ptr<const int> pidfd;  // shared with the other holders of one (SharedPidfd)
        std::uint64_t startTime = 0;
        std::uint64_t used = 0;
    };
    std::mutex mutex;
    std::unordered_map<std::uint32_t, Kept> kept;
    std::uint64_t clock = 0;
    std::uint64_t reads = 0;
    std::uint64_t statusReads = 0;
    int procDir = -1;  // the system's process directory, opened once (-1 until it could be)
    // What was read ahead of processes, by pid.
    struct Ahead {
        std::shared_ptr<const int> pidfd;
        ProcessEntry entry;
        std::string path;
        boost::system::error_code pathError;
        std::uint64_t order = 0;
    };
    std::unordered_map<std::uint32_t, Ahead> ahead;
    // Changes told (by pid's slot, and of all): a read ahead that began before one of its process
    // is not kept.
    std::array<std::uint32_t, 256> forgets{};
    std::uint32_t forgotAll = 0;
    std::function<void()> settle;
    std::function<void(std::uint32_t)> used;
    std::uint64_t aheadUsed = 0;

    ~StartTimes() {
        if (procDir >= 0) ::close(procDir);
    }

    // Room for one more: the entries of processes that ended go first, else the least recently used.
    // The processes that ended are told by one poll of all the kept pidfds (a table full of new
    // programs that ended, as a script's curls leave it, costs its next new program's flow one
    // system call, not one for each entry).
    void MakeRoom() {
        if (kept.size() < kKeptStartTimes) return;
        std::array<pollfd, kKeptStartTimes> ends;
        std::array<std::uint32_t, kKeptStartTimes> pids;
        std::size_t count = 0;
        for (const auto& [pid, entry] : kept) {
            if (count == ends.size()) break;
            ends[count] = {*entry.pidfd, POLLIN, 0};
            pids[count++] = pid;
        }
        int ready = -1;
        do {
            ready = ::poll(ends.data(), static_cast<nfds_t>(count), 0);
        } while (ready < 0 && errno == EINTR);
        for (std::size_t i = 0; i < count; ++i)
            // A pidfd that cannot be polled tells nothing of its process: taken as ended, as one
            // polled alone is.
            if (ready < 0 || ends[i].revents != 0) kept.erase(pids[i]);
        if (kept.size() < kKeptStartTimes) return;
        auto oldest = std::min_element(kept.begin(), kept.end(),
                                       [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
        kept.erase(oldest);
    }
};

ProcfsProcessTable::ProcfsProcessTable(std::string procRoot)
    : m_procRoot(std::move(procRoot)), m_startTimes(std::make_unique<StartTimes>()) {}

ProcfsProcessTable::~ProcfsProcessTable() = default;

boost::system::error_code ProcfsProcessTable::ReadStartTime(std::uint32_t pid, std::uint64_t& startTime) const {
    StartTimes& times = *m_startTimes;
    if (m_procRoot == "/proc" && pid != 0) {
        std::lock_guard lock(times.mutex);
        const auto it = times.kept.find(pid);
        if (it != times.kept.end()) {
            if (!PidfdExited(*it->second.pidfd)) {
                it->second.used = ++times.clock;
                startTime = it->second.startTime;
                return {};
            }
            // That process ended: the pid may be another's by now.
            times.kept.erase(it);
        }
    }
    ProcessEntry entry;
    if (auto error = ReadProcess(pid, entry)) return error;
    startTime = entry.startTime;
    return {};
}

std::uint64_t ProcfsProcessTable::StartTimesRead() const {
    std::lock_guard lock(m_startTimes->mutex);
    return m_startTimes->reads;
}

boost::system::error_code ProcfsProcessTable::ReadProcess(std::uint32_t pid, ProcessEntry& entry) const {
    return ReadProcessFiles(pid, entry, {});
}

boost::system::error_code ProcfsProcessTable::ReadProcessAndPath(std::uint32_t pid, ProcessEntry& entry,
                                                                 std::string& path,
                                                                 boost::system::error_code& pathError) const {
    return ReadProcessFiles(pid, entry, {&path, &pathError});
}

boost::system::error_code ProcfsProcessTable::ReadProcessFiles(std::uint32_t pid, ProcessEntry& entry,
                                                               PathRead exe) const {
    StartTimes& times = *m_startTimes;
    const bool keep = m_procRoot == "/proc" && pid != 0;
    if (keep && AnswerAhead(pid, entry, exe)) return {};
    // The start time read is kept for the next question: with a pidfd taken before the files are
    // read (should the process still run afterwards, what was read is its own), unless one of that
    // process is kept already. The pidfd is the one another holder keeps of that process where
    // there is one (a new program's socket owner's, as the owner lookup just found it).
    std::shared_ptr<const int> pidfd;
    if (keep) {
        bool kept = false;
        {
            std::lock_guard lock(times.mutex);
            const auto it = times.kept.find(pid);
            kept = it != times.kept.end() && !PidfdExited(*it->second.pidfd);
        }
        if (!kept) pidfd = SharedPidfd(pid);
    }
    int procDir = -1;
    if (pidfd) {
        std::lock_guard lock(times.mutex);
        if (times.procDir < 0) times.procDir = ::open(m_procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        procDir = times.procDir;
    }
    // With the pidfd, the files are read by their names in the process directory (no directory of
    // the process opened): a process that still runs after the reads is the one they read, and one
    // that ended meanwhile is gone (its pid may be another's already).
    auto error = procDir >= 0 ? ReadNamedFiles(procDir, pid, entry, exe) : ReadFiles(pid, entry, exe);
    const bool ran = !error && pidfd && !PidfdExited(*pidfd);
    if (!error && procDir >= 0 && !ran) error = SystemError(ESRCH);
    if (keep) {
        std::lock_guard lock(times.mutex);
        ++times.reads;
        if (ran) {
            auto it = times.kept.find(pid);
            // Kept meanwhile (by another thread), or kept for a process that ended since: replaced.
            if (it == times.kept.end()) {
                times.MakeRoom();
                it = times.kept.emplace(pid, StartTimes::Kept{}).first;
            }
            it->second = {std::move(pidfd), entry.startTime, ++times.clock};
        }
    }
    return error;
}

boost::system::error_code ProcfsProcessTable::ReadFiles(std::uint32_t pid, ProcessEntry& entry, PathRead exe) const {
    // Every file is read through the one directory opened: should the process end and its pid be
    // given again meanwhile, the reads fail instead of answering for the new process.
    const std::string base = m_procRoot + "/" + std::to_string(pid);
    const int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return SystemError(errno == ENOENT ? ESRCH : errno);
    ProcessEntry parsed;
    parsed.pid = pid;
    // The status file is costly for the kernel to make: it is read only for another procfs tree
    // (as tests make), whose directories' owners tell nothing. The owner is asked before the stat
    // file is read: the directory of a process that ended and was reaped shows root as its owner,
    // and only the read that follows, which then fails, tells that it ended.
    const bool owned = m_procRoot == "/proc" && OwnerIsEffectiveUid(dir, parsed.effectiveUid);
    std::string stat;
    auto error = ReadSmallFileAt(dir, "stat", stat);
    if (!error && !ParseStartTime(stat, parsed.startTime)) error = SystemError(EPROTO);
    if (!error && !owned) {
        std::string status;
        error = ReadSmallFileAt(dir, "status", status);
        if (!error && !ParseEffectiveUid(status, parsed.effectiveUid)) error = SystemError(EPROTO);
        std::lock_guard lock(m_startTimes->mutex);
        ++m_startTimes->statusReads;
    }
    // The link through the same directory: it names the process the other files were read of.
    std::string path;
    boost::system::error_code pathError;
    if (!error && exe.path) pathError = ReadLinkAt(dir, "exe", path);
    ::close(dir);
    if (error) return error;
    entry = parsed;
    if (exe.path) {
        *exe.error = pathError;
        if (!pathError) *exe.path = std::move(path);
    }
    return {};
}

boost::system::error_code ProcfsProcessTable::ReadNamedFiles(int procDir, std::uint32_t pid, ProcessEntry& entry,
                                                             PathRead exe) const {
    char name[32];
    std::snprintf(name, sizeof name, "%u", pid);
    ProcessEntry parsed;
    parsed.pid = pid;
    // The owner first, as above.
    struct stat status {};
    if (::fstatat(procDir, name, &status, 0) != 0) return SystemError(errno == ENOENT ? ESRCH : errno);
    parsed.effectiveUid = static_cast<std::uint32_t>(status.st_uid);
    std::snprintf(name, sizeof name, "%u/stat", pid);
    std::string stat;
    if (auto error = ReadSmallFileAt(procDir, name, stat)) return error;
    if (!ParseStartTime(stat, parsed.startTime)) return SystemError(EPROTO);
    // The link in the same window of the caller's pidfd, by its name under the open process
    // directory (no walk from the root).
    if (exe.path) {
        std::snprintf(name, sizeof name, "%u/exe", pid);
        std::string path;
        *exe.error = ReadLinkAt(procDir, name, path);
        if (!*exe.error) *exe.path = std::move(path);
    }
    entry = parsed;
    return {};
}

bool ProcfsProcessTable::AnswerAhead(std::uint32_t pid, ProcessEntry& entry, PathRead exe) const {
    StartTimes& times = *m_startTimes;
    std::function<void()> settle;
    {
        std::lock_guard lock(times.mutex);
        if (times.ahead.find(pid) == times.ahead.end()) return false;
        settle = times.settle;
    }
    // Every exec and user change so far told first: what was read ahead is still the process's.
    if (settle) settle();
    std::unique_lock lock(times.mutex);
    const auto it = times.ahead.find(pid);
    if (it == times.ahead.end()) return false;
    StartTimes::Ahead& ahead = it->second;
    if (PidfdExited(*ahead.pidfd)) {
        times.ahead.erase(it);
        return false;
    }
    entry = ahead.entry;
    ++times.aheadUsed;
    // Its start time kept as a read's is.
    auto kept = times.kept.find(pid);
    if (kept == times.kept.end()) {
        times.MakeRoom();
        kept = times.kept.emplace(pid, StartTimes::Kept{}).first;
    }
    kept->second = {ahead.pidfd, entry.startTime, ++times.clock};
    std::function<void(std::uint32_t)> used;
    if (exe.path) {
        *exe.error = ahead.pathError;
        if (!ahead.pathError) *exe.path = std::move(ahead.path);
        // Read for the process's record, which is made once.
        times.ahead.erase(it);
        used = times.used;
    }
    lock.unlock();
    if (used) used(entry.effectiveUid);
    return true;
}

void ProcfsProcessTable::Prefetch(std::uint32_t pid) const {
    if (m_procRoot != "/proc" || pid == 0) return;
    StartTimes& times = *m_startTimes;
    std::uint32_t slot = 0, all = 0;
    int procDir = -1;
    {
        std::lock_guard lock(times.mutex);
        slot = times.forgets[pid % times.forgets.size()];
        all = times.forgotAll;
        if (times.procDir < 0) times.procDir = ::open(m_procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        procDir = times.procDir;
    }
    if (procDir < 0) return;
    // As ReadProcessFiles reads with a pidfd: the process that still runs after the reads is the
    // one they read.
    auto pidfd = SharedPidfd(pid);
    if (!pidfd) return;
    StartTimes::Ahead ahead;
    ahead.pidfd = std::move(pidfd);
    if (ReadNamedFiles(procDir, pid, ahead.entry, {&ahead.path, &ahead.pathError})) return;
    if (PidfdExited(*ahead.pidfd)) return;
    std::lock_guard lock(times.mutex);
    // Told of an exec or a user change meanwhile: what was read may be the earlier program's.
    if (times.forgets[pid % times.forgets.size()] != slot || times.forgotAll != all) return;
    // One user's burst lets go of that user's own oldest, never of another user's.
    const std::uint32_t uid = ahead.entry.effectiveUid;
    std::size_t ofUser = 0;
    auto oldest = times.ahead.end(), oldestOfUser = times.ahead.end();
    for (auto it = times.ahead.begin(); it != times.ahead.end(); ++it) {
        if (oldest == times.ahead.end() || it->second.order < oldest->second.order) oldest = it;
        if (it->second.entry.effectiveUid != uid) continue;
        ++ofUser;
        if (oldestOfUser == times.ahead.end() || it->second.order < oldestOfUser->second.order) oldestOfUser = it;
    }
    if (times.ahead.count(pid) == 0) {
        if (ofUser >= kPrefetchedPerUser)
            times.ahead.erase(oldestOfUser);
        else if (times.ahead.size() >= kPrefetched)
            times.ahead.erase(oldest);
    }
    ahead.order = ++times.clock;
    times.ahead[pid] = std::move(ahead);
}

void ProcfsProcessTable::Forget(std::uint32_t pid) const {
    StartTimes& times = *m_startTimes;
    std::lock_guard lock(times.mutex);
    ++times.forgets[pid % times.forgets.size()];
    times.ahead.erase(pid);
}

void ProcfsProcessTable::ForgetAll() const {
    StartTimes& times = *m_startTimes;
    std::lock_guard lock(times.mutex);
    ++times.forgotAll;
    times.ahead.clear();
}

void ProcfsProcessTable::SetSettle(std::function<void()> settle) const {
    std::lock_guard lock(m_startTimes->mutex);
    m_startTimes->settle = std::move(settle);
}

void ProcfsProcessTable::SetUsed(std::function<void(std::uint32_t uid)> used) const {
    std::lock_guard lock(m_startTimes->mutex);
    m_startTimes->used = std::move(used);
}

std::uint64_t ProcfsProcessTable::PrefetchesUsed() const {
    std::lock_guard lock(m_startTimes->mutex);
    return m_startTimes->aheadUsed;
}

std::uint64_t ProcfsProcessTable::StatusesRead() const {
    std::lock_guard lock(m_startTimes->mutex);
    return m_startTimes->statusReads;
}

boost::system::error_code ProcfsProcessTable::ListProcesses(std::vector<ProcessEntry>& entries) const {
    DIR* dir = ::opendir(m_procRoot.c_str());
    if (!dir) return SystemError(errno);
    boost::system::error_code result;
    for (;;) {
        errno = 0;
        const dirent* item = ::readdir(dir);
        if (!item) {
            if (errno != 0) result = SystemError(errno);
            break;
        }
        std::uint32_t pid = 0;
        if (!ParseNumber(std::string_view(item->d_name), pid)) continue;
        ProcessEntry entry;
        const auto ec = ReadFiles(pid, entry, {});
        // Only a process that ended meanwhile is left out. One whose files this process may not
        // read, or cannot parse, still runs: it is listed without its details, and one such entry
        // never stops the listing.
        if (ec == SystemError(ESRCH)) continue;
        if (ec) {
            entry = ProcessEntry{};
            entry.pid = pid;
            entry.detailsKnown = false;
        }
        entries.push_back(entry);
    }
    ::closedir(dir);
    return result;
}

boost::system::error_code ProcfsProcessTable::ReadExecutablePath(std::uint32_t pid, std::string& path) const {
    const std::string link = m_procRoot + "/" + std::to_string(pid) + "/exe";
    return ReadLinkAt(AT_FDCWD, link.c_str(), path);
}

namespace {
constinit ReplaceableService<const ProcessTable> g_table;
}  // namespace

std::shared_ptr<const ProcessTable> GetProcessTable() {
    static const std::shared_ptr<const ProcessTable> kernel = std::make_shared<ProcfsProcessTable>();
    return g_table.Get(kernel);
}

void SetProcessTable(std::shared_ptr<const ProcessTable> table) { g_table.Set(std::move(table)); }

}  // namespace veyra::platform
