#pragma once
// The bridge through which the providers reach the agent core: it creates the process's AppComm
// on first use, forwards packets and questions to the PacketProvider, and runs the core's service
// on a thread of its own.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "providers/logic/AppComm.h"

namespace veyra::provider {

class PacketProviderWrapper {
public:
    // makeAppComm is called only when the process has no AppComm yet.
    explicit PacketProviderWrapper(const std::function<std::unique_ptr<AppComm>()>& makeAppComm);
    ~PacketProviderWrapper();
    PacketProviderWrapper(const PacketProviderWrapper&) = delete;
    PacketProviderWrapper& operator=(const PacketProviderWrapper&) = delete;

    // The core's start routine (runs on the service thread until the service stops) and stop
    // routine (makes the start routine return).
    struct Service {
        std::function<void()> start;
        std::function<void()> stop;
    };

    // Starts the service thread and waits up to 3 s for its start report. False, with nothing
    // started, while a service thread is still attached or without AppComm.
    bool startService(const Service& service);
    void stopService();
    bool IsServiceStarted();

    void packetEval(const uint8_t* data, std::size_t length);
    void setPacketTunnelInterface(const std::string& name);
    bool flowLoggingEnabled();

private:
    std::mutex m_serviceStartStopLock;
    std::thread m_serviceThread;
    std::function<void()> m_stop;
    bool m_isServiceStarted = false;
};

}  // namespace veyra::provider
