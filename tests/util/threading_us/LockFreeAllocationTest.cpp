// LockFreeWorkQueue::Enqueue must not allocate: the routing-log and packet-statistics producers call
// it per packet. This binary replaces the global operator new to count allocations made by the
// calling thread while counting is on.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "util/threading_us/LockFreeWorkQueue.h"

namespace {
thread_local bool t_counting = false;
thread_local long t_allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
    if (t_counting) ++t_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// GCC takes the replacement pair for a mismatch; it is the matching one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace veyra::util {
namespace {

struct Record {
    std::array<char, 96> payload{};
    std::shared_ptr<int> owner;
};

class RecordQueue final : public LockFreeWorkQueue<Record, 1024, false> {
public:
    RecordQueue() : LockFreeWorkQueue("AllocationFree", std::chrono::hours(1)) {}
    ~RecordQueue() override { Stop(); }

protected:
    bool ProcessItem(const Record&) override { return true; }
};

TEST(AllocationCounter, CountsTheCallingThreadsAllocations) {
    std::vector<std::string> kept;  // fresh on every run: its first element needs a buffer
    t_allocations = 0;
    t_counting = true;
    kept.emplace_back(200, 'x');  // a vector buffer and a long string: heap allocations
    t_counting = false;
    EXPECT_GE(t_allocations, 2);
    EXPECT_EQ(kept.back().size(), 200u);
}

TEST(LockFreeWorkQueue, EnqueueAllocatesNothingFromAnyProducer) {
    auto queue = std::make_unique<RecordQueue>();
    auto owner = std::make_shared<int>(1);
    std::vector<long> allocations(4, -1);
    std::vector<int> accepted(4, 0);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&, p] {
            Record record;
            record.owner = owner;
            t_counting = true;
            for (int i = 0; i < 300; ++i) accepted[p] += queue->Enqueue(record) ? 1 : 0;  // 1,200 tries: some refused
            t_counting = false;
            allocations[p] = t_allocations;
        });
    }
    for (auto& t : producers) t.join();
    for (int p = 0; p < 4; ++p) EXPECT_EQ(allocations[p], 0) << "producer " << p;
    EXPECT_EQ(accepted[0] + accepted[1] + accepted[2] + accepted[3], 1024);
}

}  // namespace
}  // namespace veyra::util
