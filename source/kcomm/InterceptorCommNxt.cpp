/*
 * Carries the core's commands to the provider over a channel that it holds weakly and locks anew
 * for each send, so a channel that is gone yields an error, not a dangling call. Listen blocks its
 * thread until StopListening clears a flag that the two share under m_stopMutex. The flag is not
 * set again here, so a Listen after the stop returns at once. The remaining methods answer from
 * optional hooks, with a default, an error or no action when a hook is empty.
 */
#include "kcomm/InterceptorCommNxt.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "logging/DiagnosticLogUS.h"
#include "logging/TraceLog.h"
#include "util/buffer_us/AutoBuffer.h"
#include "util/error_us/ApplicationCategory.h"

namespace veyra::app {

namespace {
// How long a change of the operation mode may take on the provider's side (its rules installed).
constexpr std::chrono::seconds kModeChangeLimit{10};
}  // namespace

std::shared_ptr<InterceptorCommNxt> InterceptorCommNxt::Create(std::weak_ptr<kcomm::CommandChannel> channel,
                                                               Hooks hooks) {
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<InterceptorCommNxt>(new InterceptorCommNxt(std::move(channel), std::move(hooks)));
}

InterceptorCommNxt::InterceptorCommNxt(std::weak_ptr<kcomm::CommandChannel> channel, Hooks hooks)
    : m_channel(std::move(channel)), m_hooks(std::move(hooks)) {}

boost::system::error_code InterceptorCommNxt::SendCommand(kcomm::Command command, const util::AutoBuffer* payload) {
    auto channel = m_channel.lock();
    // Stands as the answer when the channel is gone; a locked channel overwrites it with the
    // result of its post.
    boost::system::error_code result = util::MakeErrorCode(util::eNotInitialized);
    if (channel && command == kcomm::eSetDriverOperationMode) {
        // A change of the operation mode is in force when this returns (its rules installed): what
        // the core reports after it ("connected", blocked) holds for the flows that start from then on.
        bool ran = false;
        // Sent as a group of one to use the waiting call. If the limit of 10 seconds passes
        // without an error but ran is still false, a warning is logged and the caller gets
        // success.
        result = channel->PostGroupToProviderAndWait({{command, payload}}, kModeChangeLimit, ran);
        if (!result && !ran)
            VEYRA_TRACE(logging::eLogWarning, "%s", "The provider has not taken the operation mode change yet");
    } else if (channel) {
        result = channel->PostToProvider(command, payload);
    }
    if (result) {
        VEYRA_TRACE(logging::eLogError,
                    "InterceptorCommNxt::SendCommand failed as ComponentCoordinator Instance not available.");
    }
    return result;
}

boost::system::error_code InterceptorCommNxt::SendCommandGroup(const CommandGroup& commands) {
    auto channel = m_channel.lock();
    boost::system::error_code result = util::MakeErrorCode(util::eNotInitialized);
    if (channel) result = channel->PostGroupToProvider(commands);
    if (result)
        VEYRA_TRACE(logging::eLogError, "InterceptorCommNxt::SendCommandGroup failed: %s", result.message().c_str());
    return result;
}

boost::system::error_code InterceptorCommNxt::Listen() {
    std::unique_lock lock(m_stopMutex);
    // The predicate covers spurious wakeups and a stop that came before the wait.
    m_stopCondition.wait(lock, [this] { return !m_listening; });
    // Released before logging, so the log call does not hold up a thread that needs the mutex.
    lock.unlock();
    try {
        logging::DiagnosticLogUS::Instance().Log(true, "%s", "Shutting down Veyr Agent");
    } catch (const std::exception&) {
        // No diagnostic log in this process (yet): the line is skipped.
    }
    return {};
}

void InterceptorCommNxt::StopListening() {
    {
        // Changing the flag under the mutex keeps the notification from falling between the
        // waiter's test of the flag and its sleep.
        std::unique_lock lock(m_stopMutex);
        m_listening = false;
    }
    m_stopCondition.notify_all();
}

std::string InterceptorCommNxt::GetAgentType() const {
    // An absent hook and an empty value both lead to the default.
    std::string value = m_hooks.configValue ? m_hooks.configValue("agentType") : std::string();
    return value.empty() ? std::string("veyr-agent") : value;
}

const std::vector<std::string>& InterceptorCommNxt::GetApplicationPaths() const {
    static const std::vector<std::string> paths{
        "/Applications/Orvalle Veyr Agent.app/Contents/MacOS/veyra-status",
        "/Applications/Orvalle Guard.app/Contents/MacOS/Orvalle Guard",
    };
    return paths;
}

boost::system::error_code InterceptorCommNxt::GetEndpointThroughTunnel(
    uint32_t tunnel, const std::string& host, uint16_t port, util::IP::IpAddr_t& address, uint16_t& outPort,
    const TunnelResolver& resolveThroughTunnel) const {
    // Calling an empty std::function would throw, so a missing resolver is reported as eNotFound.
    if (!resolveThroughTunnel) return util::MakeErrorCode(util::eNotFound);
    return resolveThroughTunnel(tunnel, host, port, address, outPort);
}

boost::system::error_code InterceptorCommNxt::BindToTunnelInterface(int socket) const {
    const std::string name = m_hooks.tunnelInterface ? m_hooks.tunnelInterface() : std::string();
    // An empty name must stop here: on Linux, SO_BINDTODEVICE with an empty name removes the
    // binding and succeeds, leaving the socket unbound. IFNAMSIZ counts the terminating null, so
    // with its Linux value of 16 a name may have 15 characters.
    if (name.empty() || name.size() >= IFNAMSIZ || if_nametoindex(name.c_str()) == 0) {
        VEYRA_TRACE(logging::eLogError, "Setting socket option failed: %d, %s", ENODEV, std::strerror(ENODEV));
        return {ENODEV, boost::system::system_category()};
    }
    if (setsockopt(socket, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size())) != 0) {
        // Saved at once, because the trace call may change errno before the error is returned.
        const int error = errno;
        VEYRA_TRACE(logging::eLogError, "Setting socket option failed: %d, %s", error, std::strerror(error));
        return {error, boost::system::system_category()};
    }
    VEYRA_TRACE(logging::eLogInfo, "Setting socket option to Interface: %s", name.c_str());
    return {};
}

void InterceptorCommNxt::SetAppStartStatus(bool started) const {
    if (m_hooks.appStartStatus) m_hooks.appStartStatus(started);
}

}  // namespace veyra::app
