#pragma once
// The identity cache: local endpoint -> process record (pid, executable path, owner), the user map,
// the console user, and a monitor that every 5 seconds drops the records of ended processes and
// tells its listeners their pids.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>

#include "util/clock_us/Ticker.h"
#include "util/consoleuser_us/ConsoleUserInfo.h"
#include "util/processinfo_us/ProcessInfo.h"
#include "util/threading_us/AutoMonitor.h"
#include "util/threading_us/Signaler.h"
#include "util/userinfo_us/UserInfo.h"
#include "veyra_us/identity-cache_dsk/IdentityCache_dsk.h"

namespace veyra {

class ConfigAccess;

struct IdentityCacheOptions {
    // "multipleConcurrentUsers" and "x-assignedUser"; defaults when empty.
    std::shared_ptr<ConfigAccess> config;
    // The console-user signaler; console tracking stays off without one (and in multi-user mode).
    std::shared_ptr<util::ValueSignaler<util::ConsoleUserInfoHandler_dsk>> consoleUserSignaler;
    // The clock of the cleanup period; the steady clock when empty.
    std::shared_ptr<util::Ticker> ticker;
    // The users logged in on terminals; GetUsersCurrentlyLoggedIn when empty.
    std::function<void(std::set<std::string>&)> usersLoggedIn;
};

class IdentityCacheImpl_dsk final : public IdentityCache_dsk,
                                    public util::AutoMonitor,
                                    public util::Signaler<ProcessIdCleanupHandler_dsk>,
                                    public std::enable_shared_from_this<IdentityCacheImpl_dsk> {
public:
    static constexpr std::chrono::seconds kCleanupPeriod{5};

    // Creates the cache, subscribes it to the console user (single-user mode) and starts the monitor.
    static std::shared_ptr<IdentityCacheImpl_dsk> Create(IdentityCacheOptions options);
    ~IdentityCacheImpl_dsk() override;

    using IdentityCache_dsk::AddProcInfo;
    using IdentityCache_dsk::GetProcInfo;
    using IdentityCache_dsk::RemoveProcInfo;
    [[nodiscard]] boost::system::error_code AddProcInfo(uint8_t protocol, const util::IP::IpAddr_t& address,
                                                        uint16_t port, uint32_t pid) override;
    [[nodiscard]] boost::system::error_code AddSocketOwner(uint8_t protocol, const util::IP::IpAddr_t& address,
                                                           uint16_t port, uint32_t pid, uint32_t uid,
                                                           bool untilRemoved) override;
    [[nodiscard]] boost::system::error_code RemoveProcInfo(uint8_t protocol, const util::IP::IpAddr_t& address,
                                                           uint16_t port) override;
    [[nodiscard]] boost::system::error_code GetProcInfo(uint8_t protocol, const util::IP::IpAddr_t& address,
                                                        uint16_t port,
                                                        std::shared_ptr<util::ProcessInfoBase_dsk>& info) override;
    [[nodiscard]] boost::system::error_code WaitForProcInfo(uint8_t protocol, const util::IP::IpAddr_t& address,
                                                            uint16_t port,
                                                            std::shared_ptr<util::ProcessInfoBase_dsk>& info,
                                                            uint32_t timeoutMs);
    [[nodiscard]] boost::system::error_code WaitForProcInfo(const util::IP::IpAddr_t& address, uint16_t port,
                                                            std::shared_ptr<util::ProcessInfoBase_dsk>& info,
                                                            uint32_t timeoutMs) {
        return WaitForProcInfo(kTcp, address, port, info, timeoutMs);
    }
    // The pid of the process that owns the packet's source endpoint; 0 when none.
    uint32_t GetProcInfoForPacket(const util::AutoBuffer& packet);
    void GetProcPath(uint32_t pid, std::string& path) override;
    std::shared_ptr<util::UserInfo> GetUserInfo(uint8_t protocol, const util::IP::IpAddr_t& address, uint16_t port,
                                                boost::system::error_code& error);
    std::shared_ptr<util::UserInfo> GetUserInfo(const util::IP::IpAddr_t& address, uint16_t port,
                                                boost::system::error_code& error) {
        return GetUserInfo(kTcp, address, port, error);
    }
    // The endpoints held, for the bound checks of tests.
    std::size_t EndpointCount();
    [[nodiscard]] boost::system::error_code GetUserInfoForUser(const std::string& user,
                                                               std::shared_ptr<util::UserInfo>& info);
    std::shared_ptr<util::UserInfo> AddUserForDomain(const std::string& user, const std::string& domain,
                                                     const std::string& accountName);
    void AddUserForDomain(const std::string& user, const std::string& domain) override;
    std::shared_ptr<util::UserInfo> GetDefaultUserInfo(boost::system::error_code& error);
    std::string GetDefaultUserName() override;
    void RemoveUserInfo(const std::string& user);
    void RemoveUserSessionTokens();
    void SetCurrentConsoleUser(const util::ConsoleUserInfo& user);
    util::ConsoleUserInfo GetCurrentConsoleUser() const;
    bool IsConsoleTracking() const { return m_consoleSubscription != nullptr; }
    void ConnectProcessIdCleanup(const std::shared_ptr<ProcessIdCleanupHandler_dsk>& handler) override;

    // The cleanup when a whole period has passed on the cache's clock since the last one; the
    // monitor calls it on every run. Returns whether it ran.
    bool CleanupIfDue();

protected:
    bool RunMonitor(bool timed) override;

private:
    class ConsoleHandler;
    struct Endpoint {
        uint8_t protocol = kTcp;
        util::IP::IpAddr_t address;
        uint16_t port = 0;
    };
    struct EndpointLess {
        bool operator()(const Endpoint& a, const Endpoint& b) const;
    };

    explicit IdentityCacheImpl_dsk(IdentityCacheOptions options);
    // The current record of a running pid, made when missing (null when the process is gone).
    std::shared_ptr<util::ProcessInfoBase_dsk> ProcessRecord(uint32_t pid, uint16_t port,
                                                             boost::system::error_code& error);
    // kept: the record goes only with RemoveProcInfo, not with its process.
    void EnterEndpoint(const Endpoint& key, const std::shared_ptr<util::ProcessInfoBase_dsk>& record, bool socketOwned);
    boost::system::error_code FindEndpoint(const Endpoint& key, std::shared_ptr<util::ProcessInfoBase_dsk>& info);
    void Cleanup();

    IdentityCacheOptions m_options;
    std::mutex m_ipPortLock;  // always taken exclusively
    std::condition_variable m_ipPortChanged;
    std::map<Endpoint, std::shared_ptr<util::ProcessInfoBase_dsk>, EndpointLess> m_ipPortMap;
    std::set<Endpoint, EndpointLess> m_kept;  // entries that the cleanup of ended processes keeps
    util::ProcessInfoMap m_pidMap;
    std::shared_ptr<util::ProcessInfoBase_dsk> m_defaultProcess;
    util::UserInfoMap m_userInfoMap;
    bool m_multipleUsers = false;
    std::shared_ptr<ConsoleHandler> m_consoleSubscription;
    boost::signals2::scoped_connection m_consoleConnection;
    mutable std::mutex m_consoleLock;
    util::ConsoleUserInfo m_consoleUser;
    std::mutex m_cleanupLock;
    int64_t m_lastCleanup = 0;
};

}  // namespace veyra
