/*
 * Carries the snooper's learned addresses to a text file and back. Changed only marks the store
 * dirty and wakes the writer thread; Run paces the writes, and WriteLocked takes the snooper's
 * entries, has Format turn them into text and replaces the file. Restore goes the other way,
 * through ReadOwnFile and Parse. m_mutex guards the two flags and the time of the last write, and
 * is released while the text is built and written.
 */
#include "config/routing/LearnedAddressStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "logging/TraceLog.h"
#include "util/obfuscation_us/AtomicFile.h"

namespace veyra::config {

namespace {

constexpr const char* kHeader = "veyra-learned-addresses 1";
constexpr std::size_t kMaxDomainLength = 253;
// Both tries at their bounds.
constexpr std::size_t kMaxEntries = 2 * DnsBypassTrie::kMaxEntries;

// Admits no space or line break, which would split a line of the file into wrong fields. Format
// writes "-" in place of a name that fails, while Parse skips the whole line.
bool IsDomainText(const std::string& text) {
    if (text.empty() || text.size() > kMaxDomainLength) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
}

// The file's text when it is a regular file of this process's user that no one else may write, at
// most kMaxFileBytes; nothing otherwise (said in problem, empty when there is no file).
bool ReadOwnFile(const std::string& path, std::string& text, std::string& problem) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The checks
    // below use the descriptor, not the path, so they hold for the very file that is read even if
    // the path is replaced meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno != ENOENT) problem = std::string("cannot be opened: ") + std::strerror(errno);
        return false;
    }
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0;
    if (!ok) problem = "cannot be looked at";
    // The mask 077 covers every group and other permission bit, reading included: mode 0640 is
    // refused, and the 0600 that WriteLocked asks for passes.
    if (ok && (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)) {
        problem = "is not a file of the agent's own";
        ok = false;
    }
    if (ok && static_cast<uint64_t>(info.st_size) > LearnedAddressStore::kMaxFileBytes) {
        problem = "is too large";
        ok = false;
    }
    if (ok) {
        text.resize(static_cast<std::size_t>(info.st_size));
        std::size_t got = 0;
        // A read may bring fewer bytes than asked for, so it is repeated until the size fstat gave
        // is filled. If the file has become shorter, read returns 0 and the text is cut to what
        // arrived.
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
    }
    ::close(fd);
    return ok;
}

}  // namespace

