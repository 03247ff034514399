#pragma once
// Counts the heap allocations of the calling thread while a Counting object is alive. A test binary
// that uses it takes veyra_test_allocation_counter in its DEPS (tests/support/AllocationCounter.cpp,
// compiled once): that file replaces the global operator new for the whole binary, so such tests
// live in a binary of their own.
// Allocations that do not go through operator new (a C library's malloc) can be added with Note().

namespace veyra::test {

class AllocationCounter {
public:
    // Starts counting from zero on this thread.
    AllocationCounter();
    // Stops counting.
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    // Allocations seen on this thread since construction.
    long Count() const;

    // Adds one allocation when the calling thread is counting (for allocator hooks of C libraries).
    static void Note();
};

}  // namespace veyra::test
