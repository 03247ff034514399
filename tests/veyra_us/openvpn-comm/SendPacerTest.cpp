// The pace of the tunnel's UDP upload, on a clock of the test's own: what one wake-up hands the
// socket is bounded, the rest is spread at the pace rate, and the rate follows the upload so that
// a steady flow is not held below what it sends.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "veyra_us/openvpn-comm/SendPacer.h"

namespace veyra::openvpn {
namespace {

using Clock = SendPacer::Clock;
using std::chrono::microseconds;

constexpr std::size_t kDatagram = 1400;

// Sends `datagrams` full datagrams in messages of at most kBurst, each when the pacer lets it,
// from `now` on; the times the messages went out. now ends at the last.
std::vector<Clock::time_point> SendPaced(SendPacer& pacer, unsigned datagrams, Clock::time_point& now) {
    std::vector<Clock::time_point> sent;
    while (datagrams > 0) {
        const unsigned message = std::min(datagrams, SendPacer::kBurst);
        now += pacer.Delay(message * kDatagram, now);
        EXPECT_EQ(pacer.Delay(message * kDatagram, now), Clock::duration::zero());
        pacer.Sent(message * kDatagram, now);
        sent.push_back(now);
        datagrams -= message;
    }
    return sent;
}

TEST(SendPacerTest, AWholeSegmentAtOnceGoesAsThePacedMessagesOfItsBurst) {
    SendPacer pacer(0);
    auto now = Clock::time_point() + std::chrono::hours(1);
    // One offloaded segment of 45 datagrams after an idle spell.
    const auto sent = SendPaced(pacer, 45, now);
    ASSERT_EQ(sent.size(), (45 + SendPacer::kBurst - 1) / SendPacer::kBurst);
    // What the bucket holds goes at once; each later message waits for its bytes at the rate.
    const std::size_t message = SendPacer::kBurst * kDatagram;
    const unsigned atOnce = static_cast<unsigned>(SendPacer::kBucketBytes / message);
    ASSERT_GE(atOnce, 1u);
    for (unsigned i = 1; i < atOnce; ++i) EXPECT_EQ(sent[i], sent[0]) << i;
    // By any message, no more has gone than the bucket and the rate since the first allow: the
    // starting rate in the first window, later at most kGain times what the first window carried.
    const double window = std::chrono::duration<double>(SendPacer::kWindow).count();
    const double highest = SendPacer::kGain * (SendPacer::kBucketBytes / window + SendPacer::kFloorRate);
    for (std::size_t i = atOnce; i < sent.size(); ++i) {
        const double elapsed = std::chrono::duration<double>(sent[i] - sent[0]).count();
        const double rate = elapsed < window ? SendPacer::kFloorRate : highest;
        const double carried = static_cast<double>((i + 1) * message);
        EXPECT_LE(carried, SendPacer::kBucketBytes + rate * elapsed + 1) << i;
        EXPECT_GT(sent[i], sent[i - 1]) << i;
    }
    EXPECT_GT(sent.back() - sent.front(), microseconds(1000));
}

TEST(SendPacerTest, TheRateFollowsASteadyUploadAndFallsBackAfterAnIdleSpell) {
    SendPacer pacer(0);
    auto now = Clock::time_point() + std::chrono::hours(1);
    // A flow that offers 45 datagrams every 0.9 ms (560 Mbit/s) for 200 ms.
    const double offered = 45.0 * kDatagram / 0.0009;
    Clock::time_point offeredAt = now;
    uint64_t bytes = 0;
    const auto start = now;
    while (offeredAt - start < std::chrono::milliseconds(200)) {
        if (now < offeredAt) now = offeredAt;
        SendPaced(pacer, 45, now);
        bytes += 45 * kDatagram;
        offeredAt += microseconds(900);
    }
    // The pacer does not hold the flow back (a small lag at the start), and its rate is above it.
    const double carried = static_cast<double>(bytes) / std::chrono::duration<double>(now - start).count();
    EXPECT_GT(carried, 0.9 * offered);
    EXPECT_GT(pacer.Rate(), offered);
    EXPECT_LT(pacer.Rate(), 2 * SendPacer::kGain * offered);
    // After a second of silence a new burst starts from the floor again.
    now += std::chrono::seconds(1);
    (void)pacer.Delay(kDatagram, now);
    EXPECT_EQ(pacer.Rate(), SendPacer::kFloorRate);
}

TEST(SendPacerTest, SmallDatagramsBarelyWait) {
    // The acknowledgements of a download (about 100 bytes sealed) pass at the floor rate unheld.
    SendPacer pacer(0);
    auto now = Clock::time_point() + std::chrono::hours(1);
    for (int i = 0; i < 1000; ++i) {
        now += microseconds(10);
        EXPECT_EQ(pacer.Delay(100, now), Clock::duration::zero()) << i;
        pacer.Sent(100, now);
    }
}

TEST(SendPacerTest, WhatOneMomentSendsIsBoundedAtEveryRateAndSetting) {
    // An application writing blocks of 128 KiB hands the tunnel two offloaded segments (90
    // datagrams) at once, as often as its rate asks. At any rate, whatever rate counts as fast,
    // no moment sends more than the bucket, and no stretch more than the bucket and the pace
    // rate over it; the whole upload is still carried.
    const double rates[] = {20, 100, 200, 450, 2000};  // Mbit/s offered
    const double fastAbove[] = {0, SendPacer::kFastAbove, 1000 * 125000.0, 1e12};
    for (const double mbit : rates) {
        for (const double fast : fastAbove) {
            SCOPED_TRACE(testing::Message() << mbit << " Mbit/s offered, fast above " << fast / 125000 << " Mbit/s");
            SendPacer pacer(fast);
            constexpr unsigned kBlock = 90;
            auto now = Clock::time_point() + std::chrono::hours(1);
            const auto start = now;
            const auto every = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(kBlock * kDatagram * 8 / (mbit * 1e6)));
            Clock::time_point moment{};
            std::size_t atMoment = 0;
            std::size_t most = 0;
            // The messages sent: when, how much, and the highest pace rate around them.
            struct Sent {
                Clock::time_point at;
                std::size_t bytes;
                double rate;
            };
            std::vector<Sent> sent;
            uint64_t total = 0;
            auto offered = now;
            // Half a second of the upload.
            for (; offered - start < std::chrono::milliseconds(500); offered += every) {
                now = std::max(now, offered);
                for (unsigned left = kBlock; left > 0;) {
                    const unsigned message = std::min(left, SendPacer::kBurst);
                    const std::size_t bytes = message * kDatagram;
                    now += pacer.Delay(bytes, now);
                    const double rate = pacer.Rate();
                    pacer.Sent(bytes, now);
                    atMoment = now == moment ? atMoment + bytes : bytes;
                    moment = now;
                    most = std::max(most, atMoment);
                    sent.push_back({now, bytes, std::max(rate, pacer.Rate())});
                    total += bytes;
                    left -= message;
                }
            }
            EXPECT_LE(most, SendPacer::kBucketBytes);
            // Over every stretch of a few messages: at most the bucket and the highest rate since.
            for (std::size_t i = 0; i < sent.size(); ++i) {
                std::size_t bytes = 0;
                double rate = sent[i].rate;
                for (std::size_t j = i; j < sent.size() && j < i + 8; ++j) {
                    bytes += sent[j].bytes;
                    rate = std::max(rate, sent[j].rate);
                    const double elapsed = std::chrono::duration<double>(sent[j].at - sent[i].at).count();
                    ASSERT_LE(static_cast<double>(bytes), SendPacer::kBucketBytes + rate * elapsed + 1)
                        << "messages " << i << " to " << j;
                }
            }
            // The pacer keeps up with the offered rate (a small lag at the start).
            const double carried = static_cast<double>(total) / std::chrono::duration<double>(now - start).count();
            EXPECT_GT(carried, 0.9 * mbit * 125000.0);
        }
    }
}

TEST(SendPacerTest, AFastUploadKeepsItsFloorThroughADipAndLosesItAfterAnIdleSpell) {
    // Offered as whole segments of 45 datagrams at 200 Mbit/s the flow is not fast; at 560
    // Mbit/s it is within a few windows, and its rate is then never below kGain times the rate
    // that counts as fast.
    const struct {
        double mbit;
        bool fast;
    } cases[] = {{200, false}, {560, true}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.mbit);
        SendPacer pacer;
        auto now = Clock::time_point() + std::chrono::hours(1);
        const auto every = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(45.0 * kDatagram * 8 / (test.mbit * 1e6)));
        bool waited = false;
        for (int segment = 0; segment < 100; ++segment, now += every) {
            auto at = now;
            for (unsigned sent = 0; sent < 45; sent += SendPacer::kBurst) {
                const std::size_t bytes = std::min(45u - sent, SendPacer::kBurst) * kDatagram;
                const auto wait = pacer.Delay(bytes, at);
                waited = waited || wait > Clock::duration::zero();
                at += wait;
                pacer.Sent(bytes, at);
            }
        }
        EXPECT_EQ(pacer.Fast(), test.fast);
        // A segment is larger than the bucket: at either rate some of it waited.
        EXPECT_TRUE(waited);
        // A dip below the rate keeps a fast upload fast, with its floor; an idle spell ends it.
        now += SendPacer::kWindow;
        for (int segment = 0; segment < 3; ++segment, now += SendPacer::kWindow) {
            (void)pacer.Delay(kDatagram, now);
            pacer.Sent(kDatagram, now);
        }
        EXPECT_EQ(pacer.Fast(), test.fast);
        if (test.fast) {
            EXPECT_GE(pacer.Rate(), SendPacer::kGain * SendPacer::kFastAbove);
        }
        now += std::chrono::seconds(1);
        (void)pacer.Delay(kDatagram, now);
        EXPECT_FALSE(pacer.Fast());
        EXPECT_EQ(pacer.Rate(), SendPacer::kFloorRate);
    }
}

}  // namespace
}  // namespace veyra::openvpn
