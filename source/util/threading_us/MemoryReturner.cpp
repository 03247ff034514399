/*
 * Checks periodically how much freed memory the allocator holds and trims the heap once that
 * reaches a threshold.
 */
#include "util/threading_us/MemoryReturner.h"

#include <malloc.h>

#include "logging/TraceLog.h"

namespace veyra::util {

MemoryReturner::MemoryReturner() : AutoMonitor("MemoryReturner", kPeriod) {}

// Stops here, while the object is still whole, because the monitor's runs call this class's
// RunMonitor.
MemoryReturner::~MemoryReturner() { Stop(); }

std::size_t MemoryReturner::ReturnFreedMemory(std::size_t minFree) {
    const struct mallinfo2 before = ::mallinfo2();
    if (before.fordblks < minFree) return 0;
    ::malloc_trim(0);
    VEYRA_TRACE(logging::eLogDebug, "%zu bytes of freed heap memory given back to the system", before.fordblks);
    return before.fordblks;
}

bool MemoryReturner::RunMonitor(bool /*timed*/) {
    (void)ReturnFreedMemory();
    return true;
}

}  // namespace veyra::util
