/*
 * Gathers proxies from the system settings and the PAC script, resolves the named ones and turns
 * the result into fixed-size records. Refresh triggers a run of RunMonitor, which empties the map,
 * adds the manual proxies, then the PAC entries, resolves names, and last rebuilds the records;
 * each step relies on the one before. The map and the record list have a mutex each, so readers
 * can take copies from other threads. The stop flag is polled by each bounded wait, so a run gives
 * up its waits soon after a stop.
 */
#include "veyra_us/proxy-info-collector_dsk/ProxyInfoCollector_dsk.h"

#include <algorithm>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/ip/address.hpp>
#include <future>
#include <set>
#include <thread>

#include "logging/DiagnosticLogMacros.h"
#include "logging/TraceLog.h"
#include "util/netproxy_us/NetworkConfiguration.h"
#include "util/outbound_us/OutboundAddressSignaler.h"
#include "util/pac_us/PacContents.h"
#include "util/threading_us/ThreadPool.h"

namespace veyra {

using namespace logging;
using util::AutoBuffer;
using util::IP::IpAddr_t;

namespace {

constexpr std::chrono::hours kInterval{24};
constexpr std::chrono::milliseconds kWaitSlice{50};

// Waits for the future until the limit, ending early when a stop is requested.
template <typename T>
bool WaitBounded(std::future<T>& future, std::chrono::milliseconds limit, const std::atomic<bool>& stop) {
    // The deadline is fixed once, so the slices cannot add up to more than the limit: 120 ms is
    // waited as 50, 50 and 20. False stands for both a stop and a time-out, and the future is then
    // left unread.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (stop) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        const auto slice = std::min<std::chrono::steady_clock::duration>(kWaitSlice, deadline - now);
        if (future.wait_for(slice) == std::future_status::ready) return true;
    }
}

// Decimal digits with an optional leading sign ("-" negates modulo 65536); anything else, or a value
// over 65535, is 0.
uint16_t PortFromText(const std::string& text) {
    // Examples: "+80" gives 80, "-1" gives 65535, "-0" gives 0, and "80 " gives 0 because of the
    // trailing space. Callers can treat 0 as "no usable port".
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return 0;
    uint32_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
        // Checked at each digit, so value never exceeds 65535 * 10 + 9 and a long run of digits
        // cannot overflow it.
        if (value > 65535) return 0;
    }
    return static_cast<uint16_t>(negative ? (65536 - value) % 65536 : value);
}

// Each empty callable is filled on its own, so a caller may replace just one. handleRecords gets
// no default and stays empty, which is why it is tested before it is called.
ProxyInfoSources WithDefaults(ProxyInfoSources sources) {
    if (!sources.systemProxyConfig)
        sources.systemProxyConfig = [](std::string& url, std::vector<std::pair<std::string, uint16_t>>& proxies,
                                       std::vector<std::string>& exceptions, bool& exclude) {
            return util::GetSystemProxyConfig_dsk(url, proxies, exceptions, exclude);
        };
    if (!sources.pacContents)
        sources.pacContents = [](const std::string& url, std::string& text, std::shared_ptr<util::ThreadPool>& pool) {
            return util::GetPacContents_dsk(url, text, pool);
        };
    if (!sources.resolve)
        sources.resolve = [](const std::string& host, const std::string& service, std::vector<IpAddr_t>& addresses) {
            std::vector<util::OutboundEndpoint> endpoints;
            const auto error = util::ResolveHostName(host, service, endpoints, true);
            // Only the address is kept; the port comes from the map entry when the record is made.
            for (const auto& endpoint : endpoints) addresses.emplace_back(endpoint.address());
            return error;
        };
    if (!sources.diagnostic) sources.diagnostic = [](const std::string& line) { VEYRA_DIAG("%s", line.c_str()); };
    return sources;
}

}  // namespace

std::shared_ptr<ProxyInfoCollector_dsk> ProxyInfoCollector_dsk::CreateInstance(std::shared_ptr<util::ThreadPool> pool,
                                                                               ProxyInfoSources sources) {
    std::shared_ptr<ProxyInfoCollector_dsk> collector(
        new ProxyInfoCollector_dsk(std::move(pool), WithDefaults(std::move(sources))));
    // Started after construction is complete, so that the monitor thread calls this class's
    // RunMonitor on a finished object.
    collector->Start();
    return collector;
}

