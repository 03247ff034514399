// The command channel's packet batches: packets from threads that pump them (inside a BatchScope)
// may run on the posting thread while the queue is idle, and are otherwise taken in bounded
// batches; either way every packet runs once, in posting order, one command at a time, rules first.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kcomm/CommandChannel.h"
#include "kcomm/CommandPayloads.h"
#include "tests/kcomm/RecordingRelay.h"
#include "util/threading_us/BatchScope.h"

namespace veyra::kcomm {
namespace {

using util::AutoBuffer;
using Clock = std::chrono::steady_clock;

AutoBuffer Numbered(uint8_t poster, uint32_t number) {
    AutoBuffer packet(40);
    std::memset(packet.Data(), 0, packet.Size());
    packet.Data()[0] = poster;
    std::memcpy(packet.Data() + 4, &number, sizeof number);
    return packet;
}

// Records every command with the thread it ran on; checks that no two run at once; can hold the
// first packet it sees until released, and can take its time with every nth packet.
class RecordingCore : public CoreCommandHandler, public std::enable_shared_from_this<RecordingCore> {
public:
    struct Seen {
        Command command;
        uint8_t poster = 0;
        uint32_t number = 0;
        std::thread::id thread;
    };

    void HandleAvailableCmd(Command command, AutoBuffer* payload) override {
        if (m_inside.exchange(true)) overlapped = true;
        Seen seen{command, 0, 0, std::this_thread::get_id()};
        if (payload != nullptr && payload->Size() >= 8) {
            seen.poster = payload->Data()[0];
            std::memcpy(&seen.number, payload->Data() + 4, sizeof seen.number);
            // The handler's own copy: it may rewrite it.
            std::memset(payload->Data(), 0xEE, payload->Size());
        }
        if (util::BatchScope::Open()) (void)util::BatchScope::Defer(weak_from_this(), this, &RecordingCore::EndBatch);
        {
            std::unique_lock lock(m_mutex);
            if (holdFirst && !m_heldOne) {
                m_heldOne = true;
                m_holding = true;
                m_changed.notify_all();
                m_changed.wait(lock, [this] { return m_released; });
                m_holding = false;
            }
            m_seen.push_back(seen);
            if (command == eSendPacket) ++m_inBatch;
            m_changed.notify_all();
        }
        if (slowEvery != 0 && seen.number % slowEvery == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        m_inside = false;
    }

    void WaitUntilHolding() {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return m_holding; });
    }
    void Release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    std::vector<Seen> WaitFor(std::size_t count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_seen.size() >= count; });
        return m_seen;
    }
    std::vector<std::size_t> Batches() {
        std::lock_guard lock(m_mutex);
        return m_batches;
    }

    bool holdFirst = false;
    uint32_t slowEvery = 0;
    std::atomic<bool> overlapped{false};

private:
    static void EndBatch(void* self) {
        auto* core = static_cast<RecordingCore*>(self);
        std::lock_guard lock(core->m_mutex);
        core->m_batches.push_back(core->m_inBatch);
        core->m_inBatch = 0;
    }

    std::atomic<bool> m_inside{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Seen> m_seen;
    std::vector<std::size_t> m_batches;
    std::size_t m_inBatch = 0;
    bool m_heldOne = false;
    bool m_holding = false;
    bool m_released = false;
};

