/*
 * Remembers which process and user own a local endpoint, and answers who the current user is.
 * AddSocketOwner and AddProcInfo enter owners into m_ipPortMap through EnterEndpoint, and the
 * lookups, one of which can wait, read them back; m_ipPortLock guards that map together with
 * m_kept. Process records live in m_pidMap and users in m_userInfoMap, both reached through util
 * functions. With console tracking on, GetUserInfo and GetDefaultUserInfo start from the console
 * user instead of the endpoint or the default process. Create subscribes to console changes and
 * then starts the monitor, which periodically drops the endpoints of ended processes.
 */
#include "veyra_us/identity-cache_dsk/IdentityCacheImpl_dsk.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "logging/TraceLog.h"
#include "util/consoleuser_us/ConsoleUserInfoSignaler_dsk.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/packet_us/PacketHeaders.h"
#include "veyra_us/orchestrator/ComponentCoordinator.h"
#include "veyra_us/orchestrator/ConfigAccess.h"

namespace veyra {

using boost::system::error_code;
using logging::eLogError;
using logging::eLogInfo;
using logging::eLogNotice;
using logging::eLogWarning;

namespace {

std::string Text(const util::IP::IpAddr_t& address) { return util::IP::IpAddrToString(address); }

}  // namespace

// Forwards console-user changes to the cache while the cache lives.
class IdentityCacheImpl_dsk::ConsoleHandler final : public util::ConsoleUserInfoHandler_dsk {
public:
    // Weak, because the cache owns this handler through m_consoleSubscription: a strong pointer
    // would be a cycle that keeps both alive.
    explicit ConsoleHandler(std::weak_ptr<IdentityCacheImpl_dsk> cache) : m_cache(std::move(cache)) {}
    void Handle(const util::ConsoleUserInfo& user) override {
        if (auto cache = m_cache.lock()) cache->SetCurrentConsoleUser(user);
    }

private:
    std::weak_ptr<IdentityCacheImpl_dsk> m_cache;
};

bool IdentityCacheImpl_dsk::EndpointLess::operator()(const Endpoint& a, const Endpoint& b) const {
    if (a.protocol != b.protocol) return a.protocol < b.protocol;
    if (a.address.version != b.address.version) return a.address.version < b.address.version;
    if (a.address.version == 4) {
        const auto x = a.address.address.to_v4().to_uint();
        const auto y = b.address.address.to_v4().to_uint();
        if (x != y) return x < y;
    } else if (const int order = std::memcmp(a.address.raw.data(), b.address.raw.data(), a.address.raw.size());
               order != 0) {
        return order < 0;
    }
    return a.port < b.port;
}

// The handler needs a weak pointer to a cache already owned by a shared_ptr, which the constructor
// cannot supply, so subscribing happens here.
std::shared_ptr<IdentityCacheImpl_dsk> IdentityCacheImpl_dsk::Create(IdentityCacheOptions options) {
    std::shared_ptr<IdentityCacheImpl_dsk> cache(new IdentityCacheImpl_dsk(std::move(options)));
    if (!cache->m_multipleUsers && cache->m_options.consoleUserSignaler) {
        cache->m_consoleSubscription = std::make_shared<ConsoleHandler>(cache);
        cache->m_consoleConnection = cache->m_options.consoleUserSignaler->Connect(
            std::static_pointer_cast<util::ConsoleUserInfoHandler_dsk>(cache->m_consoleSubscription));
        // The current console user at once, as the signaler gives it to a new subscriber.
        cache->SetCurrentConsoleUser(cache->m_options.consoleUserSignaler->GetValue());
    }
    cache->Start();
    return cache;
}

IdentityCacheImpl_dsk::IdentityCacheImpl_dsk(IdentityCacheOptions options)
    : AutoMonitor("IdentityCache", kCleanupPeriod), m_options(std::move(options)) {
    if (!m_options.ticker) m_options.ticker = util::GetDefaultTicker();
    if (!m_options.usersLoggedIn)
        m_options.usersLoggedIn = [](std::set<std::string>& users) { util::GetUsersCurrentlyLoggedIn(users); };
    error_code error;
    m_defaultProcess = util::ProcessInfoBase_dsk::CreateDefault(error);
    if (error || !m_defaultProcess) {
        VEYRA_TRACE(eLogError, "Failed to add default process to map: (%d) %s", error.value(), error.message().c_str());
    }
    m_multipleUsers = m_options.config && m_options.config->GetBoolConfig("multipleConcurrentUsers", false);
    // Counts from construction, so the first cleanup comes no earlier than one full period later.
    m_lastCleanup = m_options.ticker->Now();
}

IdentityCacheImpl_dsk::~IdentityCacheImpl_dsk() {
    // The monitor calls RunMonitor of this class, so it is stopped while the members it uses still
    // exist; the base destructor would be too late.
    Stop();
    m_consoleConnection.disconnect();
}

// Gives the record of a pid, cached or newly added, and checks that a cached one still describes
// the same process. The start time is the test: a record with start time 1000 is dropped when the
// process table says 5000 for that pid.
std::shared_ptr<util::ProcessInfoBase_dsk> IdentityCacheImpl_dsk::ProcessRecord(uint32_t pid, uint16_t port,
                                                                                error_code& error) {
    auto record = util::FindProcInfo(m_pidMap, pid, error);
    uint64_t startTime = 0;
    // ReadStartTime returns zero on success. If the time cannot be read, or for pid 0, the cached
    // record is used as it is.
    if (record && pid != 0 && !platform::GetProcessTable()->ReadStartTime(pid, startTime) &&
        startTime != record->GetStartTime()) {
        record.reset();  // the pid belongs to another process now: AddProcInfo_dsk replaces the record
    }
    if (!record) {
        VEYRA_TRACE(eLogNotice, "PID %u not in cache, attempting to add", pid);
        record = util::AddProcInfo_dsk(m_pidMap, pid, port, m_userInfoMap, error);
        if (error) {
            VEYRA_TRACE(eLogError, "Failed to add process for pid: %u, port: %d", pid, static_cast<int>(port));
            return nullptr;
        }
    }
    error = {};
    return record;
}

// Enters or replaces the owner of an endpoint. The newest entry also decides the kept mark, so a
// port reused by an ordinary socket loses the mark of its predecessor.
void IdentityCacheImpl_dsk::EnterEndpoint(const Endpoint& key, const std::shared_ptr<util::ProcessInfoBase_dsk>& record,
                                          bool kept) {
    VEYRA_TRACE(eLogNotice, "Adding process: %s for pid(%u), user(%s), endpoint(%s:%u)", record->GetPath().c_str(),
                record->GetPid(), record->GetUser() ? record->GetUser()->GetName().c_str() : "",
                Text(key.address).c_str(), static_cast<unsigned>(key.port));
    {
        // Map and mark change under one lock, otherwise Cleanup could remove a kept endpoint
        // before its mark is set.
        std::lock_guard lock(m_ipPortLock);
        m_ipPortMap[key] = record;
        if (kept)
            m_kept.insert(key);
        else
            m_kept.erase(key);
    }
    // Waiters may be waiting for different endpoints, so all are woken and each looks for its own
    // key.
    m_ipPortChanged.notify_all();
}

// The owner is given as pid and uid, and the uid wins. If pid 500 runs as root but the socket
// belongs to uid 1000, the record gets the path of 500 and the user of 1000. A missing user is an
// error, a missing process is not.
error_code IdentityCacheImpl_dsk::AddSocketOwner(uint8_t protocol, const util::IP::IpAddr_t& address, uint16_t port,
                                                 uint32_t pid, uint32_t uid, bool untilRemoved) {
    if (port == 0 || !address.IsValid()) return util::MakeErrorCode(util::eInvalidParameter);
    // The user is the socket's: the process only lends its path, and only when it runs as that user.
    const auto user = util::UserInfoForUid(m_userInfoMap, uid);
    if (!user) return util::MakeErrorCode(util::eObjectNotCreated);
    error_code error;
    // An error from ProcessRecord is not passed on: process is then null and the endpoint gets a
    // record with pid 0 and an empty path.
    std::shared_ptr<util::ProcessInfoBase_dsk> process = pid != 0 ? ProcessRecord(pid, port, error) : nullptr;
    std::shared_ptr<util::ProcessInfoBase_dsk> record;
    if (process && process->GetUser() == user) {
        record = process;
    } else {
        // A record of the endpoint's own: it goes with the endpoint, not with a process.
        record = process ? std::make_shared<util::ProcessInfoBase_dsk>(pid, process->GetPath(), port, user,
                                                                       process->GetStartTime())
                         : std::make_shared<util::ProcessInfoBase_dsk>(0, std::string(), port, user, 0);
    }
    EnterEndpoint({protocol, address, port}, record, untilRemoved);
    return {};
}

// Here the user is the one of the process, so a pid without a record is an error. With port 0 or
// an invalid address the process is still cached and the call succeeds, but no endpoint is
// entered.
error_code IdentityCacheImpl_dsk::AddProcInfo(uint8_t protocol, const util::IP::IpAddr_t& address, uint16_t port,
                                              uint32_t pid) {
    error_code error;
    auto record = ProcessRecord(pid, port, error);
    if (error) return error;
    if (!record) {
        VEYRA_TRACE(eLogError, "For some reason the proc info for pid(%u), endpoint(%s:%u) was null", pid,
                    Text(address).c_str(), static_cast<unsigned>(port));
        return util::MakeErrorCode(util::eObjectNotCreated);
    }
    if (port != 0 && address.IsValid()) EnterEndpoint({protocol, address, port}, record, false);
    return {};
}

error_code IdentityCacheImpl_dsk::RemoveProcInfo(uint8_t protocol, const util::IP::IpAddr_t& address, uint16_t port) {
    std::lock_guard lock(m_ipPortLock);
    m_kept.erase({protocol, address, port});
    return m_ipPortMap.erase({protocol, address, port}) != 0 ? error_code() : util::MakeErrorCode(util::eNotFound);
}

std::size_t IdentityCacheImpl_dsk::EndpointCount() {
    std::lock_guard lock(m_ipPortLock);
    return m_ipPortMap.size();
}

// The caller must hold m_ipPortLock, as no lock is taken here. On a miss info is left unchanged.
error_code IdentityCacheImpl_dsk::FindEndpoint(const Endpoint& key, std::shared_ptr<util::ProcessInfoBase_dsk>& info) {
    const auto it = m_ipPortMap.find(key);
    if (it == m_ipPortMap.end()) {
        VEYRA_TRACE(eLogError, "Process information was not found for %s:%d", Text(key.address).c_str(),
                    static_cast<int>(key.port));
        return util::MakeErrorCode(util::eNotFound);
    }
    info = it->second;
    return {};
}

error_code IdentityCacheImpl_dsk::GetProcInfo(uint8_t protocol, const util::IP::IpAddr_t& address, uint16_t port,
                                              std::shared_ptr<util::ProcessInfoBase_dsk>& info) {
    std::lock_guard lock(m_ipPortLock);
    return FindEndpoint({protocol, address, port}, info);
}

// Waits until another thread enters the endpoint or the time is up. The deadline is fixed at the
// start, so wake-ups for other endpoints do not extend it; with a timeout of 0 the map is looked
// at once.
error_code IdentityCacheImpl_dsk::WaitForProcInfo(uint8_t protocol, const util::IP::IpAddr_t& address, uint16_t port,
                                                  std::shared_ptr<util::ProcessInfoBase_dsk>& info,
                                                  uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock lock(m_ipPortLock);
    for (;;) {
        // The lookup and the start of the wait happen under the same lock, so an entry made in
        // between cannot slip by unnoticed.
        const error_code error = FindEndpoint({protocol, address, port}, info);
        if (error != util::MakeErrorCode(util::eNotFound)) return error;
        if (std::chrono::steady_clock::now() >= deadline) return error;
        if (m_ipPortChanged.wait_until(lock, deadline) == std::cv_status::timeout) {
            return FindEndpoint({protocol, address, port}, info);
        }
    }
}

// The source of the packet is taken as the local endpoint. The result is the owner's pid, and 0
// when nobody is known or the record was made without a process.
uint32_t IdentityCacheImpl_dsk::GetProcInfoForPacket(const util::AutoBuffer& packet) {
    const auto source = util::IP::GetSourceIp(packet);
    uint16_t port = 0;
    const uint8_t protocol = util::IP::GetProtocol(packet);
    switch (protocol) {
        case 6:
            port = util::IP::GetTcpSourcePort(packet, true);
            break;
        case 17:
            port = util::IP::GetUdpSourcePort(packet, true);
            break;
        // Protocols other than TCP (6) and UDP (17) keep port 0, which the add methods never
        // enter, so the answer is 0.
        default:
            break;
    }
    std::shared_ptr<util::ProcessInfoBase_dsk> info;
    if (GetProcInfo(protocol, source, port, info) || !info) return 0;
    return info->GetPid();
}

void IdentityCacheImpl_dsk::GetProcPath(uint32_t pid, std::string& path) { util::GetProcPath(m_pidMap, pid, path); }

// With console tracking each endpoint counts as the console user's, and address and port serve
// only the trace. Otherwise the owner entered for the endpoint decides. On a miss the result is
// null and error says why.
std::shared_ptr<util::UserInfo> IdentityCacheImpl_dsk::GetUserInfo(uint8_t protocol, const util::IP::IpAddr_t& address,
                                                                   uint16_t port, error_code& error) {
    if (IsConsoleTracking()) {
        const auto console = GetCurrentConsoleUser();
        auto user = util::FindUserInfo(m_userInfoMap, console.m_userName, error);
        if (user) {
            VEYRA_TRACE(eLogInfo, "Console User %s found for %s:%u", console.m_userName.c_str(), Text(address).c_str(),
                        static_cast<unsigned>(port));
        } else {
            error = util::MakeErrorCode(util::eNotFound);
            VEYRA_TRACE(eLogInfo, "Console User non-interactive-user found for %s:%u", Text(address).c_str(),
                        static_cast<unsigned>(port));
        }
        return user;
    }
    std::shared_ptr<util::ProcessInfoBase_dsk> info;
    error = GetProcInfo(protocol, address, port, info);
    if (!error && info) {
        VEYRA_TRACE(eLogInfo, "User %s found for %s:%u, pid:%u",
                    info->GetUser() ? info->GetUser()->GetName().c_str() : "", Text(address).c_str(),
                    static_cast<unsigned>(port), info->GetPid());
        return info->GetUser();
    }
    VEYRA_TRACE(eLogWarning, "Couldn't find process info for %s:%u", Text(address).c_str(),
                static_cast<unsigned>(port));
    return nullptr;
}

error_code IdentityCacheImpl_dsk::GetUserInfoForUser(const std::string& user, std::shared_ptr<util::UserInfo>& info) {
    error_code error;
    info = util::FindUserInfo(m_userInfoMap, user, error);
    if (error) VEYRA_TRACE(eLogError, "Error trying to retrieve user info: %s", error.message().c_str());
    return error;
}

// Adds a user, or replaces the record when the known user has another domain. Moving from domain A
// to B removes the A record, adds one for B and carries the session token across; with the same
// domain nothing is removed.
std::shared_ptr<util::UserInfo> IdentityCacheImpl_dsk::AddUserForDomain(const std::string& user,
                                                                        const std::string& domain,
                                                                        const std::string& accountName) {
    VEYRA_TRACE(eLogInfo, "AddingUserWithoutSession user: %s, domain: %s", user.c_str(), domain.c_str());
    std::shared_ptr<util::UserInfo> existing;
    std::string sessionToken;
    if (!GetUserInfoForUser(user, existing) && existing && existing->GetDomain() != domain) {
        VEYRA_TRACE(eLogNotice, "Changing user %s's domain from %s to %s", user.c_str(), existing->GetDomain().c_str(),
                    domain.c_str());
        // The user stays signed on: the new record keeps the session token.
        sessionToken = existing->GetSessionToken();
        util::RemoveUserInfo(m_userInfoMap, user);
    }
    error_code error;
    auto entry = util::AddUserInfo(m_userInfoMap, domain, user, accountName, true, error);
    if (error || !entry) {
        VEYRA_TRACE(eLogError, "Couldn't add user info for interactive user %s domain %s", user.c_str(),
                    domain.c_str());
        return nullptr;
    }
    if (!sessionToken.empty() && entry->GetSessionToken().empty()) entry->SetSessionToken(sessionToken);
    return entry;
}

void IdentityCacheImpl_dsk::AddUserForDomain(const std::string& user, const std::string& domain) {
    (void)AddUserForDomain(user, domain, user);
}

// Outside console tracking this is the user of the default process. With it, the order is: the
// configured x-assignedUser if set, otherwise the console user, otherwise null with eNotFound.
std::shared_ptr<util::UserInfo> IdentityCacheImpl_dsk::GetDefaultUserInfo(error_code& error) {
    if (!IsConsoleTracking()) {
        if (!m_defaultProcess) {
            error = util::MakeErrorCode(util::eNotFound);
            return nullptr;
        }
        error = {};
        return m_defaultProcess->GetUser();
    }
    const auto console = GetCurrentConsoleUser();
    std::shared_ptr<util::UserInfo> result = util::FindUserInfo(m_userInfoMap, console.m_userName, error);
    if (!result) {
        VEYRA_TRACE(eLogError, "No current console user");
        error = util::MakeErrorCode(util::eNotFound);
    }
    const std::string assigned = m_options.config ? m_options.config->GetConfigValue("x-assignedUser", "") : "";
    if (!assigned.empty()) {
        // The assigned user borrows the OS account of the console user, or an empty one if nobody
        // is found; a value "desk" becomes user "AU_desk".
        const std::string account = result ? result->GetOSUserName() : std::string();
        error_code addError;
        auto entry = util::AddUserInfo(m_userInfoMap, "", "AU_" + assigned, account, true, addError);
        if (addError || !entry) {
            VEYRA_TRACE(eLogError, "Failed to Add UserInfo for assigned user %s", assigned.c_str());
            error = addError ? addError : util::MakeErrorCode(util::eObjectNotCreated);
            return nullptr;
        }
        error = {};
        return entry;
    }
    return result;
}

std::string IdentityCacheImpl_dsk::GetDefaultUserName() {
    error_code error;
    const auto user = GetDefaultUserInfo(error);
    return user ? user->GetName() : std::string();
}

void IdentityCacheImpl_dsk::RemoveUserInfo(const std::string& user) {
    VEYRA_TRACE(eLogInfo, "Remove user %s from userinfoMap", user.c_str());
    util::RemoveUserInfo(m_userInfoMap, user);
}

void IdentityCacheImpl_dsk::RemoveUserSessionTokens() { util::RemoveUserSessionTokens(m_userInfoMap); }

util::ConsoleUserInfo IdentityCacheImpl_dsk::GetCurrentConsoleUser() const {
    std::lock_guard lock(m_consoleLock);
    return m_consoleUser;
}

// Sorts a signal by the stored and the new user: no valid stored user means a log-in, two valid
// users mean a switch, and a valid one followed by an invalid one means a log-out. The lock is
// held only to compare and store, not while the user is added or the sessions are queried.
void IdentityCacheImpl_dsk::SetCurrentConsoleUser(const util::ConsoleUserInfo& user) {
    util::ConsoleUserInfo stored;
    bool loggedIn = false;
    {
        std::unique_lock lock(m_consoleLock);
        stored = m_consoleUser;
        if (stored == user) {
            lock.unlock();
            VEYRA_TRACE(eLogInfo, "Console user %s has not changed", user.m_userName.c_str());
            return;
        }
        if (!stored.IsValid()) {
            m_consoleUser = user;
            loggedIn = true;
        } else if (user.IsValid()) {
            m_consoleUser = user;
            lock.unlock();
            VEYRA_TRACE(eLogInfo, "Current console user changed.  Was: %s, Is: %s", stored.m_userName.c_str(),
                        user.m_userName.c_str());
            return;
        }
    }
    if (loggedIn) {
        VEYRA_TRACE(eLogInfo, "Console user %s has logged in", user.m_userName.c_str());
        (void)AddUserForDomain(user.m_userName, user.m_domain, user.m_userName);
        return;
    }
    // Log-out: the user may still hold a terminal session.
    std::set<std::string> users;
    m_options.usersLoggedIn(users);
    // With a session left the console user stays stored, so the next log-out signal is checked
    // again.
    if (users.count(stored.m_userName) != 0) {
        VEYRA_TRACE(eLogInfo, "Console user %s has not fully logged out", stored.m_userName.c_str());
        return;
    }
    VEYRA_TRACE(eLogInfo, "Console user %s logged out", stored.m_userName.c_str());
    std::lock_guard lock(m_consoleLock);
    // The lock was free during the session query, so another user may have logged in by now; that
    // one must not be cleared.
    if (m_consoleUser == stored) m_consoleUser = util::ConsoleUserInfo();
}

void IdentityCacheImpl_dsk::ConnectProcessIdCleanup(const std::shared_ptr<ProcessIdCleanupHandler_dsk>& handler) {
    Connect(handler);
}

bool IdentityCacheImpl_dsk::RunMonitor(bool /*timed*/) {
    CleanupIfDue();
    return true;
}

// Check and update of m_lastCleanup share one lock, so of two callers arriving together only one
// cleans. Ticker values are compared as nanoseconds: a period of 2 s would be 2000000000.
bool IdentityCacheImpl_dsk::CleanupIfDue() {
    {
        std::lock_guard lock(m_cleanupLock);
        const int64_t now = m_options.ticker->Now();
        if (now - m_lastCleanup < std::chrono::nanoseconds(kCleanupPeriod).count()) return false;
        m_lastCleanup = now;
    }
    Cleanup();
    return true;
}

void IdentityCacheImpl_dsk::Cleanup() {
    std::set<uint32_t> ended;
    util::Cleanup_dsk(m_pidMap, ended);
    if (ended.empty()) return;
    // A pid that a new process took over keeps the entries made for the new process.
    std::map<uint32_t, std::shared_ptr<util::ProcessInfoBase_dsk>> current;
    for (const uint32_t pid : ended) {
        error_code error;
        if (auto record = util::FindProcInfo(m_pidMap, pid, error)) current.emplace(pid, std::move(record));
    }
    std::lock_guard lock(m_ipPortLock);
    std::size_t removed = 0;
    // Records are compared by identity, since a pid can be reused. If pid 700 ended and a new
    // process holds it, entries with the old record go and those with the new record stay. A kept
    // endpoint stays in either case.
    for (auto it = m_ipPortMap.begin(); it != m_ipPortMap.end();) {
        const auto& record = it->second;
        const auto now = current.find(record->GetPid());
        // An endpoint of a connection that says when it ends stays until then.
        const bool gone = m_kept.count(it->first) == 0 && ended.count(record->GetPid()) != 0 &&
                          (now == current.end() || now->second != record);
        if (gone) {
            it = m_ipPortMap.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    // Sent only when some process ended, and after the purge; the set includes pids that a new
    // process has taken over.
    Emit(ended);
    VEYRA_TRACE(eLogInfo, "%u items removed from m_ipPortMap", static_cast<unsigned>(removed));
}

}  // namespace veyra
