#include "util/threading_us/HandedOverThreads.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace veyra::util {

struct HandedOverRegistry {
    struct Entry {
        std::thread thread;
        std::shared_ptr<const std::atomic<bool>> finished;
        HandedOverThreads* kind;
    };

    std::mutex lock;
    std::condition_variable changed;
    std::vector<Entry> handedOver;
    bool exitJoinSet = false;
    bool exiting = false;

    // Never destroyed: a thread may be handed over while static objects are destroyed at exit.
    static HandedOverRegistry& Get() {
        static HandedOverRegistry* registry = new HandedOverRegistry;
        return *registry;
    }

    // Under the lock.
    void SetExitJoin() {
        if (exitJoinSet) return;
        exitJoinSet = true;
        // OpenSSL registers its cleanup as it starts: started first, it runs after the join. The
        // call must ask for something (its error texts): asked for nothing, it returns at once
        // without starting anything, and a library started later would be cleaned up first.
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        std::atexit(JoinAtExit);
    }

    // Under the lock: the entries of `kind` (of every kind when null) that have finished (all of
    // them with `all`).
    std::vector<Entry> Take(const HandedOverThreads* kind, bool all) {
        std::vector<Entry> taken;
        for (auto it = handedOver.begin(); it != handedOver.end();) {
            if ((kind == nullptr || it->kind == kind) && (all || (it->finished && it->finished->load()))) {
                taken.push_back(std::move(*it));
                it = handedOver.erase(it);
            } else {
                ++it;
            }
        }
        return taken;
    }

    bool Holds(const HandedOverThreads& kind) const {
        return std::any_of(handedOver.begin(), handedOver.end(), [&](const Entry& e) { return e.kind == &kind; });
    }

    // Outside the lock: joins the entries and counts them off their kinds.
    void JoinAndCount(std::vector<Entry> entries) {
        if (entries.empty()) return;
        for (auto& entry : entries) {
            if (entry.thread.get_id() == std::this_thread::get_id())
                entry.thread.detach();  // the exit runs on this very thread: it cannot wait for itself
            else
                entry.thread.join();
        }
        std::lock_guard guard(lock);
        for (const auto& entry : entries) --entry.kind->m_unjoined;
        changed.notify_all();
    }

    static void JoinAtExit() {
        HandedOverRegistry& registry = Get();
        std::vector<Entry> taken;
        {
            std::lock_guard guard(registry.lock);
            registry.exiting = true;
            taken = registry.Take(nullptr, true);
        }
        registry.JoinAndCount(std::move(taken));
    }
};

namespace {

// Set as the calling thread runs its thread-exit destructors: the flags of its own hand-overs.
struct ExitMarks {
    std::vector<std::shared_ptr<std::atomic<bool>>> flags;
    ~ExitMarks() {
        for (const auto& flag : flags) flag->store(true);
    }
};
thread_local ExitMarks t_exitMarks;

}  // namespace

HandedOverThreads::HandedOverThreads(Counting counting) : m_counting(counting) {}

void HandedOverThreads::Started() {
    HandedOverRegistry& registry = HandedOverRegistry::Get();
    std::lock_guard guard(registry.lock);
    registry.SetExitJoin();
    ++m_unjoined;
}

void HandedOverThreads::Joined() {
    HandedOverRegistry& registry = HandedOverRegistry::Get();
    std::lock_guard guard(registry.lock);
    --m_unjoined;
    registry.changed.notify_all();
}

void HandedOverThreads::HandOver(std::thread thread, std::shared_ptr<const std::atomic<bool>> finished) {
    if (!thread.joinable()) return;
    HandedOverRegistry& registry = HandedOverRegistry::Get();
    std::vector<HandedOverRegistry::Entry> done;
    {
        std::lock_guard guard(registry.lock);
        if (registry.exiting) {
            thread.detach();
            if (m_counting == Counting::eStarted) --m_unjoined;
            registry.changed.notify_all();
            return;
        }
        registry.SetExitJoin();
        if (m_counting == Counting::eHandedOver) ++m_unjoined;
        done = registry.Take(nullptr, false);
        registry.handedOver.push_back({std::move(thread), std::move(finished), this});
        registry.changed.notify_all();
    }
    registry.JoinAndCount(std::move(done));
}

void HandedOverThreads::HandOverOwn(std::thread thread) {
    if (!thread.joinable()) return;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    if (thread.get_id() == std::this_thread::get_id()) t_exitMarks.flags.push_back(finished);
    HandOver(std::move(thread), std::move(finished));
}

bool HandedOverThreads::WaitForAll(std::chrono::milliseconds timeout) {
    HandedOverRegistry& registry = HandedOverRegistry::Get();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::vector<HandedOverRegistry::Entry> taken;
        {
            std::unique_lock guard(registry.lock);
            registry.changed.wait_until(guard, deadline, [&] { return m_unjoined == 0 || registry.Holds(*this); });
            if (m_unjoined == 0) return true;
            if (!registry.Holds(*this)) return false;  // the deadline passed
            // A thread handed over ends within a bounded time: it is waited for.
            taken = registry.Take(this, true);
        }
        registry.JoinAndCount(std::move(taken));
    }
}

int HandedOverThreads::Unjoined() const {
    HandedOverRegistry& registry = HandedOverRegistry::Get();
    std::lock_guard guard(registry.lock);
    return m_unjoined;
}

HandedOverThreads& HandedOverThreads::Components() {
    static HandedOverThreads* kind = new HandedOverThreads(Counting::eHandedOver);
    return *kind;
}

void JoinOrHandOver(std::thread& thread) noexcept {
    if (!thread.joinable()) return;
    try {
        if (thread.get_id() == std::this_thread::get_id())
            HandedOverThreads::Components().HandOverOwn(std::move(thread));
        else
            thread.join();
    } catch (...) {
        if (thread.joinable()) thread.detach();
    }
}

}  // namespace veyra::util