// Posts count numbered packets in batches of varying size, each batch inside a BatchScope, as
// the device reader does with one read.
void Pump(CommandChannel& channel, uint8_t poster, uint32_t count) {
    uint32_t number = 0;
    unsigned size = 1;
    while (number < count) {
        util::BatchScope batch;
        for (unsigned i = 0; i < size && number < count; ++i) {
            AutoBuffer packet = Numbered(poster, number);
            ASSERT_FALSE(channel.PostToCore(eSendPacket, &packet));
            std::memset(packet.Data(), 0, packet.Size());  // the handler never sees the poster's later bytes
            ++number;
        }
        size = size % 97 + 13;
        if (number % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

TEST(CommandChannelBatchTest, PumpedPacketsRunOnceInPostingOrderOnThePosterOrTheQueuesThread) {
    auto channel = CommandChannel::Create();
    auto core = std::make_shared<RecordingCore>();
    core->slowEvery = 5;  // the queue is now and then busy: packets queue up behind the slow ones
    channel->SetCore(core);
    constexpr uint32_t kEach = 3000;
    std::thread::id firstPoster, secondPoster;
    std::thread first([&] {
        firstPoster = std::this_thread::get_id();
        Pump(*channel, 1, kEach);
    });
    std::thread second([&] {
        secondPoster = std::this_thread::get_id();
        Pump(*channel, 2, kEach);
    });
    first.join();
    second.join();
    const auto seen = core->WaitFor(2 * kEach);
    ASSERT_EQ(seen.size(), 2 * kEach);
    std::map<uint8_t, uint32_t> next;
    std::size_t onPoster = 0, onQueue = 0;
    for (const auto& item : seen) {
        ASSERT_EQ(item.command, eSendPacket);
        ASSERT_TRUE(item.poster == 1 || item.poster == 2);
        // Exactly once and in order: each poster's numbers come as 0, 1, 2, ...
        ASSERT_EQ(item.number, next[item.poster]) << "poster " << int(item.poster);
        ++next[item.poster];
        const auto poster = item.poster == 1 ? firstPoster : secondPoster;
        if (item.thread == poster)
            ++onPoster;
        else
            ++onQueue;
    }
    EXPECT_FALSE(core->overlapped) << "two commands ran at once";
    // Both ways were taken: run in place while idle, queued while busy.
    EXPECT_GT(onPoster, 0u);
    EXPECT_GT(onQueue, 0u);
    // Every packet was counted off once it ran (the queue's thread finishes its count once stopped).
    channel->Stop();
    EXPECT_EQ(channel->ToCore().queuedBytes, 0u);
}

TEST(CommandChannelBatchTest, APosterOutsideABatchNeverRunsTheHandler) {
    auto channel = CommandChannel::Create();
    auto core = std::make_shared<RecordingCore>();
    channel->SetCore(core);
    for (uint32_t i = 0; i < 200; ++i) {
        AutoBuffer packet = Numbered(1, i);
        ASSERT_FALSE(channel->PostToCore(eSendPacket, &packet));
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto seen = core->WaitFor(200);
    ASSERT_EQ(seen.size(), 200u);
    for (const auto& item : seen) EXPECT_NE(item.thread, std::this_thread::get_id());
    channel->Stop();
}

// A command posted inside a batch wakes the queue's thread at once, unless the batch asks for its
// wake-ups after its own output (BatchWakesDeferred): then the command runs once the batch ends, and
// no sooner.
TEST(CommandChannelBatchTest, ACommandPostedInABatchThatDefersItsWakesRunsWhenTheBatchEnds) {
    struct Case {
        const char* name;
        bool deferred;
    };
    for (const Case& c : {Case{"at once", false}, Case{"after the batch", true}}) {
        SCOPED_TRACE(c.name);
        auto channel = CommandChannel::Create();
        auto core = std::make_shared<RecordingCore>();
        channel->SetCore(core);
        // The queue's thread asleep, waiting for commands.
        AutoBuffer first = Numbered(1, 6);
        ASSERT_FALSE(channel->PostToCore(eCheckDomainBypass, &first));
        ASSERT_EQ(core->WaitFor(1).size(), 1u);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::size_t seenInBatch = 0;
        {
            util::BatchScope batch;
            std::optional<util::BatchWakesDeferred> wakes;
            if (c.deferred) wakes.emplace();
            AutoBuffer rule = Numbered(1, 7);
            ASSERT_FALSE(channel->PostToCore(eCheckDomainBypass, &rule));
            // Without a deferral the queue's thread takes the command meanwhile.
            if (c.deferred) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            seenInBatch = core->WaitFor(c.deferred ? 1 : 2).size();
        }
        EXPECT_EQ(seenInBatch, c.deferred ? 1u : 2u);
        const auto seen = core->WaitFor(2);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].number, 7u);
        EXPECT_NE(seen[1].thread, std::this_thread::get_id());
        channel->Stop();
    }
}

// A packet posted in a batch that only defers its wake-ups never runs on its poster: it runs on the
// queue's thread once the batch ends.
TEST(CommandChannelBatchTest, APacketPostedInABatchThatDefersItsWakesRunsOnTheQueuesThreadAfterIt) {
    auto channel = CommandChannel::Create();
    auto core = std::make_shared<RecordingCore>();
    channel->SetCore(core);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::size_t seenInBatch = 0;
    {
        util::BatchScope batch;
        util::BatchWakesDeferred wakes;
        AutoBuffer packet = Numbered(1, 9);
        ASSERT_FALSE(channel->PostToCore(eSendPacket, &packet));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        seenInBatch = core->WaitFor(0).size();
    }
    EXPECT_EQ(seenInBatch, 0u);
    const auto seen = core->WaitFor(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].thread, std::this_thread::get_id());
    channel->Stop();
}

// Outside a batch, a thread's BatchWakesDeferred defers nothing.
TEST(CommandChannelBatchTest, BatchWakesDeferredOutsideABatchDefersNothing) {
    auto channel = CommandChannel::Create();
    auto core = std::make_shared<RecordingCore>();
    channel->SetCore(core);
    util::BatchWakesDeferred wakes;
    EXPECT_FALSE(util::BatchWakesDeferred::Active());
    AutoBuffer rule = Numbered(1, 8);
    ASSERT_FALSE(channel->PostToCore(eCheckDomainBypass, &rule));
    EXPECT_EQ(core->WaitFor(1).size(), 1u);
    channel->Stop();
}

TEST(CommandChannelBatchTest, TheQueuesThreadTakesBoundedBatchesAndARulePostedMeanwhileGoesFirst) {
    auto channel = CommandChannel::Create();
    auto core = std::make_shared<RecordingCore>();
    core->holdFirst = true;
    channel->SetCore(core);
    AutoBuffer packet = Numbered(1, 0);
    ASSERT_FALSE(channel->PostToCore(eSendPacket, &packet));
    core->WaitUntilHolding();
    constexpr uint32_t kQueued = 300;
    for (uint32_t i = 1; i <= kQueued; ++i) {
        packet = Numbered(1, i);
        ASSERT_FALSE(channel->PostToCore(eSendPacket, &packet));
    }
    const AutoBuffer mode = MakeDriverOperationMode(3);
    ASSERT_FALSE(channel->PostToCore(eSetDriverOperationMode, &mode));
    core->Release();
    const auto seen = core->WaitFor(kQueued + 2);
    ASSERT_EQ(seen.size(), kQueued + 2);
    // The held packet, then the rule, then the queued packets in order.
    EXPECT_EQ(seen[0].number, 0u);
    EXPECT_EQ(seen[1].command, eSetDriverOperationMode);
    for (uint32_t i = 1; i <= kQueued; ++i) EXPECT_EQ(seen[i + 1].number, i);
    // Every batch the queue's thread ran was bounded, and the packets did come in batches. (A
    // batch is counted when it ends, after its last packet: stopping waits for that.)
    channel->Stop();
    std::size_t total = 0, largest = 0;
    for (const std::size_t size : core->Batches()) {
        total += size;
        largest = std::max(largest, size);
    }
    EXPECT_LE(largest, CommandChannel::kPacketBatch);
    EXPECT_GT(largest, 1u);
    EXPECT_EQ(total, kQueued + 1);
}

TEST(CommandChannelBatchTest, WhatIsPostedWhileAPacketRunsOnItsPosterWaitsForIt) {
    auto channel = CommandChannel::Create();
    auto core = std::make_shared<RecordingCore>();
    core->holdFirst = true;
    channel->SetCore(core);
    std::thread pump([&] {
        util::BatchScope batch;
        AutoBuffer packet = Numbered(1, 0);
        ASSERT_FALSE(channel->PostToCore(eSendPacket, &packet));  // runs here, held by the core
    });
    core->WaitUntilHolding();
    const AutoBuffer mode = MakeDriverOperationMode(3);
    ASSERT_FALSE(channel->PostToCore(eSetDriverOperationMode, &mode));
    std::thread second([&] {
        util::BatchScope batch;
        AutoBuffer packet = Numbered(2, 0);
        ASSERT_FALSE(channel->PostToCore(eSendPacket, &packet));  // the queue is busy: queued
    });
    second.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(core->WaitFor(0).size(), 0u) << "nothing ran beside the held packet";
    core->Release();
    pump.join();
    const auto seen = core->WaitFor(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].poster, 1);
    EXPECT_EQ(seen[1].command, eSetDriverOperationMode);
    EXPECT_EQ(seen[2].poster, 2);
    EXPECT_FALSE(core->overlapped);
    channel->Stop();
}

