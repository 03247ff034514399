#pragma once
// The DNS snooper's learned addresses kept across a restart of the agent: a file of root's in the
// data directory (mode 0600, replaced atomically, at most kMaxFileBytes), written at most once a
// second while they change and when the store goes, and read back once at the start. Each entry's
// expiry is stored as wall-clock time; what has expired is not taken back.
//
// A line per address, after the header line "veyra-learned-addresses 1":
//   "pass" or "proxy", the address, the expiry in seconds since the epoch, the domain ("-": none).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/routing/DnsSnooper.h"

namespace veyra::config {

class LearnedAddressStore {
public:
    static constexpr std::size_t kMaxFileBytes = 12u << 20;
    static constexpr const char* kFileName = "learned-addresses";
    using WallClock = std::function<int64_t()>;  // seconds since the epoch

    // The snooper outlives the store. wallClock null: the system's.
    LearnedAddressStore(DnsSnooper& snooper, std::string path, WallClock wallClock = nullptr);
    // Writes what changed since the last write.
    ~LearnedAddressStore();
    LearnedAddressStore(const LearnedAddressStore&) = delete;
    LearnedAddressStore& operator=(const LearnedAddressStore&) = delete;

    // Reads the file into the snooper (which tells its listener); the number of addresses taken.
    std::size_t Restore();
    // The learned addresses changed: written within a second.
    void Changed();
    // Writes now when something changed.
    void Flush();

    // The file's text for the entries (the newest kept when they do not all fit), and the entries
    // of a file's text that have time left (malformed lines are skipped).
    static std::string Format(const std::vector<DnsSnooper::LearnedEntry>& entries, int64_t now);
    static std::vector<DnsSnooper::LearnedEntry> Parse(const std::string& text, int64_t now);

private:
    void Run();
    void WriteLocked(std::unique_lock<std::mutex>& lock);

    DnsSnooper& m_snooper;
    const std::string m_path;
    WallClock m_wallClock;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_dirty = false;
    bool m_stopping = false;
    std::chrono::steady_clock::time_point m_lastWrite{};
    std::thread m_writer;
};

}  // namespace veyra::config