ProxyInfoCollector_dsk::ProxyInfoCollector_dsk(std::shared_ptr<util::ThreadPool> pool, ProxyInfoSources sources)
    : util::AutoMonitor("ProxyInfoCollector", kInterval), m_sources(std::move(sources)), m_threadPool(std::move(pool)) {
    if (!m_threadPool) m_threadPool = std::make_shared<util::ThreadPool>("ProxyInfoCollectorThreadPool", 1);
}

ProxyInfoCollector_dsk::~ProxyInfoCollector_dsk() {
    // The flag goes up before the monitor is stopped: a run that is waiting for a download or a
    // look-up then gives up within about one 50 ms slice instead of using its whole limit.
    m_stopRequested = true;
    if (IsRunning()) util::AutoMonitor::Stop();
}

void ProxyInfoCollector_dsk::Refresh() {
    if (IsRunning()) Trigger();
}

void ProxyInfoCollector_dsk::Stop() {
    VEYRA_TRACE(eLogInfo, "Stopping");
    m_stopRequested = true;
    if (IsRunning()) util::AutoMonitor::Stop();
}

bool ProxyInfoCollector_dsk::RunMonitor(bool timed) {
    if (timed) return true;
    // Entries are added with emplace, which does not replace an existing key, so without this step
    // old hosts and ports would survive into the new run.
    ClearProxyInfoMap();
    std::string pacUrl;
    std::vector<std::pair<std::string, uint16_t>> proxies;
    std::vector<std::string> exceptions;
    bool exclude = false;
    m_sources.systemProxyConfig(pacUrl, proxies, exceptions, exclude);
    VEYRA_TRACE(eLogInfo, "pacUrl: %s, proxyVec size: %s, proxyExceptVec size: %s, excludeLocalTraffic: %s",
                pacUrl.c_str(), std::to_string(proxies.size()).c_str(), std::to_string(exceptions.size()).c_str(),
                exclude ? "1" : "0");
    ProcessProxyConfiguration(pacUrl, proxies, exceptions.size(), exclude);
    // Counted after the records are stored and handed over, so whoever sees the number rise can
    // read the results of that run.
    ++m_runs;
    return true;
}

void ProxyInfoCollector_dsk::ClearProxyInfoMap() {
    VEYRA_TRACE(eLogNotice, "Clear ProxyInfoMap");
    std::unique_lock lock(m_mapMutex);
    m_proxyInfoMap.clear();
}

void ProxyInfoCollector_dsk::ProcessProxyConfiguration(const std::string& pacUrl,
                                                       const std::vector<std::pair<std::string, uint16_t>>& proxies,
                                                       std::size_t exceptions, bool exclude) {
    VEYRA_TRACE(eLogInfo, "pacUrl: %s, proxyVec size: %s, proxyExceptVec size: %s, excludeLocalTraffic: %s",
                pacUrl.c_str(), std::to_string(proxies.size()).c_str(), std::to_string(exceptions).c_str(),
                exclude ? "1" : "0");
    // Manual proxies go in first and the map keeps the first entry of a host: with a manual
    // proxy.example:8080 and a PAC entry proxy.example:3128, port 8080 stays.
    for (const auto& [host, port] : proxies) AddProxyInfoMap(host, port);
    std::string script;
    // A failed download, which includes an empty URL, does not end the run: the manual proxies are
    // still resolved and turned into records.
    if (!DownloadPac(pacUrl, script)) {
        VEYRA_TRACE(eLogInfo, "Getting Pac from PacUrl failed");
    } else if (script.empty()) {
        VEYRA_TRACE(eLogInfo, "Pac file is empty");
    } else {
        ParsePAC(script);
    }
    UpdateProxyInfoMapEndpoints();
    {
        // Lock order is records, then map; this is the one place that holds both. The records lock
        // is still held while handleRecords runs, so that handler must not call GetRecords, which
        // takes the same mutex. The handler is called for an empty list too, so it learns that the
        // proxies are gone.
        std::unique_lock recordsLock(m_recordsMutex);
        m_records.clear();
        {
            std::shared_lock mapLock(m_mapMutex);
            for (const auto& [host, info] : m_proxyInfoMap) {
                for (const auto& address : info.endpoints) {
                    // The port belongs to the whole entry, so a zero rules out all its addresses.
                    // AddProxyInfoMap already refuses port 0, and MakeRecord would return null for
                    // it.
                    if (info.port == 0) {
                        VEYRA_TRACE(eLogWarning, "port was 0");
                        break;
                    }
                    m_records.push_back(MakeRecord(address, info.port));
                }
            }
        }
        if (m_sources.handleRecords) m_sources.handleRecords(m_records);
    }
    LogKnownInfo();
}