// A provider end that keeps where each injected packet's bytes were and what they held.
class InjectRecordingRelay final : public test::RecordingRelay {
public:
    void InjectInbound(const AutoBuffer& packet) override {
        std::lock_guard lock(m_mutex);
        seen.push_back({packet.Data(), std::vector<uint8_t>(packet.Data(), packet.Data() + packet.Size()),
                        std::this_thread::get_id()});
    }
    struct Injected {
        const uint8_t* where;
        std::vector<uint8_t> bytes;
        std::thread::id thread;
    };
    std::vector<Injected> Seen() {
        std::lock_guard lock(m_mutex);
        return seen;
    }

private:
    std::mutex m_mutex;
    std::vector<Injected> seen;
};

// A packet run on its poster: the core's handler gets a copy of its own (it rewrites packets in
// place), the provider's handler, which only reads, the poster's own bytes (no copy per packet);
// either way each sees exactly what was posted, and a packet queued for the provider's thread is
// still the queue's own copy.
TEST(CommandChannelBatchTest, OnlyTheCoresHandlerGetsACopyOfAPacketRunOnItsPoster) {
    auto channel = CommandChannel::Create();
    auto core = std::make_shared<RecordingCore>();
    auto relay = std::make_shared<InjectRecordingRelay>();
    channel->SetCore(core);
    channel->SetProvider(relay);
    AutoBuffer toCore = Numbered(1, 7);
    AutoBuffer toProvider = Numbered(2, 8);
    const std::vector<uint8_t> posted(toProvider.Data(), toProvider.Data() + toProvider.Size());
    {
        util::BatchScope batch;
        ASSERT_FALSE(channel->PostToCore(eSendPacket, &toCore));
        ASSERT_FALSE(channel->PostToProvider(eInjectIntoInbound, &toProvider));
    }
    // The core's handler rewrote its copy, not the poster's packet.
    EXPECT_EQ(toCore.Data()[0], 1);
    const auto seenByCore = core->WaitFor(1);
    ASSERT_EQ(seenByCore.size(), 1u);
    EXPECT_EQ(seenByCore[0].poster, 1);
    EXPECT_EQ(seenByCore[0].number, 7u);
    auto seen = relay->Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
    EXPECT_EQ(seen[0].where, toProvider.Data());
    EXPECT_EQ(seen[0].bytes, posted);

    // Outside a batch the packet waits for the queue's thread: a copy, taken at the post.
    AutoBuffer later = Numbered(3, 9);
    const std::vector<uint8_t> laterBytes(later.Data(), later.Data() + later.Size());
    ASSERT_FALSE(channel->PostToProvider(eInjectIntoInbound, &later));
    std::memset(later.Data(), 0, later.Size());
    for (int i = 0; i < 500 && relay->Seen().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = relay->Seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[1].thread, std::this_thread::get_id());
    EXPECT_EQ(seen[1].bytes, laterBytes);
    channel->Stop();
}

