#pragma once
// Each tunnel's client-context exchange: a monitor thread that sends the client-context document
// through the tunnel to the service's client-id host and reads the session token and the whoami
// answer from the response headers, once per period until an answer ends the exchange.

#include <cstdint>
#include <memory>
#include <string>

#include "util/threading_us/AutoMonitor.h"

namespace veyra::openvpn {

class InTunnelServices;

inline constexpr const char* kSessionTokenHeader = "X-Ferrant-Authorization";
inline constexpr const char* kClientInfoHeader = "X-Veyr-CLIENT-INFO-2";
inline constexpr const char* kWhoamiHeader = "X-Veyr-CLIENT-INFO-2-RESPONSE";

class ClientContextMonitor final : public util::AutoMonitor {
public:
    static std::shared_ptr<ClientContextMonitor> Create(uint32_t tunnelId, std::weak_ptr<InTunnelServices> tunnel,
                                                        std::string headerValue);
    ~ClientContextMonitor() override;

    // Starts the thread when idle and runs an attempt at once.
    void StartAndTrigger();
    // Decodes and applies a whoami header value.
    void ParseWhoamiHeader(const std::string& value);
    // One attempt (the monitor thread's work; public for tests).
    bool RunOnce() { return RunMonitor(false); }
    uint32_t ServerErrorRetries() const { return m_retryCount; }

protected:
    bool RunMonitor(bool timed) override;

private:
    ClientContextMonitor(uint32_t tunnelId, std::weak_ptr<InTunnelServices> tunnel, std::string headerValue,
                         uint32_t periodSeconds);
    bool ApplyAnswer(InTunnelServices& tunnel, const std::string& whoami, const std::string& token, bool overridden);

    const uint32_t m_tunnelId;
    const std::weak_ptr<InTunnelServices> m_tunnel;
    const std::string m_headerValue;
    uint32_t m_retryCount = 0;
};

}  // namespace veyra::openvpn
