#pragma once
// The lookup client (Tolk): connect list, policy flags and tokens from the lookup service.

#include <string>

namespace veyra {

class ITolkComm {
public:
    virtual ~ITolkComm() = default;
    // The lookup host this client contacts ("tolkhost", else the host of "tolkenv", else built in).
    virtual std::string GetTolkHost() = 0;
    // Creates the HTTP courier and starts the monitor thread.
    virtual void Startup() = 0;
    // Cancels pending requests and joins the monitor thread.
    virtual void Shutdown() = 0;
    // While set, new lookups are refused.
    virtual void SetShutdownImminent(bool imminent) = 0;
};

}  // namespace veyra
