// Replacement of the global operator new that counts the calling thread's allocations while an
// AllocationCounter is alive on that thread.

#include "support/AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool t_counting = false;
thread_local long t_allocations = 0;

void* Allocate(std::size_t size) {
    if (t_counting) ++t_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
// GCC takes the replacement pair for a mismatch through inlined library code; it is the matching one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace veyra::test {

AllocationCounter::AllocationCounter() {
    t_allocations = 0;
    t_counting = true;
}

AllocationCounter::~AllocationCounter() { t_counting = false; }

long AllocationCounter::Count() const { return t_allocations; }

void AllocationCounter::Note() {
    if (t_counting) ++t_allocations;
}

}  // namespace veyra::test
