#pragma once
// The tunnels' I/O threads that are not joined yet. A tunnel joins its thread as it ends, except
// when its last holder was that thread itself (a read handler, or work a batch put off): the
// tunnel then ends on it, and the thread, which cannot join itself, is handed over here and
// joined once it has run out. At the program's exit the threads handed over are joined before the
// exit handlers tear down the libraries they use: a thread that ran on past OpenSSL's cleanup
// would draw random bytes from its freed generators, or end without its per-thread state freed.
// The tunnel threads are a kind of util::HandedOverThreads of their own, counted from their start.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace veyra::openvpn {

class TunnelThreads {
public:
    // A tunnel's thread starts: counted until it is joined. The first one registers the exit join
    // when none is yet (after OpenSSL starts, so that it runs before its cleanup).
    static void Started();
    // The tunnel joined its thread itself.
    static void Joined();
    // The tunnel ends on its own thread: joined later. `finished` is set by the thread as it leaves
    // its work; the join then waits only for the thread's exit (its per-thread state freed).
    static void HandOver(std::thread thread, std::shared_ptr<const std::atomic<bool>> finished);
    // Waits at most `timeout` for every tunnel thread to be joined (a tunnel released by everyone
    // else may still end on its thread a moment later); whether none is left.
    static bool WaitForAll(std::chrono::milliseconds timeout);
    // Tunnel threads not joined yet.
    static int Unjoined();
};

}  // namespace veyra::openvpn
