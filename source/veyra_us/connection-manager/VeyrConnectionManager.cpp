// Construction, start and stop, the tunnel mode and driver mode, and the small operations of the
// connection manager.

#include "veyra_us/connection-manager/VeyrConnectionManager.h"

#include <algorithm>

#include "logging/TraceLog.h"
#include "text/AsciiText.h"
#include "util/buffer_us/AutoBuffer.h"
#include "util/crypto_us/Cipher.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/userinfo_us/UserInfo.h"
#include "veyra_us/connection-manager/VeyrConnectionManagerDelegate.h"

namespace veyra {

using boost::system::error_code;
using namespace logging;

// These numbers are separate from TunnelMode: 7 is a failure text here but eTunnelConnected there.
// A value without a case, such as 15, gets the default text. SetConnStatusInPrefs writes the text
// to the preferences, so a changed wording changes what is stored.
const char* ConnStatusText(uint32_t status) {
    switch (status) {
        case 0:
            return "Not connected";
        case 1:
            return "Initializing";
        case 2:
            return "Connecting";
        case 3:
            return "Connected";
        case 4:
            return "Passive";
        case 5:
            return "No network connection";
        case 6:
            return "Disabled by administrator";
        case 7:
            return "Passive due to failure";
        case 8:
            return "Failure mode: open";
        case 9:
            return "Failure mode: closed";
        case 10:
            return "Disabled by User";
        case 11:
            return "Tunnel failed";
        case 12:
            return "Not fully loaded";
        case 13:
            return "Configuration corrupted";
        case 14:
            return "Access to Veyr denied";
        case 16:
            return "Authenticating";
        default:
            return "Unrecognized ConnectionStatus, code needs to be updated";
    }
}

namespace {

// Shared by LogOnce and ResetLogOnce in SetConnStatusInPrefs; both must use the same key, or the
// message would not be released after a successful write.
constexpr const char* kConnStatusWriteKey = "veyr-connection-manager-conn-status-write";

}  // namespace

RandomRetryTimer::RandomRetryTimer(uint8_t low, uint8_t high)
    : m_generator(std::random_device{}()), m_distribution(low, high) {}

// A draw changes the generator's state, so concurrent callers take turns. Both bounds are given as
// uint8_t, so the cast back loses nothing.
uint8_t RandomRetryTimer::Draw() {
    std::unique_lock lock(m_mutex);
    return static_cast<uint8_t>(m_distribution(m_generator));
}

// Start and SendLVIToNotifiers call shared_from_this, which needs a manager already owned by a
// shared_ptr; creating it here ensures that.
std::shared_ptr<VeyrConnectionManager> VeyrConnectionManager::Create(VeyrConnectionManagerDelegate* delegate,
                                                                     ConnectionManagerEnvironment environment) {
    return std::shared_ptr<VeyrConnectionManager>(new VeyrConnectionManager(delegate, std::move(environment)));
}

std::shared_ptr<IVeyrConnectionManager> CreateVeyrConnectionManager(VeyrConnectionManagerDelegate* delegate,
                                                                    ConnectionManagerEnvironment environment) {
    return VeyrConnectionManager::Create(delegate, std::move(environment));
}

// By the time the stopwatch is set up, `environment` has been moved from, so the ticker is taken
// from m_env. Members are initialised in declaration order, so m_env has to stay declared before
// m_disabledStopwatch.
VeyrConnectionManager::VeyrConnectionManager(VeyrConnectionManagerDelegate* delegate,
                                             ConnectionManagerEnvironment environment)
    : m_delegate(delegate),
      m_env(std::move(environment)),
      m_disabledStopwatch(m_env.ticker ? m_env.ticker : util::GetDefaultTicker()) {
    CloudEvent(3);
    LoadUdpMode();
    try {
        // Running out of memory here does not stop construction: the manager goes on with m_cipher
        // empty.
        m_cipher = std::make_shared<util::AES128Cipher>();
    } catch (const std::bad_alloc&) {
        VEYRA_TRACE(eLogCritical, "Unable to create Cipher, looks like we are out of memory");
    }
}

VeyrConnectionManager::~VeyrConnectionManager() {
    double rate = 0.0;
    // Bytes per microsecond become megabits per second, with 1048576 as the mega. Example:
    // 13107200 bytes in 2000000 microseconds are 6553600 bytes per second, 6.25 after the division
    // and 50 Mb/s after the factor 8. Either counter at zero leaves the rate at 0, which avoids a
    // division by zero.
    if (m_uploadBytes != 0 && m_uploadMicroseconds != 0)
        rate = static_cast<double>(m_uploadBytes) / static_cast<double>(m_uploadMicroseconds) * 1000000.0 / 1048576.0 *
               8.0;
    VEYRA_TRACE(eLogInfo, "VeyrConnectionManager::SendPacket UPLOAD PERFORMANCE: %4.4f Mb/s", rate);
    m_monitorStop = true;
    m_monitorWake.notify_all();
    // Destroying a std::thread that is still joinable ends the process, so both threads are joined
    // here in case Stop did not do it. After a complete Stop neither is joinable.
    if (m_monitorThread.joinable()) m_monitorThread.join();
    {
        std::lock_guard lock(m_statusMutex);
        m_statusStop = true;
    }
    m_statusWake.notify_all();
    if (m_statusThread.joinable()) m_statusThread.join();
}

// For events without data. SetDriverMode calls the delegate itself because its event carries the
// mode in a buffer.
void VeyrConnectionManager::CloudEvent(int kind) {
    if (m_delegate) m_delegate->HandleCloudEvent(kind, nullptr);
}

void VeyrConnectionManager::Diag(const std::string& line) {
    if (m_env.diagnostics) m_env.diagnostics->Log(line);
}

// Without a post function the work runs on the caller's thread before this returns, so a caller
// must not hold a lock that the work takes. SendLVIToNotifiers, for one, posts its download
// without holding m_lviMutex.
void VeyrConnectionManager::Post(std::function<void()> work) {
    if (m_env.post)
        m_env.post(std::move(work));
    else
        work();
}

bool VeyrConnectionManager::MultiUser() { return Bool("multipleConcurrentUsers", false); }

// Without a settings component the default passed in is the answer, here and in Bool, so callers
// need no check of their own.
std::string VeyrConnectionManager::Str(const std::string& key, const std::string& def) {
    return m_env.settings ? m_env.settings->GetString(key, def) : def;
}

bool VeyrConnectionManager::Bool(const std::string& key, bool def) {
    return m_env.settings ? m_env.settings->GetBool(key, def) : def;
}

error_code VeyrConnectionManager::Start() {
    // Until the first tunnel is up: passed in fail-open mode; blocked in fail-closed mode, where the
    // rules a stopped or killed run left block as well, so that nothing leaves directly meanwhile.
    SetDriverMode(Bool("failOpen", true) ? 2 : 3);
    // A joinable thread marks a manager already started. Assigning a new std::thread over it would
    // end the process.
    if (m_monitorThread.joinable()) return util::MakeErrorCode(util::eCloudMonitorAlreadyStarted);
    StartConnectionMonitor();
    if (m_env.services) m_env.services->StartQaListener();
    {
        std::lock_guard lock(m_statusMutex);
        m_statusStop = false;
    }
    // Sends the status, then waits up to a second, until told to stop. The mutex is released while
    // sending, so Stop can set the flag during a slow send; the flag is tested under the mutex, so
    // a stop just before the wait is not missed. The thread uses `this` and must be joined before
    // the manager goes.
    m_statusThread = std::thread([this] {
        std::unique_lock lock(m_statusMutex);
        while (!m_statusStop) {
            lock.unlock();
            SendStatusToNotifier();
            lock.lock();
            m_statusWake.wait_for(lock, std::chrono::seconds(1), [this] { return m_statusStop.load(); });
        }
    });
    if (!m_env.lookup) VEYRA_TRACE(eLogWarning, "No Tolk Comm available - not starting outbound address signaller.");
    // Comes last, so that the monitor and status threads exist before the first event can arrive.
    // The function kept here lets Stop end the subscription.
    if (m_env.subscribe) m_unsubscribe = m_env.subscribe(shared_from_this());
    return {};
}

void VeyrConnectionManager::StartConnectionMonitor() {
    // Cleared before the thread exists; a flag left set by an earlier StopConnectionMonitor would
    // otherwise be seen by the new thread.
    m_monitorStop = false;
    m_monitorThreadRunning = true;
    m_monitorThread = std::thread([this] { ConnectionMonitor(); });
}

error_code VeyrConnectionManager::Stop() {
    // Comes first because SetTunnelMode refuses further changes once shutdown is recorded, so late
    // events cannot bring another mode back while the rest is taken down.
    SetTunnelMode(eTunnelShutdown);
    if (m_unsubscribe) {
        m_unsubscribe();
        m_unsubscribe = nullptr;
    }
    if (m_env.services) m_env.services->StopQaListener();
    {
        std::lock_guard lock(m_statusMutex);
        m_statusStop = true;
    }
    m_statusWake.notify_all();
    // A thread cannot join itself, so a Stop called from the status thread leaves the join to
    // someone else.
    if (m_statusThread.joinable() && m_statusThread.get_id() != std::this_thread::get_id()) m_statusThread.join();
    if (m_monitorThread.joinable()) {
        // The monitor is stopped before the tunnels close, so that the two do not work against
        // each other.
        StopConnectionMonitor();
        CloseAllTunnels(true);
    } else {
        VEYRA_TRACE(eLogError, "Monitor thread has already been stopped");
    }
    SetConnStatusInPrefs(12);
    return {};
}

void VeyrConnectionManager::StopConnectionMonitor() {
    {
        // The flag changes under the mutex the monitor waits with; otherwise the notification
        // could fall between its test of the flag and its wait, and be lost.
        std::lock_guard lock(m_monitorMutex);
        m_monitorStop = true;
    }
    m_monitorWake.notify_all();
    if (m_monitorThread.joinable()) {
        // When called on the monitor thread itself, the stop is requested but not awaited: the
        // thread stays joinable and m_monitorThreadRunning stays true.
        if (m_monitorThread.get_id() == std::this_thread::get_id()) {
            VEYRA_TRACE(eLogError, "Error joining wait thread");
            return;
        }
        m_monitorThread.join();
    }
    m_monitorThreadRunning = false;
}

void VeyrConnectionManager::StartProxyInfoCollector() {
    if (!m_env.services) return;
    VEYRA_TRACE(eLogInfo, "Starting ProxyInfoCollector");
    // The flag is what makes later network changes refresh the proxy information, in
    // HandleOutboundAddress. StopProxyInfoCollector clears it and cancels nothing already
    // requested.
    m_proxyCollectorStarted = true;
    m_env.services->RefreshProxyInfo();
}

void VeyrConnectionManager::StopProxyInfoCollector() {
    if (!m_proxyCollectorStarted) return;
    VEYRA_TRACE(eLogInfo, "Stopping ProxyInfoCollector");
    m_proxyCollectorStarted = false;
}

TunnelMode VeyrConnectionManager::GetTunnelMode() {
    // Takes a different mutex from the one SetTunnelMode holds throughout, so a reader does not
    // wait for a change under way and gets the former mode until that change is complete.
    std::shared_lock lock(m_tunnelModeMutex);
    return m_tunnelMode;
}

void VeyrConnectionManager::LoadUdpMode() {
    // The same setting is read as text first and as a flag second. "Only" or "EXCLUSIVE", in any
    // case, selects eUdpExclusive; other text falls through to the flag, which is on unless the
    // settings say otherwise.
    const std::string text = Str("enableUDP");
    if (ascii::EqualsNoCase(text, "exclusive") || ascii::EqualsNoCase(text, "only")) {
        m_udpMode = eUdpExclusive;
        m_attemptUdp = true;
    } else {
        m_udpMode = Bool("enableUDP", true) ? eUdpOn : eUdpOff;
        m_attemptUdp = m_udpMode != eUdpOff;
    }
    // The status is written just for UDP switched off; in the other two modes it keeps the value
    // it had.
    if (!m_attemptUdp) {
        std::unique_lock lock(m_udpStatusMutex);
        m_udpStatus = 2;
    }
}

uint32_t VeyrConnectionManager::GetUdpStatus() {
    std::shared_lock lock(m_udpStatusMutex);
    return m_udpStatus;
}

void VeyrConnectionManager::SetConnStatusInPrefs(uint32_t status) {
    // Compares with the last status that was actually written, so repeated calls cost nothing,
    // while one that failed to be written is tried again.
    if (status == m_lastConnStatus) return;
    uint32_t written = status;
    // Status 11 is stored as what the failure means for traffic: "Failure mode: open" (8) with
    // failOpen on, "Failure mode: closed" (9) with it off. m_lastConnStatus still remembers 11,
    // the value callers pass and the test above compares.
    if (status == 11) written = Bool("failOpen", true) ? 8 : 9;
    if (!m_env.settings) {
        VEYRA_TRACE(eLogError, "Unable to set pref for %s", "x-connStatus");
        return;
    }
    if (!m_env.settings->SetConnStatusPreference(ConnStatusText(written))) {
        VEYRA_TRACE(eLogError, "SetPref failed for %s", "x-connStatus");
        // Tried again at the next status; said once until a write succeeds.
        if (m_env.diagnostics)
            m_env.diagnostics->LogOnce(kConnStatusWriteKey, std::string("The connection status \"") +
                                                                ConnStatusText(written) +
                                                                "\" could not be recorded in the preferences file");
        return;
    }
    // Arms the message again, so that a later failure is logged anew.
    if (m_env.diagnostics) m_env.diagnostics->ResetLogOnce(kConnStatusWriteKey);
    m_lastConnStatus = status;
}

// Sorts by type from 3 down to 1 and keeps the arrival order within a type: types 1, 3, 2, 3
// become 3, 3, 2, 1, with the two 3s in their former order. Lists of fewer than two messages are
// left as they are.
void VeyrConnectionManager::OrderNotifierMessages(std::vector<NotifierMessage>& messages) {
    if (messages.size() < 2) return;
    std::vector<NotifierMessage> ordered;
    for (int type : {3, 2, 1})
        for (const auto& message : messages)
            if (message.type == type) ordered.push_back(message);
    messages.swap(ordered);
}

void VeyrConnectionManager::LogConsoleUserChange(const std::shared_ptr<util::UserInfo>& user,
                                                 const std::string& assigned) {
    // Static, so shared by every manager in the process; 0 stands for no user logged yet. Example:
    // id 501 first logs "logged in", 501 again logs nothing, and 502 then logs "changed to".
    static std::atomic<uint32_t> lastLogged{0};
    if (!user || MultiUser()) return;
    const uint32_t last = lastLogged.load();
    if (user->GetId() == last) return;
    const std::string line =
        (last == 0 ? "Console user " + user->GetName() + " logged in" : "Console user changed to " + user->GetName());
    // With an assigned user the line goes to the trace instead of the diagnostics log.
    if (assigned.empty())
        Diag(line);
    else
        VEYRA_TRACE(eLogInfo, "%s", line.c_str());
    lastLogged = user->GetId();
}

void VeyrConnectionManager::DumpStatistics() {
    Diag(std::string("Tunnel mode: ") + TunnelModeName(GetTunnelMode()));
    const auto tunnels = m_tunnelPool.GetAllTunnels();
    if (tunnels.empty()) {
        Diag("There are no tunnels");
        return;
    }
    // The pool hands out weak pointers, so a tunnel that ended since the list was made is skipped.
    for (const auto& weak : tunnels)
        if (const auto tunnel = weak.lock()) tunnel->LogBandwidth();
}

void VeyrConnectionManager::StopTunnelMonitors() {
    for (const auto& weak : m_tunnelPool.GetAllTunnels())
        if (const auto tunnel = weak.lock()) tunnel->StopClientContextMonitor();
}

// The tunnel mode and the driver mode.

void VeyrConnectionManager::SetTunnelMode(TunnelMode mode, bool force, int32_t reason) {
    // Held for the whole change, so two changes cannot mix their driver modes and events. The
    // tests below run in order on the mode found here.
    std::lock_guard setLock(m_setTunnelModeMutex);
    const TunnelMode current = GetTunnelMode();
    if (current == eTunnelShutdown) {
        VEYRA_TRACE(eLogInfo, "SetTunnelMode called but shutdown is in progress");
        return;
    }
    // A denial is not replaced by a plain failure, because with failOpen on that would turn the
    // block into pass-through.
    if (mode == eTunnelFailedMode && current == eTunnelDenied) {
        VEYRA_TRACE(eLogInfo, "Changing from Tunnel denied to tunnel fail is wrong operation");
        return;
    }
    if (m_env.services) m_env.services->SetInterceptModeNotConnected();
    if (mode != eTunnelFailedMode) m_noPacketTunnelInterface = false;
    // The driver mode comes out the same either way, 2 with failOpen on and 3 with it off. The
    // difference is the recorded mode, event 16 instead of 9, and that the Tolk states are not
    // cleared.
    if (mode == ePassiveNoNetwork && m_env.services && m_env.services->IsNetworkConnected()) {
        VEYRA_TRACE(eLogInfo, "Request to set tunnel mode to %s is being overwritten to %s since a network is detected",
                    "ePassiveNoNetwork", "eTunnelFailed");
        mode = eTunnelFailedMode;
    }
    VEYRA_TRACE(eLogInfo, "Setting m_tunnelMode to %d, %s", mode, TunnelModeName(mode));
    // The user's choice holds against automatic changes such as a retry; a caller that means to
    // end it has to pass `force`.
    if (current == eDisabledByUser && !force) {
        VEYRA_TRACE(eLogWarning, "Agent is disabled by user, can't change mode to: %d, %s", mode, TunnelModeName(mode));
        return;
    }
    const bool failOpen = Bool("failOpen", true);
    switch (mode) {
        // Returns instead of breaking, so this mode is not recorded: initializing is a starting
        // point that cannot be set from here.
        case eTunnelInitializing:
            return;
        // Shutdown is recorded but sends no event and leaves the driver mode as it was.
        case eTunnelShutdown:
            break;
        case ePassiveNoNetwork:
        case ePassiveTampering:
        case ePassiveByLocation:
            // A passive state by location keeps the Tolk states; the other two clear them.
            if (mode != ePassiveByLocation && m_env.lookup) m_env.lookup->ClearTolkStates();
            VEYRA_TRACE(eLogInfo, "Setting tunnel mode to passive (%d, %s)", mode, TunnelModeName(mode));
            // Without a network nothing can be tunnelled; fail-closed still blocks, so that what
            // starts as soon as the network returns does not leave directly before the tunnel is up.
            SetDriverMode(mode == ePassiveNoNetwork && !failOpen ? 3 : 2);
            CloudEvent(mode == ePassiveNoNetwork ? 9 : mode == ePassiveTampering ? 11 : 8);
            break;
        case eDisabledByUser:
            VEYRA_TRACE(eLogInfo, "Disabling Veyr Agent");
            SetDriverMode(2);
            CloudEvent(12);
            break;
        case eDisabledByAdmin:
            VEYRA_TRACE(eLogInfo, "Disabled by Admin");
            SetDriverMode(2);
            CloudEvent(10);
            break;
        case eTunnelConnected:
            VEYRA_TRACE(eLogInfo, "Setting tunnel mode to normal");
            // Capture is switched on before the DNS cache is flushed, so that names asked for
            // again after the flush meet a driver that already captures.
            SetDriverMode(1);
            if (m_env.services) m_env.services->FlushDnsCache();
            CloudEvent(4);
            break;
        case eTunnelDenied:
            // Tampering takes precedence: an administrator's deny is looked at when there are no
            // tamper reasons. With neither, no event goes out, but the mode still changes.
            if (m_tamperReasons != 0) {
                VEYRA_TRACE(eLogInfo, "Setting tunnel mode to block due to tampering...");
                CloudEvent(17);
            } else if (reason == util::eClientAuthDeny) {
                VEYRA_TRACE(eLogInfo, "Setting tunnel mode to block because of a deny by Admin");
                CloudEvent(18);
            } else {
                VEYRA_TRACE(eLogWarning,
                            "Setting tunnel mode to block because of eTunnelDenied and not setting connectionstatus.");
            }
            // A denial blocks whatever failOpen says, unlike a retry or a failure.
            SetDriverMode(3);
            break;
        case eTunnelRetry:
            VEYRA_TRACE(eLogInfo, "Setting driver mode to %s because of RETRY", failOpen ? "passthru" : "block");
            SetDriverMode(failOpen ? 2 : 3);
            VEYRA_TRACE(eLogInfo, "Retrying tunnel connection");
            CloudEvent(15);
            break;
        case eTunnelFailedMode:
            if (failOpen) {
                VEYRA_TRACE(eLogInfo, "Setting tunnel mode to fail OPEN because of Tunnel failed");
                SetDriverMode(2);
            } else {
                VEYRA_TRACE(eLogInfo, "Setting tunnel mode to fail CLOSED because of Tunnel failed");
                SetDriverMode(3);
            }
            CloudEvent(16);
            break;
        default:
            break;
    }
    // Written last, so that whoever reads the new mode finds the driver already switched and the
    // event already sent.
    std::unique_lock lock(m_tunnelModeMutex);
    m_tunnelMode = mode;
}

// In block mode the exempt split-DNS domains are sent first, so that they are known before
// blocking begins. The buffer with the one-byte mode lives until this call returns, so the
// delegate has to use it within the call.
void VeyrConnectionManager::SetDriverMode(uint8_t mode) {
    VEYRA_TRACE(eLogInfo, "Setting driver operation mode to %d, %s", mode, DriverModeName(mode));
    util::AutoBuffer buffer(&mode, 1);
    if (mode == 3 && m_env.services) m_env.services->SendExemptSplitDnsDomains();
    if (m_delegate) m_delegate->HandleCloudEvent(14, &buffer);
}

// The pool.

std::weak_ptr<ConnectionTunnel> TunnelPool::GetSystemTunnel() const {
    // The pool keeps ownership and gives out weak pointers, so a caller holds a tunnel only while
    // it keeps the result of lock().
    std::shared_lock lock(m_mutex);
    return m_systemTunnel;
}

std::weak_ptr<ConnectionTunnel> TunnelPool::GetTunnelForUser(uint32_t userId) const {
    std::shared_lock lock(m_mutex);
    const auto found = m_tunnels.find(userId);
    // An unknown user gives an empty pointer, which callers see in the same way as an expired one.
    if (found == m_tunnels.end()) return {};
    return found->second;
}

std::vector<std::weak_ptr<ConnectionTunnel>> TunnelPool::GetAllTunnels() const {
    std::shared_lock lock(m_mutex);
    std::vector<std::weak_ptr<ConnectionTunnel>> all;
    // The system tunnel may also be stored under its user's id. It is listed first and skipped in
    // the map, so callers meet it once.
    if (m_systemTunnel) all.emplace_back(m_systemTunnel);
    for (const auto& [id, tunnel] : m_tunnels)
        if (tunnel != m_systemTunnel) all.emplace_back(tunnel);
    return all;
}

// A tunnel the pool lets go may end at once, and its end asks the pool whose flows it carried:
// every tunnel the pool lets go is released outside the lock.
void TunnelPool::AddTunnel(uint32_t userId, const std::shared_ptr<ConnectionTunnel>& tunnel, bool isSystem,
                           bool storeUnderUser) {
    std::shared_ptr<ConnectionTunnel> replacedUser;
    std::shared_ptr<ConnectionTunnel> replacedSystem;
    std::unique_lock lock(m_mutex);
    // A tunnel that is not the system's goes under its user whatever storeUnderUser says; the
    // system tunnel does so just when asked, and can then be held in both places.
    if (storeUnderUser || !isSystem) {
        auto& slot = m_tunnels[userId];
        replacedUser = std::move(slot);
        slot = tunnel;
    }
    if (isSystem) {
        replacedSystem = std::move(m_systemTunnel);
        m_systemTunnel = tunnel;
        // A copy taken as the tunnel is added, so it can be read without the tunnel. `tunnel` must
        // not be null here.
        m_systemConnectionInfo = std::make_shared<VeyrConnectionInfo>(tunnel->GetConnectionInfo());
    }
    lock.unlock();
}

// Clears the user's slot alone: a system tunnel stored under the same id stays the system tunnel.
void TunnelPool::RemoveTunnel(uint32_t userId) {
    std::shared_ptr<ConnectionTunnel> released;
    std::unique_lock lock(m_mutex);
    if (const auto found = m_tunnels.find(userId); found != m_tunnels.end()) {
        released = std::move(found->second);
        m_tunnels.erase(found);
    }
    lock.unlock();
}

// Compares addresses and clears every place that holds the tunnel. A system tunnel also stored
// under user 501 gives two entries in `released`, dropped after the unlock. The system connection
// info is kept.
void TunnelPool::RemoveTunnel(const ConnectionTunnel* tunnel) {
    std::vector<std::shared_ptr<ConnectionTunnel>> released;
    std::unique_lock lock(m_mutex);
    if (m_systemTunnel.get() == tunnel) released.push_back(std::move(m_systemTunnel));
    for (auto it = m_tunnels.begin(); it != m_tunnels.end();) {
        if (it->second.get() == tunnel) {
            released.push_back(std::move(it->second));
            it = m_tunnels.erase(it);
        } else {
            ++it;
        }
    }
    lock.unlock();
}

// Still answers after the system tunnel was removed, with the data of the last one added, until
// TakeAll resets it.
std::shared_ptr<VeyrConnectionInfo> TunnelPool::GetSystemConnectionInfo() const {
    std::shared_lock lock(m_mutex);
    return m_systemConnectionInfo;
}

void TunnelPool::Clear() {
    // The tunnels close outside the lock, as the taken list goes.
    (void)TakeAll();
}

// Swapping empties the pool in one short locked step; the list is put together afterwards without
// the lock. Example: system S and users {501: S, 502: U} give S, U, with S listed once. The caller
// becomes the owner, and tunnels nobody else holds end when it drops the list.
std::vector<std::shared_ptr<ConnectionTunnel>> TunnelPool::TakeAll() {
    std::unordered_map<uint32_t, std::shared_ptr<ConnectionTunnel>> tunnels;
    std::shared_ptr<ConnectionTunnel> system;
    {
        std::unique_lock lock(m_mutex);
        tunnels.swap(m_tunnels);
        system.swap(m_systemTunnel);
        m_systemConnectionInfo.reset();
    }
    std::vector<std::shared_ptr<ConnectionTunnel>> all;
    if (system) all.push_back(std::move(system));
    for (auto& [id, tunnel] : tunnels)
        if (tunnel && std::find(all.begin(), all.end(), tunnel) == all.end()) all.push_back(std::move(tunnel));
    return all;
}

bool TunnelPool::Empty() const {
    std::shared_lock lock(m_mutex);
    // Checks both places, since a system tunnel need not be stored under a user.
    return m_tunnels.empty() && !m_systemTunnel;
}

}  // namespace veyra