LearnedAddressStore::LearnedAddressStore(DnsSnooper& snooper, std::string path, WallClock wallClock)
    : m_snooper(snooper), m_path(std::move(path)), m_wallClock(std::move(wallClock)) {
    if (!m_wallClock)
        m_wallClock = [] {
            return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
    // Started last, because Run may use the clock and the other members at once. m_writer is also
    // the last member declared, so the rest are constructed by then.
    m_writer = std::thread([this] { Run(); });
}

LearnedAddressStore::~LearnedAddressStore() {
    {
        // Set under the mutex, so the writer cannot test its condition, miss the flag and then
        // sleep through the notification.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_writer.join();
    // Run leaves its loop without writing once m_stopping is set, so a change still marked is
    // written here, after the join, when the writer thread is gone.
    Flush();
}

std::string LearnedAddressStore::Format(const std::vector<DnsSnooper::LearnedEntry>& entries, int64_t now) {
    std::vector<std::string> lines;
    std::size_t size = std::string(kHeader).size() + 1;
    // Newest last in the entries: kept first when not all fit.
    for (auto entry = entries.rbegin(); entry != entries.rend() && lines.size() < kMaxEntries; ++entry) {
        if (!entry->address.IsValid() || entry->secondsLeft == 0) continue;
        // The time left becomes a point in time: with now at 1000 and 60 seconds left the line
        // says 1060, and a Parse at 1020 gives back 40.
        std::string line = std::string(entry->bypass ? "pass " : "proxy ") + util::IP::IpAddrToString(entry->address) +
                           " " + std::to_string(now + entry->secondsLeft) + " " +
                           (IsDomainText(entry->domain) ? entry->domain : std::string("-")) + "\n";
        // Keeps the text within the size ReadOwnFile accepts. The first line that does not fit
        // ends the walk, so no older entry gets in after a newer one was left out.
        if (size + line.size() > kMaxFileBytes) break;
        size += line.size();
        lines.push_back(std::move(line));
    }
    std::string text = std::string(kHeader) + "\n";
    text.reserve(size);
    // The lines were gathered newest first; turning them round puts the newest last again, the
    // order in which Format expects its entries.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) text += *line;
    return text;
}

std::vector<DnsSnooper::LearnedEntry> LearnedAddressStore::Parse(const std::string& text, int64_t now) {
    std::vector<DnsSnooper::LearnedEntry> entries;
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kHeader) return entries;
    while (std::getline(in, line) && entries.size() < kMaxEntries) {
        std::istringstream fields(line);
        std::string kind, address, domain, rest;
        int64_t expiry = 0;
        // Exactly four fields: a missing one, an expiry that is not a number or a fifth field
        // drops the line, and the reading goes on with the next.
        if (!(fields >> kind >> address >> expiry >> domain) || (fields >> rest)) continue;
        if (kind != "pass" && kind != "proxy") continue;
        boost::system::error_code invalid;
        const auto parsed = boost::asio::ip::make_address(address, invalid);
        if (invalid || expiry <= now) continue;
        if (domain != "-" && !IsDomainText(domain)) continue;
        DnsSnooper::LearnedEntry entry;
        entry.address = util::IP::IpAddr_t(parsed);
        entry.bypass = kind == "pass";
        entry.domain = domain == "-" ? std::string() : domain;
        // The time left can exceed the snooper's limit when the wall clock was set back after the
        // write, so it is capped before it is narrowed to 32 bits.
        entry.secondsLeft = static_cast<uint32_t>(std::min<int64_t>(expiry - now, DnsSnooper::kMaxLearnedSeconds));
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::size_t LearnedAddressStore::Restore() {
    std::string text;
    std::string problem;
    if (!ReadOwnFile(m_path, text, problem)) {
        // A file that does not exist leaves problem empty and is passed over quietly, as on a
        // first start.
        if (!problem.empty())
            VEYRA_TRACE(logging::eLogWarning, "learned addresses not restored: %s %s", m_path.c_str(), problem.c_str());
        return 0;
    }
    const auto entries = Parse(text, m_wallClock());
    m_snooper.Restore(entries);
    VEYRA_TRACE(logging::eLogInfo, "%zu learned addresses restored from %s", entries.size(), m_path.c_str());
    return entries.size();
}

void LearnedAddressStore::Changed() {
    {
        std::lock_guard lock(m_mutex);
        // Already marked: the writer waits out its second between writes and then writes anyway
        // (each DNS answer renews its addresses, and would wake it for nothing).
        if (m_dirty) return;
        m_dirty = true;
    }
    m_wake.notify_all();
}

void LearnedAddressStore::Flush() {
    std::unique_lock lock(m_mutex);
    if (m_dirty) WriteLocked(lock);
}

void LearnedAddressStore::WriteLocked(std::unique_lock<std::mutex>& lock) {
    // Cleared before the entries are taken: a Changed that comes during the write marks the store
    // again and gets a write of its own. Cleared afterwards, that change would be lost.
    m_dirty = false;
    m_lastWrite = std::chrono::steady_clock::now();
    lock.unlock();
    const std::string text = Format(m_snooper.Learned(), m_wallClock());
    const char* step = nullptr;
    if (auto error = util::WriteFileAtomically(m_path, text, 0600, &step))
        VEYRA_TRACE(logging::eLogWarning, "learned addresses not stored in %s (%s): %s", m_path.c_str(),
                    step ? step : "write", error.message().c_str());
    lock.lock();
}

void LearnedAddressStore::Run() {
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        m_wake.wait(lock, [this] { return m_stopping || m_dirty; });
        if (m_stopping) break;
        // At most one write a second.
        const auto due = m_lastWrite + std::chrono::seconds(1);
        // Waits out the rest of the second, and only stopping cuts it short. After a write at 10.0
        // s, a change at 10.3 s is written at 11.0 s, and one at 15.0 s at once.
        if (m_wake.wait_until(lock, due, [this] { return m_stopping; })) break;
        // Tested again because a Flush from another thread may have written the change during the
        // wait.
        if (m_dirty) WriteLocked(lock);
    }
}

}  // namespace veyra::config
