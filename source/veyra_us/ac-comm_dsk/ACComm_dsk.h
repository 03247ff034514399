#pragma once
// The authentication-connector comm of the service. Each logon request runs the launcher tool as the
// console user, with the connector's host and the logon option, after the configured delay; the
// request can repeat every "authConnectorTTL" seconds for as long as the service runs.

#include <sys/types.h>

#include <atomic>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

class ACComm_dsk final : public IACComm_dsk,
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
        // The coordinator's scheduler (empty when there is none).
        std::function<std::shared_ptr<util::Scheduler>()> scheduler;
    };

    // Options left empty take the real ones (console session, fork and exec, the coordinator's
    // scheduler).
    static std::shared_ptr<ACComm_dsk> Create(const std::string& acHost, std::shared_ptr<ConfigAccess> config);
    static std::shared_ptr<ACComm_dsk> Create(const std::string& acHost, std::shared_ptr<ConfigAccess> config,
                                              Options options);
    ~ACComm_dsk() override;

    void Start() override;
    bool IsStarted() const override { return m_started; }
    void RequestLogon() override;
    void ClearRequests() override {}
    void StartScheduledRequests();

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
};

}  // namespace veyra
