#pragma once
// In-memory network-change notifier for tests: records every call as a line of text
// ("create callback queue", "set reachability callback", ...), can be told to fail a step, and
// delivers a change on the calling thread when the test fires one.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "netlink/DefaultRouteReader.h"
#include "netlink/NetworkChangeNotifier.h"

namespace veyra::platform {

class FakeNetworkChangeNotifier final : public NetworkChangeNotifier {
public:
    boost::system::error_code CreateCallbackQueue() override;
    void ReleaseCallbackQueue() override;
    boost::system::error_code SetReachabilityCallback(Callback callback, void* context) override;
    boost::system::error_code ScheduleReachability() override;
    void RemoveReachability() override;
    boost::system::error_code SetGlobalStateCallback(Callback callback, void* context) override;
    boost::system::error_code ScheduleGlobalState() override;
    void RemoveGlobalState() override;

    // The step named as in the recorded lines ("set global state callback", ...) fails with the code.
    void FailStep(const std::string& step, boost::system::error_code error);
    // Delivers one change of the source when its callback is set and scheduled; false otherwise.
    bool FireReachability();
    bool FireGlobalState();
    // Calls the source's callback with a null context (as a misconfigured platform would).
    bool FireReachabilityWithoutContext();

    std::vector<std::string> Calls() const;
    void ClearCalls();

private:
    struct Source {
        Callback callback = nullptr;
        void* context = nullptr;
        bool scheduled = false;
    };
    boost::system::error_code Record(const std::string& step);
    bool Fire(int kind, bool withContext);

    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::map<std::string, boost::system::error_code> m_failures;
    bool m_queue = false;
    Source m_sources[2];
};

// Default-route reader with flags (or an error) set by the test; records "read default route".
class FakeDefaultRouteReader final : public DefaultRouteReader {
public:
    boost::system::error_code ReadFlags(ReachabilityFlags& flags) override;
    void SetFlags(const ReachabilityFlags& flags);
    void SetReachable(bool reachable);
    void SetError(boost::system::error_code error);

private:
    mutable std::mutex m_mutex;
    ReachabilityFlags m_flags;
    boost::system::error_code m_error;
    int m_reads = 0;
};

}  // namespace veyra::platform
