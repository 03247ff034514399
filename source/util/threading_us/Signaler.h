#pragma once
// Publish/subscribe over Boost.Signals2. Handler interfaces declare `using EventType = ...;` and a
// virtual `void Handle(const EventType&)`. Events are delivered synchronously on the emitting thread;
// a subscription lasts as long as the subscriber's shared pointer (or until its connection is
// disconnected).

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <functional>
#include <memory>

namespace veyra::util {

template <typename Handler>
class Signaler {
public:
    using EventType = typename Handler::EventType;
    using Function = std::function<void(const EventType&)>;

    // The slot calls handler->Handle(event) and tracks the handler; a null handler gives an empty connection.
    boost::signals2::connection Connect(const std::shared_ptr<Handler>& handler) {
        if (!handler) return {};
        Handler* raw = handler.get();
        typename Signal::slot_type slot([raw](const EventType& event) { raw->Handle(event); });
        slot.track_foreign(std::weak_ptr<Handler>(handler));
        return m_signal.connect(slot);
    }

    // The slot calls *function and tracks the pointer; a null or empty function gives an empty connection.
    boost::signals2::connection Connect(const std::shared_ptr<Function>& function) {
        if (!function || !*function) return {};
        Function* raw = function.get();
        typename Signal::slot_type slot([raw](const EventType& event) { (*raw)(event); });
        slot.track_foreign(std::weak_ptr<Function>(function));
        return m_signal.connect(slot);
    }

    // Calls every live slot in connection order on the calling thread; returns after the last one.
    // Slots connected during the emission are not called by it.
    void Emit(const EventType& event) { m_signal(event); }

    std::size_t ConnectedCount() const { return m_signal.num_slots(); }

protected:
    using Signal = boost::signals2::signal<void(const EventType&)>;
    Signal m_signal;
};

// A Signaler that also keeps the last value it published; the subclass holds the value.
template <typename Handler>
class ValueSignaler : public Signaler<Handler> {
public:
    using EventType = typename Signaler<Handler>::EventType;
    virtual ~ValueSignaler() = default;
    // A copy of the last value published.
    virtual EventType GetValue() const = 0;
};

}  // namespace veyra::util
