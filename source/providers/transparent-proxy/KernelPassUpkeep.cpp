/*
 * Keeps the installed kernel pass in step with the routing policy, mirrors in memory the learned
 * addresses handed to the kernel, and logs connections the kernel passed by itself. Learn and
 * Forget update the mirror under m_learnedLock and then call the rules; when the overflow networks
 * change they post Check, which installs the policy's pass plus those networks. Timer, event
 * descriptor and installs belong to the queue, while each passed connection is handed on to the
 * delivery thread. Stop has to come before CloseOnQueue, so that nothing new is queued behind the
 * closing.
 */
#include "providers/transparent-proxy/KernelPassUpkeep.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/post.hpp>
#include <chrono>

#include "interception/KernelPassMerge.h"
#include "logging/DiagnosticLogUS.h"
#include "logging/TraceLog.h"
#include "providers/transparent-proxy/SocketIdentity.h"

namespace veyra::provider {

namespace asio = boost::asio;

namespace {

// A limit of the interception, in the trace and in the diagnostic log (when the process has one).
void LogKernelPassNote(const std::string& note) {
    VEYRA_TRACE(logging::eLogWarning, "%s", note.c_str());
    try {
        logging::DiagnosticLogUS::Instance().Log(true, "%s", note.c_str());
    } catch (const std::exception&) {
        // No diagnostic log in this process: the trace holds the line.
    }
}

}  // namespace

KernelPassUpkeep::KernelPassUpkeep(Dependencies dependencies)
    : m_deps(std::move(dependencies)), m_deliveryDiag(platform::OpenMachineSocketTable()) {}

KernelPassUpkeep::~KernelPassUpkeep() = default;

// The lock is held across the post, so a Post that races with Stop is either queued before Stop
// returns or dropped. asio::post does not run f inside the call, so f may itself come back to Post
// without a deadlock.
void KernelPassUpkeep::Post(std::function<void()> f) {
    std::lock_guard lock(m_lock);
    if (!m_stopped) asio::post(*m_deps.queue, std::move(f));
}

// Work queued earlier still runs after this.
void KernelPassUpkeep::Stop() {
    std::lock_guard lock(m_lock);
    m_stopped = true;
}

void KernelPassUpkeep::CloseOnQueue() {
    // A cancelled wait still calls its handler, with an error, which clears m_checkDue and skips
    // Check.
    if (m_checkTimer) m_checkTimer->cancel();
    // Cleared before the close: a read wait that has already completed may still have its handler
    // queued, and the flag makes that handler return without reading or waiting again.
    m_eventsOpen = false;
    if (m_eventsWatch) {
        boost::system::error_code ignored;
        m_eventsWatch->close(ignored);
    }
    m_deps.events->Close();
}

platform::KernelPass KernelPassUpkeep::Installable(platform::KernelPass policy) const {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(m_learnedLock);
    // Being const, this skips networks whose time has run out instead of erasing them;
    // DropExpiredLocked removes them later.
    for (const auto& [network, until] : m_overflow)
        if (until > now) policy.toProxy.push_back({network.first, network.second});
    return policy;
}

// Builds the wanted pass anew each time and compares it with the settings in force, so it can be
// called at any rate and an unchanged pass costs no install.
void KernelPassUpkeep::Check() {
    if (!m_deps.kernelPass) return;
    std::optional<platform::InterceptionSettings> settings = m_deps.applied();
    // Without include rules nothing is diverted, and nothing needs passing.
    if (!settings || settings->rules.empty()) return;
    {
        std::lock_guard lock(m_learnedLock);
        DropExpiredLocked(std::chrono::steady_clock::now());
    }
    // Installable takes m_learnedLock itself, and the mutex is not recursive, so the block above
    // has to end first.
    platform::KernelPass wanted = Installable(m_deps.kernelPass());
    if (platform::MergedKernelPass(wanted) == platform::MergedKernelPass(settings->kernelPass)) return;
    settings->kernelPass = std::move(wanted);
    // A refused change leaves the earlier settings in force, so the next Check finds the same
    // difference and tries again.
    if (m_deps.apply(*settings))
        VEYRA_TRACE(logging::eLogInfo,
                    "kernel pass now %zu networks passed, %zu to the proxy, %zu TCP and %zu UDP "
                    "port ranges",
                    settings->kernelPass.passed.size(), settings->kernelPass.toProxy.size(),
                    settings->kernelPass.tcpPorts.size(), settings->kernelPass.udpPorts.size());
}

void KernelPassUpkeep::Changed() {
    // The first caller sets the flag and schedules the check; later callers return here until the
    // timer fires. Changes at 0, 5 and 15 ms thus end in one check, about 20 ms after the first.
    if (!m_deps.kernelPass || m_checkDue.exchange(true)) return;
    // Rules that arrive together (a policy is many commands) become one change.
    Post([this] {
        if (!m_checkTimer) m_checkTimer = std::make_unique<asio::steady_timer>(*m_deps.queue);
        m_checkTimer->expires_after(std::chrono::milliseconds(20));
        m_checkTimer->async_wait([this](const boost::system::error_code& waited) {
            // Cleared before Check reads the policy: a change that arrives while Check runs
            // schedules another check instead of being lost.
            m_checkDue = false;
            if (!waited) Check();
        });
    });
}

int KernelPassUpkeep::SetOf(const LearnedKey& key) {
    return (key.first ? 2 : 0) + (key.second.find(':') != std::string::npos ? 1 : 0);
}

// m_learned and m_learnedOrder describe the same addresses and have to change together, since the
// size of an order map is what Learn compares with the set's limit. An unknown key is ignored.
void KernelPassUpkeep::EraseLocked(const LearnedKey& key) {
    const auto found = m_learned.find(key);
    if (found == m_learned.end()) return;
    m_learnedOrder[SetOf(key)].erase(found->second.order);
    m_learned.erase(found);
}

void KernelPassUpkeep::DropExpiredLocked(std::chrono::steady_clock::time_point now) {
    for (auto entry = m_learned.begin(); entry != m_learned.end();) {
        if (entry->second.until > now) {
            ++entry;
            continue;
        }
        // The order entry goes first, because its number is read from the entry erased next.
        m_learnedOrder[SetOf(entry->first)].erase(entry->second.order);
        entry = m_learned.erase(entry);
    }
    for (auto network = m_overflow.begin(); network != m_overflow.end();)
        network = network->second <= now ? m_overflow.erase(network) : std::next(network);
}

bool KernelPassUpkeep::OverflowLocked(const std::string& address, std::chrono::steady_clock::time_point until) {
    boost::system::error_code invalid;
    const auto parsed = boost::asio::ip::make_address(address, invalid);
    if (invalid) return false;
    const bool v6 = parsed.is_v6();
    std::size_t ofFamily = 0;
    // The /8 networks are left out of the count; there can be no more than 256 of them per family,
    // so the map stays bounded.
    for (const auto& [network, ignored] : m_overflow)
        if ((network.first.find(':') != std::string::npos) == v6 && network.second > 8) ++ofFamily;
    const auto around = [&](int prefix) -> std::pair<std::string, int> {
        if (!v6) return {asio::ip::network_v4(parsed.to_v4(), prefix).network().to_string(), prefix};
        return {asio::ip::network_v6(parsed.to_v6(), prefix).network().to_string(), prefix};
    };
    std::pair<std::string, int> network = around(v6 ? 32 : 16);
    // A network already present is renewed even at the limit, as that takes no new entry.
    if (m_overflow.count(network) == 0 && ofFamily >= kMaxOverflowNetworks) network = around(8);
    auto [entry, added] = m_overflow.try_emplace(network, until);
    // Several addresses share a network, so it lasts as long as the longest of them.
    if (!added) entry->second = std::max(entry->second, until);
    if (added && !m_overflowNoted) {
        m_overflowNoted = true;
        LogKernelPassNote(
            "more learned addresses go to the proxy than the kernel's sets hold: their networks go to "
            "the proxy");
    }
    if (added)
        VEYRA_TRACE(logging::eLogInfo,
                    "learned addresses to the proxy beyond the kernel's sets: %s/%d goes to the proxy",
                    network.first.c_str(), network.second);
    return added;
}

// Works in two steps: under the lock it sorts the addresses into renewed, new, held and
// overflowing ones, then it calls the kernel without the lock and takes the records back if the
// kernel refuses.
bool KernelPassUpkeep::Learn(const std::vector<platform::LearnedAddress>& addresses) {
    const std::optional<platform::InterceptionSettings> settings = m_deps.applied();
    if (!settings || settings->rules.empty() || addresses.empty()) return false;
    const auto now = std::chrono::steady_clock::now();
    std::vector<platform::LearnedAddress> taken;
    std::vector<platform::LearnedAddress> dropped;
    bool overflowed = false;
    bool held = false;  // an address the kernel holds long enough without a renewal
    {
        std::lock_guard lock(m_learnedLock);
        // Expired entries go first, so they neither count towards a full set nor pass for
        // addresses still held.
        DropExpiredLocked(now);
        for (const auto& address : addresses) {
            const LearnedKey key{address.toProxy, address.address};
            // A time of 0 becomes one second, and a longer one than the rules allow is cut to
            // their maximum.
            const auto until = now + std::chrono::seconds(std::clamp<uint32_t>(
                                         address.seconds, 1, platform::InterceptionRules::kMaxLearnedSeconds));
            auto& order = m_learnedOrder[SetOf(key)];
            const auto found = m_learned.find(key);
            if (found != m_learned.end()) {
                // Moves the address to the newest place even when it is not renewed below, so an
                // address that answers keep naming is not the next to make room.
                order.erase(found->second.order);
                found->second.order = m_nextOrder;
                order.emplace(m_nextOrder++, key);
                // A passed address held for at least half the time asked stays without a renewal
                // (a transaction of the kernel's for every answer that names it), renewed by an
                // answer that comes once less is left: when the kernel lets it go first, the
                // listeners decide its flows the same way. An address to the proxy is always
                // renewed: until its answer's time runs out no passed network may take its flows.
                if (!address.toProxy && found->second.until - now >= (until - now) / 2) {
                    held = true;
                    continue;
                }
                found->second.until = std::max(found->second.until, until);
                taken.push_back(address);
                continue;
            }
            if (order.size() >= platform::InterceptionRules::kMaxLearned) {
                if (address.toProxy) {
                    // OverflowLocked stands left of the || so that it runs for each such address,
                    // even after an earlier one has set overflowed.
                    overflowed = OverflowLocked(address.address, until) || overflowed;
                    continue;
                }
                // The passed address learned longest ago makes room: its flows reach the proxy again.
                const LearnedKey oldest = order.begin()->second;
                dropped.push_back({oldest.second, oldest.first, 0});
                EraseLocked(oldest);
            }
            m_learned[key] = {until, m_nextOrder};
            order.emplace(m_nextOrder++, key);
            taken.push_back(address);
        }
    }
    if (!dropped.empty()) {
        VEYRA_TRACE(logging::eLogInfo, "%zu passed addresses learned longest ago make room for new ones",
                    dropped.size());
        // The old addresses leave the kernel before the new ones are added, since the set was
        // full.
        if (auto error = m_deps.rules->ForgetSome(*settings, dropped))
            VEYRA_TRACE(logging::eLogWarning, "learned addresses not forgotten: %s", error.message().c_str());
    }
    boost::system::error_code error;
    if (!taken.empty()) error = m_deps.rules->Learn(*settings, taken);
    if (error) {
        VEYRA_TRACE(logging::eLogWarning, "%zu learned addresses not in the kernel pass: %s", taken.size(),
                    error.message().c_str());
        // The kernel holds none of them: those to the proxy go there by their networks.
        std::lock_guard lock(m_learnedLock);
        for (const auto& address : taken) {
            // The records were made before the kernel was asked; left in place, they would make a
            // later answer count as held.
            EraseLocked({address.toProxy, address.address});
            if (address.toProxy)
                overflowed =
                    OverflowLocked(address.address,
                                   now + std::chrono::seconds(std::clamp<uint32_t>(
                                             address.seconds, 1, platform::InterceptionRules::kMaxLearnedSeconds))) ||
                    overflowed;
        }
    }
    // The networks are installed by Check on the queue, possibly after this returns.
    if (overflowed) Post([this] { Check(); });
    return held || (!taken.empty() && !error);
}

void KernelPassUpkeep::Forget(bool toProxy, const std::string& address) {
    const std::optional<platform::InterceptionSettings> settings = m_deps.applied();
    if (!settings) return;
    bool networksGone = false;
    {
        std::lock_guard lock(m_learnedLock);
        // A single address to the proxy leaves its overflow network in place until its time runs
        // out: the map does not record which other addresses rely on that network.
        if (!address.empty()) {
            EraseLocked({toProxy, address});
        } else {
            for (auto entry = m_learned.begin(); entry != m_learned.end();) {
                if (entry->first.first != toProxy) {
                    ++entry;
                    continue;
                }
                m_learnedOrder[SetOf(entry->first)].erase(entry->second.order);
                entry = m_learned.erase(entry);
            }
            if (toProxy) {
                networksGone = !m_overflow.empty();
                m_overflow.clear();
            }
        }
    }
    if (networksGone) Post([this] { Check(); });
    if (auto error = m_deps.rules->Forget(*settings, toProxy, address))
        VEYRA_TRACE(logging::eLogWarning, "learned addresses not forgotten: %s", error.message().c_str());
}

// Can be called repeatedly: it acts when the wanted state differs from the open one, and after a
// failed open the next call tries again. The failure is traced the first time only.
void KernelPassUpkeep::WatchConnectionEvents() {
    const bool wanted = m_deps.kernelPass && m_deps.bridge->flowLoggingEnabled();
    if (wanted == m_eventsOpen) return;
    if (!wanted) {
        m_eventsOpen = false;
        if (m_eventsWatch) {
            boost::system::error_code ignored;
            m_eventsWatch->close(ignored);
            m_eventsWatch.reset();
        }
        m_deps.events->Close();
        return;
    }
    const std::optional<platform::InterceptionSettings> settings = m_deps.applied();
    if (!settings) return;
    if (auto error = m_deps.events->Open(settings->passConnMark)) {
        if (!m_eventsFailed)
            VEYRA_TRACE(logging::eLogError,
                        "connection events cannot be read, flows the kernel passes are not logged: %s",
                        error.message().c_str());
        m_eventsFailed = true;
        return;
    }
    // The stream descriptor closes what it is given, so it gets a duplicate and the descriptor of
    // events stays with events.
    const int fd = ::dup(m_deps.events->Descriptor());
    if (fd < 0) {
        m_deps.events->Close();
        return;
    }
    m_eventsWatch = std::make_unique<asio::posix::stream_descriptor>(*m_deps.queue, fd);
    m_eventsOpen = true;
    ReadConnectionEvents();
}

void KernelPassUpkeep::ReadConnectionEvents() {
    // One wait reports readiness once, so the handler starts the next wait itself; an error or a
    // closed watch ends the chain.
    m_eventsWatch->async_wait(
        asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& waited) {
            if (waited || !m_eventsOpen) return;
            std::size_t lost = 0;
            for (const auto& connection : m_deps.events->Read(64, lost)) {
                // When the delivery thread falls behind, further connections are counted as lost
                // rather than queued without bound.
                if (m_recordsWaiting.load() >= kMaxRecordsWaiting) {
                    ++lost;
                    continue;
                }
                ++m_recordsWaiting;
                asio::post(*m_deps.delivery, [this, connection] {
                    --m_recordsWaiting;
                    RecordPassedConnection(connection);
                });
            }
            if (lost != 0)
                VEYRA_TRACE(logging::eLogWarning, "connection events lost: flows the kernel passed are not logged");
            ReadConnectionEvents();
        });
}

