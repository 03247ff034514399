#pragma once
// The machine's resolvers from the resolver's configuration file: its "nameserver" lines (the
// first three, as the resolver library uses no more; none at all means the local machine,
// 127.0.0.1). When the file names the local stub of systemd-resolved (127.0.0.53, 127.0.0.54),
// the upstream servers that resolved lists in its own file count as well. The files are looked at
// again (stat) at most once per interval and read again only when one of them changed.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dns/SystemResolvers.h"

namespace veyra::platform {

// The files read (the system's unless a test gives others).
struct ResolvConfFiles {
    std::string resolvConf = "/etc/resolv.conf";
    std::string resolvedUpstream = "/run/systemd/resolve/resolv.conf";
};

class ResolvConfResolvers final : public SystemResolvers {
public:
    using Files = ResolvConfFiles;
    static constexpr std::chrono::milliseconds kRecheck{2000};

    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // clock: the steady clock unless a test gives another.
    explicit ResolvConfResolvers(Files files = {}, std::chrono::milliseconds recheck = kRecheck, Clock clock = {});

    std::vector<boost::asio::ip::address> Servers() override;
    bool IsSystemResolver(const boost::asio::ip::address& server) override;

    // The "nameserver" addresses of a resolv.conf text, in order, each once; at most `limit`.
    static std::vector<boost::asio::ip::address> ParseNameServers(std::string_view text, std::size_t limit);

private:
    struct Stamp {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        int64_t modified = 0;  // nanoseconds
        bool operator==(const Stamp&) const = default;
    };
    static Stamp StampOf(const std::string& path);
    // Under the lock: the files looked at when the interval has passed, read when they changed.
    void Refresh();
    void Read();

    const Files m_files;
    const std::chrono::milliseconds m_recheck;
    const Clock m_clock;
    std::mutex m_mutex;
    bool m_checked = false;
    std::chrono::steady_clock::time_point m_lastCheck;
    Stamp m_conf;
    Stamp m_upstream;
    std::vector<boost::asio::ip::address> m_servers;
};

}  // namespace veyra::platform