// A core handler that checks each packet run on its poster byte for byte, then rewrites it in place,
// and gives the payload bytes of its own (reset) every third packet.
class RewritingCore : public CoreCommandHandler {
public:
    void HandleAvailableCmd(Command, AutoBuffer* payload) override {
        ASSERT_NE(payload, nullptr);
        sizes.push_back(payload->Size());
        bool same = payload->Size() >= 1;
        for (uint32_t i = 0; same && i < payload->Size(); ++i)
            same = payload->Data()[i] == static_cast<uint8_t>(payload->Data()[0] + i);
        intact.push_back(same);
        std::memset(payload->Data(), 0xEE, payload->Size());
        if (++m_count % 3 == 0) payload->reset(payload->Size() + 16);
    }
    std::vector<uint32_t> sizes;
    std::vector<bool> intact;

private:
    int m_count = 0;
};

AutoBuffer Counting(uint8_t first, uint32_t size) {
    AutoBuffer packet(size);
    for (uint32_t i = 0; i < size; ++i) packet.Data()[i] = static_cast<uint8_t>(first + i);
    return packet;
}

TEST(CommandChannelBatchTest, TheCoresCopiesOfPacketsRunOnTheirPosterHoldEachPacketWhateverItsSize) {
    // Sizes that grow past what the thread's copy held before, shrink again, and go past the largest
    // it keeps (such a packet gets a copy of its own).
    const std::vector<uint32_t> sizes{40, 1500, 40, 70000, 9000, 300000, 1500, 65535, 1};
    auto channel = CommandChannel::Create();
    auto core = std::make_shared<RewritingCore>();
    channel->SetCore(core);
    std::vector<AutoBuffer> posted;
    for (std::size_t i = 0; i < sizes.size(); ++i) posted.push_back(Counting(static_cast<uint8_t>(i * 7), sizes[i]));
    for (auto& packet : posted) {
        util::BatchScope batch;
        ASSERT_FALSE(channel->PostToCore(eSendPacket, &packet));
    }
    channel->Stop();
    EXPECT_EQ(core->sizes, sizes);
    EXPECT_EQ(core->intact, std::vector<bool>(sizes.size(), true));
    // The handler rewrote its copies, never the posters' packets.
    for (std::size_t i = 0; i < posted.size(); ++i)
        EXPECT_EQ(posted[i].Data()[posted[i].Size() - 1], static_cast<uint8_t>(i * 7 + sizes[i] - 1)) << i;
}

}  // namespace
}  // namespace veyra::kcomm
