// Freed heap memory goes back to the system: what many threads allocated and freed (as relayed
// flows do in a burst) no longer counts in the process's resident memory after a trim.

#include <gtest/gtest.h>
#include <malloc.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/Sanitizers.h"
#include "util/threading_us/MemoryReturner.h"

namespace veyra::util {
namespace {

std::size_t ResidentKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}

TEST(MemoryReturnerTest, MemoryFreedInABurstOfThreadsLeavesTheProcess) {
    if (VEYRA_TEST_ADDRESS_SANITIZER || VEYRA_TEST_THREAD_SANITIZER)
        GTEST_SKIP() << "the sanitizer's own allocator keeps freed memory whatever malloc_trim says";
    // Each thread fills its arena with small blocks, keeps every 64th (so that no arena can shrink
    // from its top by itself), and frees the rest.
    constexpr std::size_t kThreads = 4;
    constexpr std::size_t kBlocks = 20000;
    std::vector<std::vector<std::unique_ptr<char[]>>> kept(kThreads);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t)
        threads.emplace_back([&kept, t] {
            std::vector<std::unique_ptr<char[]>> blocks;
            for (std::size_t i = 0; i < kBlocks; ++i) {
                blocks.emplace_back(new char[1000]);
                for (std::size_t at = 0; at < 1000; at += 256) blocks.back()[at] = 1;  // touched: resident
            }
            for (std::size_t i = 0; i < kBlocks; i += 64) kept[t].push_back(std::move(blocks[i]));
        });
    for (auto& thread : threads) thread.join();
    const std::size_t before = ResidentKb();
    const std::size_t freed = MemoryReturner::ReturnFreedMemory();
    const std::size_t after = ResidentKb();
    EXPECT_GE(freed, kThreads * kBlocks * 1000 / 2);
    // Most of what was freed (about 80 MB) left.
    EXPECT_LT(after + 40 * 1024, before) << before << " kB before, " << after << " kB after";
    // Nothing worth a trim: nothing is done.
    EXPECT_EQ(MemoryReturner::ReturnFreedMemory(std::size_t{1} << 40), 0u);
}

}  // namespace
}  // namespace veyra::util
