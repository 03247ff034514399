#pragma once
// Finds the upstream proxies the machine's applications may use: the manual HTTP and HTTPS proxies
// of the system settings and every PROXY entry of the system's PAC script, resolves them and hands
// them, as 19-byte address records, to whoever sends them to the network extension. It works only
// when asked (Refresh); its 24-hour period wakes it without work.
//
// Every wait is bounded: the PAC download and each host's resolution (one per host per run) wait at
// most their time limit, and a stop ends any wait at once, so that a PAC server or a resolver that
// never answers cannot hold the collector or its owner.

#include <atomic>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/buffer_us/AutoBuffer.h"
#include "util/ip_us/IpAddr.h"
#include "util/threading_us/AutoMonitor.h"

namespace veyra::util {
class ThreadPool;
}

namespace veyra {

inline constexpr uint32_t kProxyRecordSize = 19;

struct ProxyInfo {
    uint16_t port = 0;
    bool isName = false;
    std::vector<util::IP::IpAddr_t> endpoints;  // each with the entry's port
};
using ProxyInfoMap = std::map<std::string, ProxyInfo>;
using ProxyRecords = std::vector<std::shared_ptr<util::AutoBuffer>>;

// Where the collector reads and sends; each empty member takes the machine's own.
struct ProxyInfoSources {
    // PAC URL, manual proxies (host, port), exceptions and the exclude flag.
    std::function<bool(std::string&, std::vector<std::pair<std::string, uint16_t>>&, std::vector<std::string>&, bool&)>
        systemProxyConfig;
    // Downloads the PAC script; the pool is the download's own (created into the pointer when empty).
    std::function<bool(const std::string& url, std::string& text, std::shared_ptr<util::ThreadPool>& pool)> pacContents;
    // IPv4 addresses of the host.
    std::function<boost::system::error_code(const std::string& host, const std::string& service,
                                            std::vector<util::IP::IpAddr_t>& addresses)>
        resolve;
    // The connection manager's HandleProxyConfiguration; empty when there is none.
    std::function<void(const ProxyRecords&)> handleRecords;
    std::function<void(const std::string&)> diagnostic;
    std::chrono::milliseconds pacTimeLimit{15000};
    std::chrono::milliseconds resolveTimeLimit{15000};
};

class ProxyInfoCollector_dsk final : public util::AutoMonitor,
                                     public std::enable_shared_from_this<ProxyInfoCollector_dsk> {
public:
    // Starts the monitor thread (idle until Refresh). pool: where the PAC download runs (null: a
    // new "ProxyInfoCollectorThreadPool" of one thread).
    static std::shared_ptr<ProxyInfoCollector_dsk> CreateInstance(std::shared_ptr<util::ThreadPool> pool,
                                                                  ProxyInfoSources sources = {});
    ~ProxyInfoCollector_dsk() override;

    void Refresh();
    void Stop();
    // n × 19 bytes, the records back to back; the old bytes are zeroed first.
    static void SerializeProxyEndpoints(const ProxyRecords& records, util::AutoBuffer& out);
    // The 19-byte record of one address and port; null for port 0.
    static std::shared_ptr<util::AutoBuffer> MakeRecord(const util::IP::IpAddr_t& address, uint16_t port);

    ProxyInfoMap GetProxyInfoMap();
    ProxyRecords GetRecords();
    // Runs done since creation (tests wait for them).
    uint64_t CompletedRuns() const { return m_runs.load(); }

    // The texts of the script's proxy entries ("PROXY " and what follows up to a double quote, a
    // semicolon or the end), sorted and without duplicates; at most kMaxPacScriptBytes are read.
    static std::set<std::string> FindProxyEntries(std::string_view text);
    void ParsePAC(const std::string& text);
    void AddProxyInfoMap(const std::string& host, uint16_t port);

protected:
    bool RunMonitor(bool timed) override;
    void OnMonitorStopRequested() override { m_stopRequested = true; }

private:
    ProxyInfoCollector_dsk(std::shared_ptr<util::ThreadPool> pool, ProxyInfoSources sources);
    void ClearProxyInfoMap();
    void ProcessProxyConfiguration(const std::string& pacUrl,
                                   const std::vector<std::pair<std::string, uint16_t>>& proxies, std::size_t exceptions,
                                   bool exclude);
    bool DownloadPac(const std::string& url, std::string& text);
    void UpdateProxyInfoMapEndpoints();
    void LogKnownInfo();

    ProxyInfoSources m_sources;
    ProxyInfoMap m_proxyInfoMap;
    std::shared_mutex m_mapMutex;
    ProxyRecords m_records;
    std::shared_mutex m_recordsMutex;
    std::shared_ptr<util::ThreadPool> m_threadPool;
    std::shared_ptr<util::ThreadPool> m_pacPool;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<uint64_t> m_runs{0};
};

}  // namespace veyra