bool ProxyInfoCollector_dsk::DownloadPac(const std::string& url, std::string& text) {
    if (url.empty()) return false;
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = promise->get_future();
    auto fetch = m_sources.pacContents;
    auto pacPool = m_pacPool;
    // The task captures copies and the shared promise but not this, so a download that outlasts
    // the wait can still finish and set a result nobody reads. The time limit also covers the time
    // the task spends queued in the pool.
    m_threadPool->Post([promise, fetch, url, pacPool]() mutable {
        std::string contents;
        bool ok = false;
        try {
            ok = fetch(url, contents, pacPool);
        } catch (const std::exception&) {
            // An exception becomes a failed download, so that set_value below is still reached.
            ok = false;
        }
        promise->set_value({ok, std::move(contents)});
    });
    if (!WaitBounded(future, m_sources.pacTimeLimit, m_stopRequested)) {
        VEYRA_TRACE(eLogWarning, "Downloading Pac file timed out");
        return false;
    }
    auto [ok, contents] = future.get();
    // The caller's text is left untouched on failure.
    if (ok) text = std::move(contents);
    return ok;
}

std::set<std::string> ProxyInfoCollector_dsk::FindProxyEntries(std::string_view text) {
    // Every "PROXY " followed by at least one character up to the next double quote or semicolon
    // (or the end), left to right, each search going on after the previous entry. One pass over
    // the text, whatever its entries hold.
    static constexpr std::string_view kKeyword = "PROXY ";
    if (text.size() > util::kMaxPacScriptBytes) text = text.substr(0, util::kMaxPacScriptBytes);
    std::set<std::string> matches;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t keyword = text.find(kKeyword, from);
        if (keyword == std::string_view::npos) break;
        const std::size_t start = keyword + kKeyword.size();
        // For "PROXY a:80; PROXY b:81" this yields the entries "PROXY a:80" and "PROXY b:81". The
        // keyword is matched with its case, and a second keyword before any terminator stays part
        // of the first entry.
        std::size_t end = text.find_first_of("\";", start);
        if (end == std::string_view::npos) end = text.size();
        if (end == start) {
            // Nothing stands between the keyword and the terminator, so no entry is stored; moving
            // on by one character is enough for the search not to find the same keyword again.
            from = keyword + 1;
            continue;
        }
        matches.emplace(text.substr(keyword, end - keyword));
        from = end;
    }
    return matches;
}

void ProxyInfoCollector_dsk::ParsePAC(const std::string& text) {
    const std::set<std::string> matches = FindProxyEntries(text);
    for (const auto& match : matches) {
        const std::string entry = boost::algorithm::trim_copy(match.substr(5));
        const auto colon = entry.find(':');
        if (colon == std::string::npos) {
            VEYRA_TRACE(eLogWarning, "No port found for %s", entry.c_str());
            continue;
        }
        const std::string host = entry.substr(0, colon);
        const std::string port = entry.substr(colon + 1);
        VEYRA_TRACE(eLogNotice, "Found in PAC - hostOrIP: %s  port: %s", host.c_str(), port.c_str());
        // A port that is not a number arrives as 0, and AddProxyInfoMap then drops the entry.
        AddProxyInfoMap(host, PortFromText(port));
    }
}

void ProxyInfoCollector_dsk::AddProxyInfoMap(const std::string& host, uint16_t port) {
    if (host.empty() || port == 0) {
        VEYRA_TRACE(eLogWarning, "Not adding to proxy Info map, either host is empty or port is 0");
        return;
    }
    ProxyInfo info;
    info.port = port;
    boost::system::error_code error;
    // Parsing tells literal addresses from names: a literal is its own endpoint and needs no
    // look-up, while a name is marked for UpdateProxyInfoMapEndpoints.
    const auto address = boost::asio::ip::make_address(host, error);
    if (!error) {
        info.endpoints.emplace_back(address);
    } else {
        info.isName = true;
    }
    VEYRA_TRACE(eLogNotice, "Adding to ProxyInfoMap %s:%d", host.c_str(), port);
    std::unique_lock lock(m_mapMutex);
    m_proxyInfoMap.emplace(host, std::move(info));
}

