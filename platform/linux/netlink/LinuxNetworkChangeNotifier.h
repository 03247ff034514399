#pragma once
// Network-change notifications from rtnetlink. The reachability source listens to link changes and
// to changes of the default route (IPv4 and IPv6 route groups, main table, prefix length 0); the
// global-state source listens to addresses of global scope being added or removed (IPv4 and IPv6
// address groups). One thread (the callback queue) polls both sockets and calls the callbacks, one
// call per matching notification, in arrival order.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "linux/netlink/NetlinkChannel.h"
#include "netlink/NetworkChangeNotifier.h"

namespace veyra::platform {

class LinuxNetworkChangeNotifier final : public NetworkChangeNotifier {
public:
    explicit LinuxNetworkChangeNotifier(std::string netnsPath = std::string());
    ~LinuxNetworkChangeNotifier() override;

    LinuxNetworkChangeNotifier(const LinuxNetworkChangeNotifier&) = delete;
    LinuxNetworkChangeNotifier& operator=(const LinuxNetworkChangeNotifier&) = delete;

    boost::system::error_code CreateCallbackQueue() override;
    void ReleaseCallbackQueue() override;

    boost::system::error_code SetReachabilityCallback(Callback callback, void* context) override;
    boost::system::error_code ScheduleReachability() override;
    void RemoveReachability() override;

    boost::system::error_code SetGlobalStateCallback(Callback callback, void* context) override;
    boost::system::error_code ScheduleGlobalState() override;
    void RemoveGlobalState() override;

    // Which notifications each source reports.
    enum Kind { eReachability = 0, eGlobalState = 1 };

private:
    // A socket closed when its last holder (the source or a polling queue thread) lets it go.
    struct Socket {
        explicit Socket(netlink::Channel opened);
        ~Socket();
        netlink::Channel channel;
    };
    struct Source {
        std::shared_ptr<Socket> socket;
        Callback callback = nullptr;
        void* context = nullptr;
        bool scheduled = false;
    };
    // One callback queue: its thread, its wake-up descriptor and its stop flag.
    struct Queue {
        ~Queue();
        std::thread thread;
        int wakeFd = -1;
        std::atomic<bool> stop{false};
    };

    boost::system::error_code SetCallback(Kind kind, uint32_t groups, Callback callback, void* context);
    boost::system::error_code Schedule(Kind kind);
    void Remove(Kind kind);
    void WakeLocked();
    void RunQueue(Queue* queue);

    const std::string m_netnsPath;
    std::mutex m_mutex;
    Source m_sources[2];
    std::shared_ptr<Queue> m_queue;                  // the current callback queue, if any
    std::vector<std::shared_ptr<Queue>> m_released;  // released queues, joined at destruction
};

namespace netlink {
// The number of notifications in one netlink datagram that the given source reports.
int CountNotifications(const void* data, size_t length, LinuxNetworkChangeNotifier::Kind kind);
}  // namespace netlink

}  // namespace veyra::platform
