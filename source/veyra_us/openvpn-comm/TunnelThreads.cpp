#include "veyra_us/openvpn-comm/TunnelThreads.h"

#include <openssl/crypto.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace veyra::openvpn {

namespace {

struct HandedOver {
    std::thread thread;
    std::shared_ptr<const std::atomic<bool>> finished;
};

// Never destroyed: a tunnel may end on its thread while static objects are destroyed at exit.
struct Registry {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<HandedOver> handedOver;
    int unjoined = 0;
    bool exitHandlerSet = false;
    bool exiting = false;
};

Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

// Joins the threads given, outside the lock, and counts them off.
void JoinAndCount(std::vector<HandedOver> threads) {
    if (threads.empty()) return;
    int joined = 0;
    for (auto& entry : threads) {
        if (entry.thread.get_id() == std::this_thread::get_id()) {
            entry.thread.detach();  // the exit runs on this tunnel's thread: it cannot wait for itself
        } else {
            entry.thread.join();
        }
        ++joined;
    }
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    registry.unjoined -= joined;
    registry.changed.notify_all();
}

// Takes the threads handed over that have left their work (all of them with `all`).
std::vector<HandedOver> TakeHandedOver(Registry& registry, bool all) {
    std::vector<HandedOver> taken;
    auto& list = registry.handedOver;
    for (auto it = list.begin(); it != list.end();) {
        if (all || it->finished->load()) {
            taken.push_back(std::move(*it));
            it = list.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

// At exit: every thread handed over has begun its tunnel's end, which is bounded (the exit
// message's wait at most): each is waited for. Threads of tunnels still held are left running.
void JoinAtExit() {
    Registry& registry = TheRegistry();
    std::vector<HandedOver> taken;
    {
        std::lock_guard guard(registry.lock);
        registry.exiting = true;
        taken = TakeHandedOver(registry, true);
    }
    JoinAndCount(std::move(taken));
}

}  // namespace

void TunnelThreads::Started() {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    ++registry.unjoined;
    if (!registry.exitHandlerSet) {
        registry.exitHandlerSet = true;
        // Exit handlers run in the reverse order of their registration: OpenSSL's, registered as
        // it starts, runs after this one.
        OPENSSL_init_crypto(0, nullptr);
        std::atexit(JoinAtExit);
    }
}

void TunnelThreads::Joined() {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    --registry.unjoined;
    registry.changed.notify_all();
}

void TunnelThreads::HandOver(std::thread thread, std::shared_ptr<const std::atomic<bool>> finished) {
    Registry& registry = TheRegistry();
    std::vector<HandedOver> done;
    {
        std::lock_guard guard(registry.lock);
        if (registry.exiting) {
            // Past the exit handler: nothing is left to join it.
            thread.detach();
            --registry.unjoined;
            registry.changed.notify_all();
            return;
        }
        // Threads handed over earlier that have run out are joined now, so that their stacks do
        // not pile up in a long-running service.
        done = TakeHandedOver(registry, false);
        registry.handedOver.push_back({std::move(thread), std::move(finished)});
        registry.changed.notify_all();
    }
    JoinAndCount(std::move(done));
}

bool TunnelThreads::WaitForAll(std::chrono::milliseconds timeout) {
    Registry& registry = TheRegistry();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::vector<HandedOver> taken;
        {
            std::unique_lock guard(registry.lock);
            // A thread handed over ends its tunnel within a bounded time: it is waited for.
            registry.changed.wait_until(guard, deadline,
                                        [&] { return registry.unjoined == 0 || !registry.handedOver.empty(); });
            if (registry.unjoined == 0) return true;
            if (registry.handedOver.empty()) return false;  // the deadline passed
            taken = TakeHandedOver(registry, true);
        }
        JoinAndCount(std::move(taken));
    }
}

int TunnelThreads::Unjoined() {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    return registry.unjoined;
}

}  // namespace veyra::openvpn
