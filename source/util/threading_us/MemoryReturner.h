#pragma once
// Gives freed heap memory back to the system. The allocator keeps what a burst of work freed (many
// relayed flows that ended, in the arenas of the threads that freed them) for later allocations;
// after a burst that memory would stay with the process for good, so it is trimmed now and then.

#include <chrono>
#include <cstddef>

#include "util/threading_us/AutoMonitor.h"

namespace veyra::util {

class MemoryReturner final : public AutoMonitor {
public:
    static constexpr std::chrono::seconds kPeriod{30};
    // Less than this lying free in the arenas is not worth a trim.
    static constexpr std::size_t kMinFreeBytes = std::size_t{1} << 20;

    MemoryReturner();
    ~MemoryReturner() override;

    // Trims every arena when at least minFree bytes lie free in them; returns the bytes that lay free
    // before (0 when nothing was trimmed).
    static std::size_t ReturnFreedMemory(std::size_t minFree = kMinFreeBytes);

protected:
    bool RunMonitor(bool timed) override;
};

}  // namespace veyra::util
