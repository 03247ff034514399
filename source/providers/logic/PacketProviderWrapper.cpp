#include "providers/logic/PacketProviderWrapper.h"

#include <syslog.h>

#include "logging/TraceLog.h"

namespace veyra::provider {

PacketProviderWrapper::PacketProviderWrapper(const std::function<std::unique_ptr<AppComm>()>& makeAppComm) {
    if (GetAppComm() == nullptr && makeAppComm) {
        ::syslog(LOG_NOTICE, "%s", "g_pAppComm is created");
        (void)InstallAppComm(makeAppComm());
    } else {
        ::syslog(LOG_NOTICE, "%s", "g_pAppComm already exist");
    }
}

PacketProviderWrapper::~PacketProviderWrapper() { stopService(); }

bool PacketProviderWrapper::startService(const Service& service) {
    std::lock_guard lock(m_serviceStartStopLock);
    AppComm* appComm = GetAppComm();
    if (m_serviceThread.joinable() || appComm == nullptr || !service.start) {
        VEYRA_TRACE(logging::eLogError, "startService refused: %s",
                    m_serviceThread.joinable() ? "the service is still running" : "no service to start");
        return false;
    }
    m_serviceThread = std::thread(service.start);
    m_stop = service.stop;
    m_isServiceStarted = true;
    return appComm->GetPacketProvider().WaitForAppStart();
}

void PacketProviderWrapper::stopService() {
    std::lock_guard lock(m_serviceStartStopLock);
    if (m_isServiceStarted && m_stop) m_stop();
    if (m_serviceThread.joinable()) {
        try {
            m_serviceThread.join();
        } catch (const std::system_error&) {
        }
    }
    m_stop = nullptr;
    m_isServiceStarted = false;
}

bool PacketProviderWrapper::IsServiceStarted() {
    std::lock_guard lock(m_serviceStartStopLock);
    return m_isServiceStarted;
}

void PacketProviderWrapper::packetEval(const uint8_t* data, std::size_t length) {
    if (AppComm* appComm = GetAppComm()) appComm->GetPacketProvider().Eval(data, length);
}

void PacketProviderWrapper::setPacketTunnelInterface(const std::string& name) {
    if (AppComm* appComm = GetAppComm()) appComm->GetPacketProvider().SetPacketTunnelInterface(name);
}

bool PacketProviderWrapper::flowLoggingEnabled() {
    AppComm* appComm = GetAppComm();
    auto relay = appComm != nullptr ? appComm->GetCommandRelay() : nullptr;
    return relay && relay->IsLogRoutingDecision();
}

}  // namespace veyra::provider
