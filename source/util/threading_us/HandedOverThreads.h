#pragma once
// Threads that cannot be joined where they end, joined later. An object whose last holder is its own
// thread (a handler, a task, a loop that dropped the last reference) ends on that thread, which
// cannot join itself: instead of running on detached, the thread is handed over here. A thread
// handed over is joined once it has run out (at the next hand-over, so that their stacks do not pile
// up in a long-running service), when a program waits for them (WaitForAll), and at the program's
// exit before the libraries it may still use are torn down: a thread that ran on past OpenSSL's exit
// cleanup would draw random bytes from its freed generators, or end without its per-thread state
// freed; one past the static objects' destruction would log into a destroyed logger.
//
// The exit join is registered once, after OpenSSL's initialisation (exit handlers run in the reverse
// order of their registration, so it runs before OpenSSL's cleanup and before the destruction of
// every static object made until then). It waits for every thread handed over: each has begun its
// end, which is bounded. Threads not handed over (still owned) are not waited for.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace veyra::util {

// One kind of thread handed over, with its own count of threads not joined yet (so that a program
// waits for the kind it made, not for every thread of the process). Kinds live for the whole
// program: make them with `new` and never destroy them (a thread may be handed over while static
// objects are destroyed).
class HandedOverThreads {
public:
    enum class Counting {
        eHandedOver,  // a thread counts from its hand-over until it is joined
        eStarted,     // a thread counts from Started() until Joined() or the join after its hand-over
    };

    explicit HandedOverThreads(Counting counting = Counting::eHandedOver);
    HandedOverThreads(const HandedOverThreads&) = delete;
    HandedOverThreads& operator=(const HandedOverThreads&) = delete;

    // With Counting::eStarted: a thread of this kind starts (registering the exit join when none is
    // yet), and its owner joined it itself.
    void Started();
    void Joined();

    // Hands over a thread to be joined later; `finished` is set by the thread as it leaves its work
    // (the join then waits only for its exit), or never (joined only by WaitForAll and at exit).
    // Threads handed over earlier that have finished are joined now. Past the exit join the thread
    // is detached: nothing is left to join it.
    void HandOver(std::thread thread, std::shared_ptr<const std::atomic<bool>> finished);
    // Hands over the calling thread itself: it counts as finished once it runs its thread-exit
    // destructors.
    void HandOverOwn(std::thread thread);

    // Waits at most `timeout` for every thread of this kind to be joined, joining those handed over
    // meanwhile; whether none is left.
    bool WaitForAll(std::chrono::milliseconds timeout);
    // Threads of this kind not joined yet.
    int Unjoined() const;

    // The kind of the threads that components hand over (JoinOrHandOver).
    static HandedOverThreads& Components();

private:
    friend struct HandedOverRegistry;
    const Counting m_counting;
    int m_unjoined = 0;  // under the registry's lock
};

// Ends an owned thread: joins it, or, when it is the calling thread (its owner ends on it), hands it
// over to HandedOverThreads::Components(). Does nothing for a thread that is not joinable. Never
// throws.
void JoinOrHandOver(std::thread& thread) noexcept;

}  // namespace veyra::util
