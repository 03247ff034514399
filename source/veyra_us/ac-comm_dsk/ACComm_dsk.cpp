/*
 * Queues logon requests and turns each one into a run of the launcher tool under the console
 * user's account. RequestLogon adds an item and sets up the repetition, whose scheduled callable
 * adds further items; ProcessItem takes them, looks up the user, waits the configured delay and
 * hands an ACLaunch to the launch option, by default RunAsUser. Items queued before Start stay in
 * the queue until Start triggers them. The stop flag, set by the destructor, is checked before an
 * item is handled and again after its delay.
 */
#include "veyra_us/ac-comm_dsk/ACComm_dsk.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include "fd/ChildDescriptors.h"
#include "logging/TraceLog.h"
#include "util/consoleuser_us/ConsoleUserInfo.h"
#include "util/httpclient_us/UserAgent.h"
#include "veyra_us/orchestrator/ConfigAccess.h"

namespace veyra {

using logging::eLogError;
using logging::eLogInfo;
using logging::eLogWarning;

namespace {

// Falls back unless the whole text is a number that fits T. As uint16_t, "30" gives 30, while
// "30s", " 30", "-1" and "70000" give the fallback.
template <typename T>
T NumberSetting(const std::shared_ptr<ConfigAccess>& config, const char* key, T fallback) {
    if (!config) return fallback;
    const std::string text = config->GetConfigValue(key, std::string());
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return fallback;
    return value;
}

}  // namespace

std::shared_ptr<ACComm_dsk> ACComm_dsk::Create(const std::string& acHost, std::shared_ptr<ConfigAccess> config) {
    return Create(acHost, std::move(config), Options{});
}

// Fills in only the options that ProcessItem calls without checking. The scheduler, outbound
// address and courier options may stay empty, since they are tested where they are used.
std::shared_ptr<ACComm_dsk> ACComm_dsk::Create(const std::string& acHost, std::shared_ptr<ConfigAccess> config,
                                               Options options) {
    if (!options.consoleUser)
        options.consoleUser = [](std::string& name) { return util::GetCurrentConsoleUserName(name); };
    if (!options.launch) options.launch = &ACComm_dsk::RunAsUser;
    if (!options.sleep) options.sleep = [](std::chrono::seconds delay) { std::this_thread::sleep_for(delay); };
    // The constructor is private, so make_shared cannot reach it. Shared ownership is required
    // because weak_from_this and shared_from_this are used later.
    return std::shared_ptr<ACComm_dsk>(new ACComm_dsk(acHost, std::move(config), std::move(options)));
}

ACComm_dsk::ACComm_dsk(std::string acHost, std::shared_ptr<ConfigAccess> config, Options options)
    : util::WorkQueue<ACCommType>("ACComm", std::chrono::seconds(1)),
      m_acHost(std::move(acHost)),
      m_config(std::move(config)),
      m_options(std::move(options)),
      m_userAgent(util::GetUserAgentString()) {}

// The queue is stopped here, while the members and the ProcessItem override still exist; in the
// base class destructor both would already be gone. The flag goes first so that an item in its
// delay does not go on to launch.
ACComm_dsk::~ACComm_dsk() {
    m_stopProcessing = true;
    util::WorkQueue<ACCommType>::Stop();
    if (m_pHttpCourier) m_pHttpCourier->Cancel();
    std::lock_guard lock(m_scheduleMutex);
    m_pScheduledRequest.reset();
}

void ACComm_dsk::Start() {
    m_started = true;
    AutoMonitor::Start();
    // Requests may be queued before Start; without this trigger they would wait for the next one.
    if (GetQueueSize() != 0) Trigger();
}

void ACComm_dsk::RequestLogon() {
    Enqueue(eACLogon);
    StartScheduledRequests();
}

void ACComm_dsk::StartScheduledRequests() {
    const auto scheduler = m_options.scheduler ? m_options.scheduler() : nullptr;
    if (!scheduler) return;
    std::lock_guard lock(m_scheduleMutex);
    // The scheduler holds scheduled callables weakly: dropping ours ends the earlier repetition.
    m_pScheduledRequest.reset();
    const uint32_t ttl = NumberSetting<uint32_t>(m_config, "authConnectorTTL", 0);
    if (ttl == 0) return;
    // The object owns the callable, so a strong capture would form a cycle and keep both alive
    // forever. After the object is gone, lock() fails and a late run does nothing.
    std::weak_ptr<ACComm_dsk> weak = weak_from_this();
    m_pScheduledRequest = std::make_shared<std::function<void()>>([weak] {
        if (const auto self = weak.lock()) {
            VEYRA_TRACE(eLogInfo, "Scheduled: adding ACLogon item to work queue");
            self->Enqueue(eACLogon);
        }
    });
    // The reset above comes before the check for 0, so a TTL that has changed to 0 ends an
    // existing repetition.
    scheduler->ScheduleTask(std::chrono::seconds(ttl), m_pScheduledRequest, true);
}

// Returns false only when processing has been stopped; failed lookups, refused hosts and failed
// launches are traced and return true, so the item is not tried again here.
bool ACComm_dsk::ProcessItem(const ACCommType& item) {
    if (m_stopProcessing) {
        VEYRA_TRACE(eLogInfo, "m_stopProcessing is true, no more ACComm notifications will happen");
        return false;
    }
    std::string user;
    if (const boost::system::error_code ec = m_options.consoleUser(user)) {
        VEYRA_TRACE(eLogError, "Could not impersonate console user %s:%d", ec.category().name(), ec.value());
        return true;
    }
    if (item == 1) return true;
    if (item != eACLogon) {
        VEYRA_TRACE(eLogWarning, "Recieved unknown type");
        return true;
    }
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    // An entry that does not fit the buffer makes getpwnam_r return an error, handled like an
    // unknown user. Uid 0 is refused, so the tool is not launched as root.
    if (::getpwnam_r(user.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || !found || found->pw_uid == 0) {
        VEYRA_TRACE(eLogError, "Failed to get uid for user. Unable to send ACLogon.");
        return true;
    }
    // A host that reads as an option would change what the launcher tool is asked to do.
    if (m_acHost.empty() || m_acHost.front() == '-') {
        VEYRA_TRACE(eLogError, "Refusing authentication connector host that is empty or starts with '-'");
        return true;
    }
    m_options.sleep(std::chrono::seconds(NumberSetting<uint16_t>(m_config, "aclogonDelay", 1)));
    // The delay can last up to 65535 seconds, so a stop may have come in the meantime.
    if (m_stopProcessing) return false;
    ACLaunch launch;
    launch.uid = found->pw_uid;
    launch.gid = found->pw_gid;
    launch.user = user;
    launch.arguments = {m_options.launcherPath, "-l", "1", "--achost", m_acHost};
    const int status = m_options.launch(launch);
    if (status != 0) VEYRA_TRACE(eLogWarning, "command failed:%d", status);
    return true;
}

int ACComm_dsk::RunAsUser(const ACLaunch& launch) {
    if (launch.arguments.empty()) return -1;
    // The vectors point into the strings of the launch and the locals below, and are built before
    // the fork so that the child need not allocate them. execve needs the closing null pointer.
    std::vector<char*> argv;
    for (const auto& argument : launch.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const std::string home = "HOME=/";
    const std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    const std::string userVar = "USER=" + launch.user;
    char* envp[] = {const_cast<char*>(home.c_str()), const_cast<char*>(path.c_str()),
                    const_cast<char*>(userVar.c_str()), nullptr};
    const bool asRoot = ::geteuid() == 0;
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (asRoot) {
            // The groups must be set while the process is still root: after setuid it would lack
            // the right to change them. If a step fails the child exits with 126 rather than run
            // the tool with leftover rights.
            if (::setgid(launch.gid) != 0 || ::initgroups(launch.user.c_str(), launch.gid) != 0 ||
                ::setuid(launch.uid) != 0)
                ::_exit(126);
        } else if (::getuid() != launch.uid) {
            ::_exit(126);  // only root may run it for another user
        }
        // The user's program gets none of the agent's descriptors (other accounts' flows among them).
        platform::CloseOtherDescriptorsOnExec();
        ::execve(argv[0], argv.data(), envp);
        ::_exit(127);
    }
    int status = 0;
    // A signal may interrupt the wait, which is then resumed so that the child is still reaped.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // Exit codes pass through, including 126 and 127 from the child branch; a child ended by a
    // signal gives -1.
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

}  // namespace veyra