void ProxyInfoCollector_dsk::UpdateProxyInfoMapEndpoints() {
    // The exclusive lock is held over all look-ups, which run one after another, so
    // GetProxyInfoMap blocks until the loop ends.
    std::unique_lock lock(m_mapMutex);
    for (auto& [host, info] : m_proxyInfoMap) {
        if (!info.isName) continue;
        using Result = std::pair<boost::system::error_code, std::vector<IpAddr_t>>;
        auto promise = std::make_shared<std::promise<Result>>();
        auto future = promise->get_future();
        // The system resolver cannot be interrupted: it runs apart and is waited for within the limit.
        // It stays detached (a look-up may block past the program's exit, and nothing could wake it
        // to be joined), and touches only what it owns: its copy of the look-up, which uses the
        // system resolver alone, and the shared promise.
        std::thread([resolve = m_sources.resolve, host = host, port = info.port, promise] {
            Result result;
            try {
                result.first = resolve(host, std::to_string(port), result.second);
            } catch (const std::exception&) {
                result.first = boost::asio::error::host_not_found;
            }
            promise->set_value(std::move(result));
        }).detach();
        // Preset to a time-out, so a wait that ends without a result takes the same error path as
        // a failed look-up. After a stop, the waits for the remaining names return at once.
        Result result{boost::asio::error::timed_out, {}};
        if (WaitBounded(future, m_sources.resolveTimeLimit, m_stopRequested)) result = future.get();
        if (result.first) {
            VEYRA_TRACE(eLogError, "%s resolve failed %d - %s", host.c_str(), result.first.value(),
                        result.first.message().c_str());
            // The name stays in the map without endpoints: it yields no record but still appears
            // in the log line.
            info.endpoints.clear();
            continue;
        }
        info.endpoints = std::move(result.second);
    }
}

std::shared_ptr<AutoBuffer> ProxyInfoCollector_dsk::MakeRecord(const IpAddr_t& address, uint16_t port) {
    if (port == 0) return nullptr;
    auto record = std::make_shared<AutoBuffer>(kProxyRecordSize);
    // Zeroed first, so that any byte the two calls below do not write has a known value. The
    // address field starts at 0 and the port fills bytes 17 and 18, which makes 19.
    std::fill(record->Data(), record->Data() + kProxyRecordSize, 0);
    record->SerializeIpAddr(0, address);
    record->Set16bitField(17, port, true);
    return record;
}

void ProxyInfoCollector_dsk::SerializeProxyEndpoints(const ProxyRecords& records, AutoBuffer& out) {
    out.Wipe();
    out.reset(static_cast<uint32_t>(records.size() * kProxyRecordSize));
    uint32_t offset = 0;
    for (const auto& record : records) {
        // A null record or one of another size keeps its place as 19 zero bytes, so record i
        // always starts at i * 19; three records make 57 bytes.
        if (record && record->Size() == kProxyRecordSize)
            std::copy_n(record->Data(), kProxyRecordSize, out.Data() + offset);
        else
            std::fill_n(out.Data() + offset, kProxyRecordSize, 0);
        offset += kProxyRecordSize;
    }
}

void ProxyInfoCollector_dsk::LogKnownInfo() {
    std::string line;
    {
        std::shared_lock lock(m_mapMutex);
        if (m_proxyInfoMap.empty()) return;
        line = "Known proxies: ";
        for (const auto& [host, info] : m_proxyInfoMap)
            line += host + ":" + std::to_string(info.port) + (info.isName ? "(N)" : "(R)") + "; ";
    }
    m_sources.diagnostic(line);
    VEYRA_TRACE(eLogInfo, "%s", line.c_str());
}

ProxyInfoMap ProxyInfoCollector_dsk::GetProxyInfoMap() {
    std::shared_lock lock(m_mapMutex);
    return m_proxyInfoMap;
}

ProxyRecords ProxyInfoCollector_dsk::GetRecords() {
    std::shared_lock lock(m_recordsMutex);
    // Copies the list but not the buffers: the caller shares them with the collector.
    return m_records;
}

}  // namespace veyra