void KernelPassUpkeep::RecordPassedConnection(const platform::NewConnection& connection) {
    // Asked again here, because logging may have been switched off while the record waited.
    if (!m_deps.bridge->flowLoggingEnabled()) return;
    const int64_t flowId = m_deps.nextFlowId();
    const auto owner = FindSocketIdentity(*m_deliveryDiag, connection.protocol, connection.source,
                                          connection.sourcePort, connection.destination, connection.destinationPort);
    // Without an owner, inode and uid are both passed as 0, which is also root's uid; the flow log
    // below gets an empty owner instead.
    const int32_t pid =
        m_deps.core->GetPid(connection.protocol, connection.source, connection.sourcePort, connection.destination,
                            connection.destinationPort, owner ? owner->inode : 0, owner ? owner->uid : 0);
    // The core learns the flow's process as for a flow the proxy takes (the log names its program).
    m_deps.bridge->sendFlowInfo(pid, boost::asio::ip::address_v4::any(), 0);
    m_deps.logNewFlow(flowId, connection.protocol == 6 ? "tcp" : "udp", connection.destination,
                      connection.destinationPort, pid, owner ? std::optional<uint32_t>(owner->uid) : std::nullopt);
    // The routing decision as a flow the proxy took is asked for it, so that its line is the same.
    if (connection.protocol == 6)
        (void)m_deps.bridge->evalEndpoint({connection.destination, connection.destinationPort}, flowId, pid);
    else
        (void)m_deps.bridge->evalUdpEndpoint(nullptr, 0, {connection.destination, connection.destinationPort}, flowId,
                                             pid, {connection.source, connection.sourcePort});
}

}  // namespace veyra::provider
