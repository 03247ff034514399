/*
 * Gives the service placeholder components, so that code calling these interfaces has an object to
 * talk to. Messages to the status application are traced and dropped, statistics are not recorded,
 * and the proxy object only remembers a flag. The factory functions at the end are the only way
 * in, since the classes are local to this file.
 */
#include "veyra_us/component-wiring/NotBuiltComponents.h"

#include <atomic>
#include <string>

#include "ipc_us/uicomm_dsk/UIComm_dsk.h"
#include "logging/TraceLog.h"
#include "veyra_us/cdq-component/ICDQComponent.h"
#include "veyra_us/proxy-comm_dsk/ProxyComm_dsk.h"
#include "veyra_us/rtstats/IRTStatsComponent.h"

namespace veyra::wiring {
namespace {

using logging::eLogInfo;

class NotBuiltUIComm final : public UIComm_dsk {
public:
    void SendEnableTrace(bool enable) override { Dropped(enable ? "enable trace" : "disable trace"); }
    void SendEmulateUpdateClick() override { Dropped("emulate update click"); }
    void SendEnabledWebViewDevTools() override { Dropped("enable web view developer tools"); }
    void SendUpdaterError(int32_t error, const std::string& user) override {
        // The joined string is a temporary that lives until the call returns, so Dropped must not
        // keep the pointer.
        Dropped(("updater error " + std::to_string(error) + " for " + user).c_str());
    }

private:
    static void Dropped(const char* what) { VEYRA_TRACE(eLogInfo, "No status application channel: %s not sent", what); }
};

class NotBuiltStatistics final : public IRTStatsComponent {
public:
    bool IsDatabaseOpen() override { return true; }
    void Start() override {
        // exchange returns the earlier value, so only the first Start is traced until a Stop
        // resets it: Start, Start, Stop, Start gives two lines.
        if (!m_running.exchange(true))
            VEYRA_TRACE(eLogInfo, "The statistics component is not built: nothing is recorded");
    }
    void Stop() override { m_running = false; }

private:
    std::atomic<bool> m_running{false};
};

// Returns the flag last set, false at first; atomic, so threads may set and read it without a
// lock.
class NotBuiltProxyComm final : public ProxyComm_dsk {
public:
    void SetDisabledByUser(bool disabled) override { m_disabled = disabled; }
    bool IsDisabledByUser() override { return m_disabled; }
    void Stop(bool) override {}

private:
    std::atomic<bool> m_disabled{false};
};

class NotBuiltCDQComponent final : public ICDQComponent {};

}  // namespace

// Each call makes a new object, so flags are not shared between two results of the same function.
std::shared_ptr<UIComm_dsk> MakeNotBuiltUIComm() { return std::make_shared<NotBuiltUIComm>(); }
std::shared_ptr<IRTStatsComponent> MakeNotBuiltStatistics() { return std::make_shared<NotBuiltStatistics>(); }
std::shared_ptr<ProxyComm_dsk> MakeNotBuiltProxyComm() { return std::make_shared<NotBuiltProxyComm>(); }
std::shared_ptr<ICDQComponent> MakeNotBuiltCDQComponent() { return std::make_shared<NotBuiltCDQComponent>(); }

}  // namespace veyra::wiring
