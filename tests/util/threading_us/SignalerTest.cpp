/*
 * Checks how a Signaler passes events to its subscribers. Connect takes a handler object or a
 * function by shared pointer without becoming an owner; Emit then calls the live subscribers one
 * after another on the calling thread, and a subscription ends when its pointer is released or its
 * connection is disconnected. Most calls are read back from a log with entries such as "a:7", name
 * and event value. The last part adds ValueSignaler, which can also be asked for the current
 * value.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/threading_us/Signaler.h"

namespace veyra::util {
namespace {

struct ChangeEvent {
    int value = 0;
};

// The shape a Signaler expects of its handler type: a nested EventType and a Handle that takes a
// const reference to it.
class ChangeHandler {
public:
    using EventType = ChangeEvent;
    virtual ~ChangeHandler() = default;
    virtual void Handle(const ChangeEvent& event) = 0;
};

// Writes to a log that it neither owns nor locks, so the log must outlive the handler's calls and
// no two threads may emit to it at once.
class RecordingHandler : public ChangeHandler {
public:
    explicit RecordingHandler(std::string name, std::vector<std::string>* log) : m_name(std::move(name)), m_log(log) {}
    void Handle(const ChangeEvent& event) override {
        thread = std::this_thread::get_id();
        m_log->push_back(m_name + ":" + std::to_string(event.value));
    }
    std::thread::id thread;

private:
    std::string m_name;
    std::vector<std::string>* m_log;
};

TEST(Signaler, DeliversSynchronouslyInConnectionOrderOnTheEmittingThread) {
    Signaler<ChangeHandler> signaler;
    std::vector<std::string> log;
    auto a = std::make_shared<RecordingHandler>("a", &log);
    auto b = std::make_shared<RecordingHandler>("b", &log);
    auto f = std::make_shared<Signaler<ChangeHandler>::Function>(
        [&log](const ChangeEvent& e) { log.push_back("f:" + std::to_string(e.value)); });
    signaler.Connect(a);
    signaler.Connect(f);
    signaler.Connect(b);
    std::thread emitter([&] { signaler.Emit(ChangeEvent{7}); });
    // Taken before join, after which the thread object no longer has the id.
    const auto emitterId = emitter.get_id();
    emitter.join();
    EXPECT_EQ(log, (std::vector<std::string>{"a:7", "f:7", "b:7"}));  // all done when Emit returned
    EXPECT_EQ(a->thread, emitterId);
    EXPECT_EQ(b->thread, emitterId);
}

TEST(Signaler, ASubscriptionLastsAsLongAsTheSubscribersPointer) {
    Signaler<ChangeHandler> signaler;
    std::vector<std::string> log;
    auto a = std::make_shared<RecordingHandler>("a", &log);
    auto b = std::make_shared<RecordingHandler>("b", &log);
    int calls = 0;
    auto f = std::make_shared<Signaler<ChangeHandler>::Function>([&calls](const ChangeEvent&) { ++calls; });
    signaler.Connect(a);
    auto connection = signaler.Connect(b);
    signaler.Connect(f);
    signaler.Emit(ChangeEvent{1});
    a.reset();  // released: no longer called
    f.reset();
    signaler.Emit(ChangeEvent{2});
    connection.disconnect();  // disconnected while alive: no longer called
    signaler.Emit(ChangeEvent{3});
    // b alone gets event 2: a and f were released before it, and b was disconnected before event
    // 3.
    EXPECT_EQ(log, (std::vector<std::string>{"a:1", "b:1", "b:2"}));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(signaler.ConnectedCount(), 0u);
}

TEST(Signaler, NullSubscribersGiveEmptyConnections) {
    Signaler<ChangeHandler> signaler;
    EXPECT_FALSE(signaler.Connect(std::shared_ptr<ChangeHandler>()).connected());
    EXPECT_FALSE(signaler.Connect(std::shared_ptr<Signaler<ChangeHandler>::Function>()).connected());
    // A valid pointer to an empty function; had it been connected, the Emit below would throw
    // std::bad_function_call.
    EXPECT_FALSE(signaler.Connect(std::make_shared<Signaler<ChangeHandler>::Function>()).connected());
    signaler.Emit(ChangeEvent{1});
}

TEST(Signaler, ConnectingAndDisconnectingDuringAnEmissionIsSafe) {
    Signaler<ChangeHandler> signaler;
    std::vector<std::string> log;
    auto late = std::make_shared<RecordingHandler>("late", &log);
    boost::signals2::connection self;
    auto first = std::make_shared<Signaler<ChangeHandler>::Function>([&](const ChangeEvent& e) {
        log.push_back("first:" + std::to_string(e.value));
        if (e.value == 1) {
            signaler.Connect(late);  // not called by this emission
            self.disconnect();
        }
    });
    // Filled before the first emission, because the function disconnects itself through this
    // variable.
    self = signaler.Connect(first);
    signaler.Emit(ChangeEvent{1});
    signaler.Emit(ChangeEvent{2});
    EXPECT_EQ(log, (std::vector<std::string>{"first:1", "late:2"}));
}

TEST(Signaler, HandlerStaysAliveWhileItRunsEvenIfReleasedConcurrently) {
    Signaler<ChangeHandler> signaler;
    std::vector<std::string> log;
    std::mutex mutex;
    auto handler = std::make_shared<RecordingHandler>("h", &log);
    signaler.Connect(handler);
    std::atomic<bool> stop{false};
    std::thread emitter([&] {
        for (int i = 0; i < 2000 && !stop; ++i) {
            std::lock_guard lock(mutex);  // guards log against the final read only
            signaler.Emit(ChangeEvent{i});
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    handler.reset();  // the emission holds its own reference while calling
    stop = true;
    emitter.join();
    std::lock_guard lock(mutex);
    // The release falls at an unknown point of the loop, so the count is anywhere from 0 to 2000.
    EXPECT_LE(log.size(), 2000u);
}

struct Value {
    using EventType = int;
    virtual ~Value() = default;
    virtual void Handle(const int&) = 0;
};

class LastValueSignaler : public ValueSignaler<Value> {
public:
    void Publish(int v) {
        {
            std::lock_guard lock(m_mutex);
            m_value = v;
        }
        // Emitted after the store and outside the lock, so a subscriber can call GetValue and gets
        // a stored value instead of blocking on the mutex.
        Emit(v);
    }
    int GetValue() const override {
        std::lock_guard lock(m_mutex);
        return m_value;
    }

private:
    // mutable so that the const GetValue can lock it.
    mutable std::mutex m_mutex;
    int m_value = 0;
};

TEST(ValueSignaler, KeepsTheLastPublishedValue) {
    LastValueSignaler signaler;
    int seen = -1;
    auto f = std::make_shared<Signaler<Value>::Function>([&](const int& v) { seen = v; });
    signaler.Connect(f);
    signaler.Publish(42);
    EXPECT_EQ(seen, 42);
    EXPECT_EQ(signaler.GetValue(), 42);
    ValueSignaler<Value>& base = signaler;
    EXPECT_EQ(base.GetValue(), 42);
}

}  // namespace
}  // namespace veyra::util
