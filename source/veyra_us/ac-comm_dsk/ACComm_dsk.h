#pragma once
// The authentication-connector comm of the service. Each logon request runs the launcher tool as the
// console user, with the connector's host and the logon option, after the configured delay; the
// request can repeat every "authConnectorTTL" seconds for as long as the service runs. In the
// launcher tool the same class sends the logon or logoff notice itself (an XML document POSTed
// over plain HTTP to the connector).

#include <sys/types.h>

#include <atomic>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "util/http-courier_us_apl/HttpCourier.h"
#include "util/ip_us/IpAddr.h"
#include "util/threading_us/Scheduler.h"
#include "util/threading_us/WorkQueue.h"
#include "veyra_us/ac-comm_dsk/IACComm_dsk.h"

namespace veyra {

class ConfigAccess;

enum ACCommType : int32_t {
    eACLogon = 0,
};

// One launch of the launcher tool: who runs it and with which argument vector (argv[0] is the path).
struct ACLaunch {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string user;
    std::vector<std::string> arguments;
};

class ACComm_dsk final : public util::HttpCourierProgressDelegate,
                         public IACComm_dsk,
                         public util::WorkQueue<ACCommType>,
                         public std::enable_shared_from_this<ACComm_dsk> {
public:
    struct Options {
        // The launcher tool's executable.
        std::string launcherPath = "/usr/sbin/veyrad";
        // The console user's name; an error when there is none.
        std::function<boost::system::error_code(std::string&)> consoleUser;
        // Runs the launch and waits for it; the exit status (0 success), or -1 when it could not start.
        std::function<int(const ACLaunch&)> launch;
        // Waits the logon delay on the work-queue thread.
        std::function<void(std::chrono::seconds)> sleep;
        // The scheduler that repeats the logon request (the service passes the coordinator's); when
        // empty, or when it answers none, the request is not repeated.
        std::function<std::shared_ptr<util::Scheduler>()> scheduler;
        // The machine's outbound address towards the service (the notices carry it); when empty,
        // the local address used towards the lookup host ("tolkhost" of the configuration, the
        // built-in host without one).
        std::function<util::IP::IpAddr_t(boost::system::error_code&)> outboundAddress;
        // Makes the notices' courier; util::HttpCourier::Create when empty.
        std::function<std::shared_ptr<util::HttpCourier>(const std::string& userAgent)> createCourier;
    };

    // Options left empty take the real ones (console session, fork and exec), except the scheduler
    // (none).
    static std::shared_ptr<ACComm_dsk> Create(const std::string& acHost, std::shared_ptr<ConfigAccess> config);
    static std::shared_ptr<ACComm_dsk> Create(const std::string& acHost, std::shared_ptr<ConfigAccess> config,
                                              Options options);
    ~ACComm_dsk() override;

    void Start() override;
    bool IsStarted() const override { return m_started; }
    void RequestLogon() override;
    void ClearRequests() override {}
    void StartScheduledRequests();

    // The launcher's notices to the connector: the outcome of the HTTP request is only traced; the
    // result is success, ApplicationError 20 (no courier), 28 (no outbound address) or 19 (a
    // connector host that is no host name or address, with an optional port).
    [[nodiscard]] boost::system::error_code DoLogonNotification();
    [[nodiscard]] boost::system::error_code DoLogoffNotification();
    [[nodiscard]] boost::system::error_code DoAuthConnectorNotification(bool logon);
    // The host the outbound address is measured towards for a lookup host ("host[:port]"): the
    // host without its port; the built-in lookup host for an empty one.
    static std::string OutboundHostOf(std::string lookupHost);
    // The notice's XML body for the address text.
    static std::string BuildNotificationBody(bool logon, const std::string& address);

    void HandleProgressChange(uint32_t totalExpected, uint32_t totalWritten) override;
    void HandleErrorOrCompletion(int64_t error, uint16_t httpStatus, const std::string errorText) override;

    // Runs the launch as the user: fork, then setgid, initgroups and setuid to the user (when running
    // as root), then exec of the argument vector with an empty environment but PATH; waits for it.
    static int RunAsUser(const ACLaunch& launch);

protected:
    bool ProcessItem(const ACCommType& item) override;

private:
    ACComm_dsk(std::string acHost, std::shared_ptr<ConfigAccess> config, Options options);

    std::atomic<bool> m_stopProcessing{false};
    std::string m_acHost;
    std::shared_ptr<ConfigAccess> m_config;
    Options m_options;
    std::atomic<bool> m_started{false};
    std::mutex m_scheduleMutex;
    std::shared_ptr<std::function<void()>> m_pScheduledRequest;

    std::shared_ptr<util::HttpCourier> m_pHttpCourier;
    std::string m_userAgent;
    std::shared_mutex m_completionMutex;
    std::condition_variable_any m_completionCondition;
    bool m_completed = false;  // guarded by m_completionMutex
};

}  // namespace veyra
