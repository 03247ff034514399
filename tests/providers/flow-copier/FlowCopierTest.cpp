// The one-directional pump: order of reads and writes, and how it ends.

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "providers/flow-copier/FlowCopier.h"

namespace veyra::provider {
namespace {

namespace errc = boost::system::errc;

// A scripted source and sink; completions are held so the test decides when they run.
struct Script {
    // One entry per read: the error, then the data and whether the stream is complete. Once the
    // queue is empty, a read stays outstanding in pendingRead.
    std::deque<std::pair<boost::system::error_code, std::pair<std::string, bool>>> reads;
    std::vector<std::string> written;
    // Given to each write's completion; the default value means success.
    boost::system::error_code writeError;
    std::vector<std::string> events;
    FlowCopier::ReadDone pendingRead;
    int doneCalls = 0;
    boost::system::error_code doneError;

    // The callbacks hold a plain pointer to this Script, so it must outlive any use of the pump.
    std::shared_ptr<FlowCopier> Make() {
        return FlowCopier::Create(
            [this](FlowCopier::ReadDone done) {
                events.push_back("read");
                if (reads.empty()) {
                    pendingRead = std::move(done);
                    return;
                }
                // Copied and popped before done runs, because done may lead to the next read,
                // which must find the following entry at the front.
                auto [error, chunk] = reads.front();
                reads.pop_front();
                done(error, Bytes(chunk.first.begin(), chunk.first.end()), chunk.second);
            },
            [this](Bytes data, FlowCopier::WriteDone done) {
                events.push_back("write");
                written.emplace_back(data.begin(), data.end());
                // Completes inside the call, so with enough scripted reads the whole pump runs to
                // its end within start().
                done(writeError);
            },
            [this](const boost::system::error_code& error) {
                ++doneCalls;
                doneError = error;
            });
    }
};

// The last case shows the rule: "a" and "b" are written, and the empty chunk ends the pump
// although its complete flag is false. An empty chunk is never written, and each end is reported
// once, without an error.
TEST(FlowCopierTest, StreamPumpEndsAsItsSourceSays) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, bool>> chunks;  // data, isComplete
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {"empty with complete ends without a write", {{"", true}}, {}},
        {"data with complete is written, then ends", {{"abc", true}}, {"abc"}},
        {"chunks in order until the empty end", {{"a", false}, {"b", false}, {"", false}}, {"a", "b"}},
    };
    for (const auto& c : cases) {
        Script script;
        for (const auto& chunk : c.chunks) script.reads.push_back({{}, chunk});
        auto pump = script.Make();
        pump->start();
        EXPECT_EQ(script.written, c.written) << c.name;
        EXPECT_EQ(script.doneCalls, 1) << c.name;
        EXPECT_FALSE(script.doneError) << c.name;
        EXPECT_FALSE(pump->IsRunning()) << c.name;
    }
}

TEST(FlowCopierTest, FailuresEndThePumpWithTheirError) {
    Script reading;
    reading.reads.push_back({errc::make_error_code(errc::connection_reset), {"", false}});
    auto first = reading.Make();
    first->start();
    EXPECT_EQ(reading.doneError, errc::connection_reset);

    Script writing;
    writing.reads.push_back({{}, {"x", false}});
    writing.writeError = errc::make_error_code(errc::broken_pipe);
    auto second = writing.Make();
    second->start();
    EXPECT_EQ(writing.doneError, errc::broken_pipe);
    // One read and one write: the failed write is not followed by another read.
    EXPECT_EQ(writing.events, (std::vector<std::string>{"read", "write"}));
    // Stopping a pump that has already ended must not report a second end.
    second->stop();
    EXPECT_EQ(writing.doneCalls, 1);
}

// Stopping does not discard data a read was already fetching: it is written once, but no further
// read follows and the done callback stays silent.
TEST(FlowCopierTest, StopSilencesThePumpAndAnOutstandingReadIsWrittenOnce) {
    Script script;
    auto pump = script.Make();
    pump->start();
    ASSERT_TRUE(script.pendingRead);
    pump->stop();
    // Set only now, so that the late write fails as well and its error must go unreported too.
    script.writeError = errc::make_error_code(errc::broken_pipe);
    // Moved out before the call, since a further read would store its own completion in
    // pendingRead.
    auto done = std::move(script.pendingRead);
    done({}, Bytes{'z'}, false);
    EXPECT_EQ(script.written, std::vector<std::string>{"z"});
    EXPECT_EQ(script.doneCalls, 0);
    EXPECT_EQ(script.events, (std::vector<std::string>{"read", "write"}));
}

TEST(FlowCopierTest, DatagramPumpEndsOnEmptyListOrFinalFirstEntry) {
    int reads = 0;
    int written = 0;
    int doneCalls = 0;
    // The first list's leading entry is not final, so reading goes on. The second list's is, so
    // the pump ends after writing both of its entries: 2 reads and 1 + 2 = 3 datagrams. The third
    // list is there to show that it stays unread.
    std::vector<std::vector<DatagramEntry>> lists = {
        {{{'a'}, 0, false}},
        {{{'b'}, 0, true}, {{'c'}, 0, false}},
        {{{'d'}, 0, false}},
    };
    auto pump =
        FlowCopier::Create([&](FlowCopier::UdpReadDone done) { done({}, lists[static_cast<std::size_t>(reads++)]); },
                           [&](std::vector<DatagramEntry> list, FlowCopier::WriteDone done) {
                               written += static_cast<int>(list.size());
                               done({});
                           },
                           [&](const boost::system::error_code&) { ++doneCalls; });
    pump->start();
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(written, 3);
    EXPECT_EQ(doneCalls, 1);

    int emptyDone = 0;
    // A clean end adds 1 and a failed one 10, so a total of 1 means exactly one end without error;
    // two clean ends would give 2.
    auto empty = FlowCopier::Create([](FlowCopier::UdpReadDone done) { done({}, {}); },
                                    [](std::vector<DatagramEntry>, FlowCopier::WriteDone done) { done({}); },
                                    [&](const boost::system::error_code& error) { emptyDone += error ? 10 : 1; });
    empty->start();
    EXPECT_EQ(emptyDone, 1);
}

}  // namespace
}  // namespace veyra::provider
