#pragma once
// Work a thread puts off until the end of the batch it is handling. A thread that handles many
// packets in a row (one device read, one datagram receive, one queue drain) opens a BatchScope
// around them; code it calls on the way can then gather its output (datagrams for one send, a
// wake-up for one consumer) and register a flush that runs when the thread's outermost scope
// closes, instead of doing the work per packet. Without an open scope nothing is put off.
//
// A flush is registered once per object per batch and runs on the thread that registered it, in
// registration order, only while its owner still lives (the owner is held for the call). A flush
// may register others; they run in the same closing. Callers that gather more than a bounded
// amount flush early themselves: the scope bounds nothing. Registering allocates nothing once the
// thread has seen a few batches.

#include <memory>

namespace veyra::util {

class BatchScope {
public:
    using FlushFn = void (*)(void* object);

    BatchScope() noexcept;
    ~BatchScope();
    BatchScope(const BatchScope&) = delete;
    BatchScope& operator=(const BatchScope&) = delete;

    // True while a scope is open on the calling thread.
    static bool Open() noexcept;
    // Registers flush(object) to run when the calling thread's outermost scope closes, if owner
    // (which holds object) still lives then. False (nothing registered: the caller does the work
    // now) when no scope is open or owner is empty or gone. An object already registered in this
    // batch keeps its first registration, and true is returned.
    static bool Defer(const std::weak_ptr<const void>& owner, void* object, FlushFn flush);
    // True when object is registered in the calling thread's open batch and its owner still lives:
    // what Defer would answer for it without registering anew. A caller that registers for every
    // packet asks this first and makes its owner's weak pointer (two atomic operations on a count
    // other threads share) only for the first packet of a batch.
    static bool Deferred(const void* object) noexcept;
    // Runs the calling thread's registered flushes now; the scope stays open.
    static void FlushNow();
};

// Inside an open BatchScope, while one of these lives on the thread, a queue may put off to the end
// of the batch also the wake-ups it gives at once otherwise (those for commands, not only those for
// packets): for a batch whose own output (a datagram it sends after deciding it) is what its peer
// waits for, so that the wake-up of another thread comes after that output instead of before it.
// Only for a batch that waits for none of the commands it posts.
class BatchWakesDeferred {
public:
    BatchWakesDeferred() noexcept;
    ~BatchWakesDeferred();
    BatchWakesDeferred(const BatchWakesDeferred&) = delete;
    BatchWakesDeferred& operator=(const BatchWakesDeferred&) = delete;

    // True while one lives on the calling thread and a BatchScope is open there.
    static bool Active() noexcept;
};

}  // namespace veyra::util
