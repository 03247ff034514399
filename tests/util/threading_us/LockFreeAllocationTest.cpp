// LockFreeWorkQueue::Enqueue must not allocate: the routing-log and packet-statistics producers call
// it per packet. This binary counts the allocations of the calling thread (tests/support).

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "support/AllocationCounter.h"
#include "util/threading_us/LockFreeWorkQueue.h"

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
    long seen = 0;
    {
        test::AllocationCounter counter;
        kept.emplace_back(200, 'x');  // a vector buffer and a long string: heap allocations
        seen = counter.Count();
    }
    EXPECT_GE(seen, 2);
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
            test::AllocationCounter counter;
            for (int i = 0; i < 300; ++i) accepted[p] += queue->Enqueue(record) ? 1 : 0;  // 1,200 tries: some refused
            allocations[p] = counter.Count();
        });
    }
    for (auto& t : producers) t.join();
    for (int p = 0; p < 4; ++p) EXPECT_EQ(allocations[p], 0) << "producer " << p;
    EXPECT_EQ(accepted[0] + accepted[1] + accepted[2] + accepted[3], 1024);
}

}  // namespace
}  // namespace veyra::util
