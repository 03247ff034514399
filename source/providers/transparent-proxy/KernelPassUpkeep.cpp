#include "providers/transparent-proxy/KernelPassUpkeep.h"

#include <unistd.h>

#include <algorithm>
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

void KernelPassUpkeep::Post(std::function<void()> f) {
    std::lock_guard lock(m_lock);
    if (!m_stopped) asio::post(*m_deps.queue, std::move(f));
}

void KernelPassUpkeep::Stop() {
    std::lock_guard lock(m_lock);
    m_stopped = true;
}

void KernelPassUpkeep::CloseOnQueue() {
    if (m_checkTimer) m_checkTimer->cancel();
    m_eventsOpen = false;
    if (m_eventsWatch) {
        boost::system::error_code ignored;
        m_eventsWatch->close(ignored);
    }
    m_deps.events->Close();
}

platform::KernelPass KernelPassUpkeep::Installable(platform::KernelPass policy) const {
    return m_learnedOverflow.load() ? platform::KernelPass{} : std::move(policy);
}

void KernelPassUpkeep::Check() {
    if (!m_deps.kernelPass) return;
    std::optional<platform::InterceptionSettings> settings = m_deps.applied();
    // Without include rules nothing is diverted, and nothing needs passing.
    if (!settings || settings->rules.empty()) return;
    platform::KernelPass wanted = Installable(m_deps.kernelPass());
    if (platform::MergedKernelPass(wanted) == platform::MergedKernelPass(settings->kernelPass)) return;
    settings->kernelPass = std::move(wanted);
    if (m_deps.apply(*settings))
        VEYRA_TRACE(logging::eLogInfo,
                    "kernel pass now %zu networks passed, %zu to the proxy, %zu TCP and %zu UDP "
                    "port ranges",
                    settings->kernelPass.passed.size(), settings->kernelPass.toProxy.size(),
                    settings->kernelPass.tcpPorts.size(), settings->kernelPass.udpPorts.size());
}

void KernelPassUpkeep::Changed() {
    if (!m_deps.kernelPass || m_checkDue.exchange(true)) return;
    // Rules that arrive together (a policy is many commands) become one change.
    Post([this] {
        if (!m_checkTimer) m_checkTimer = std::make_unique<asio::steady_timer>(*m_deps.queue);
        m_checkTimer->expires_after(std::chrono::milliseconds(20));
        m_checkTimer->async_wait([this](const boost::system::error_code& waited) {
            m_checkDue = false;
            if (!waited) Check();
        });
    });
}

bool KernelPassUpkeep::Learn(const std::vector<platform::LearnedAddress>& addresses) {
    const std::optional<platform::InterceptionSettings> settings = m_deps.applied();
    if (!settings || settings->rules.empty() || addresses.empty()) return false;
    const auto error = m_deps.rules->Learn(*settings, addresses);
    if (!error) return true;
    const bool toProxy =
        std::any_of(addresses.begin(), addresses.end(), [](const auto& address) { return address.toProxy; });
    VEYRA_TRACE(logging::eLogWarning, "%zu learned addresses not in the kernel pass: %s", addresses.size(),
                error.message().c_str());
    if (toProxy && !m_learnedOverflow.exchange(true)) {
        // An address the cloud must see would be passed by the kernel's other sets: none of them
        // holds until the learned ones are forgotten.
        LogKernelPassNote("the kernel passes no flow: too many learned addresses go to the proxy");
        Post([this] { Check(); });
    }
    return false;
}

void KernelPassUpkeep::Forget(bool toProxy, const std::string& address) {
    const std::optional<platform::InterceptionSettings> settings = m_deps.applied();
    if (!settings) return;
    if (toProxy && address.empty() && m_learnedOverflow.exchange(false)) Post([this] { Check(); });
    if (auto error = m_deps.rules->Forget(*settings, toProxy, address))
        VEYRA_TRACE(logging::eLogWarning, "learned addresses not forgotten: %s", error.message().c_str());
}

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
    m_eventsWatch->async_wait(
        asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& waited) {
            if (waited || !m_eventsOpen) return;
            std::size_t lost = 0;
            for (const auto& connection : m_deps.events->Read(64, lost)) {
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
    if (!m_deps.bridge->flowLoggingEnabled()) return;
    const int64_t flowId = m_deps.nextFlowId();
    const auto owner = FindSocketIdentity(*m_deliveryDiag, connection.protocol, connection.source,
                                          connection.sourcePort, connection.destination, connection.destinationPort);
    const int32_t pid =
        m_deps.core->GetPid(connection.protocol, connection.source, connection.sourcePort, connection.destination,
                            connection.destinationPort, owner ? owner->inode : 0, owner ? owner->uid : 0);
    // The core learns the flow's process as for a flow the proxy takes (the log names its program).
    m_deps.bridge->sendFlowInfo(pid, boost::asio::ip::address_v4::any(), 0);
    m_deps.logNewFlow(flowId, connection.protocol == 6 ? "tcp" : "udp", connection.destination,
                      connection.destinationPort, pid);
    // The routing decision as a flow the proxy took is asked for it, so that its line is the same.
    if (connection.protocol == 6)
        (void)m_deps.bridge->evalEndpoint({connection.destination, connection.destinationPort}, flowId, pid);
    else
        (void)m_deps.bridge->evalUdpEndpoint(nullptr, 0, {connection.destination, connection.destinationPort}, flowId,
                                             pid, {connection.source, connection.sourcePort});
}

}  // namespace veyra::provider
