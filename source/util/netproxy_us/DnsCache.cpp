/*
 * Flushes the DNS cache through the platform's flusher and owns the network preferences mutex,
 * created on first use; flushing does not take it.
 */
#include "dns/DnsCacheFlusher.h"
#include "logging/TraceLog.h"
#include "util/netproxy_us/NetworkConfiguration.h"
#include "util/netproxy_us/NetworkPreferencesLock.h"

namespace veyra::util {

std::mutex& NetworkPreferencesLock() {
    static std::mutex lock;
    return lock;
}

void FlushDNSCache_dsk() {
    VEYRA_TRACE(logging::eLogInfo, "FlushDNSCache_dsk called");
    platform::GetDnsCacheFlusher()->FlushCaches();
}

}  // namespace veyra::util
