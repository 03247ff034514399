/*
 * Keeps a separate batch record for each thread, so no locking is needed. Scopes count nesting
 * depth, Defer collects flushes while the depth is above zero, and the outermost scope's
 * destructor or FlushNow runs them.
 */
#include "util/threading_us/BatchScope.h"

#include <utility>
#include <vector>

namespace veyra::util {
namespace {

struct Pending {
    std::weak_ptr<const void> owner;
    void* object;
    BatchScope::FlushFn flush;
};

struct ThreadBatch {
    int depth = 0;
    int wakesDeferred = 0;  // BatchWakesDeferred alive on the thread
    std::vector<Pending> pending;
    // Swapped with pending while the flushes run; both keep their storage from batch to batch.
    std::vector<Pending> running;
};

ThreadBatch& Current() {
    thread_local ThreadBatch batch;
    return batch;
}

void RunPending(ThreadBatch& batch) {
    // A flush may register more; those run in the next turn of the loop.
    while (!batch.pending.empty()) {
        // Flushes may append to pending, which could reallocate it; iterating over the swapped-out
        // vector keeps the loop valid.
        batch.running.swap(batch.pending);
        for (auto& item : batch.running) {
            if (const auto owner = item.owner.lock()) item.flush(item.object);
        }
        batch.running.clear();
    }
}

}  // namespace

BatchScope::BatchScope() noexcept { ++Current().depth; }

BatchScope::~BatchScope() {
    ThreadBatch& batch = Current();
    // The depth drops only after the flushes, so they can still defer work, and a scope opened
    // inside one goes from 1 to 2 and back without starting another run.
    if (batch.depth == 1) RunPending(batch);
    --batch.depth;
}

bool BatchScope::Open() noexcept { return Current().depth > 0; }

bool BatchScope::Defer(const std::weak_ptr<const void>& owner, void* object, FlushFn flush) {
    ThreadBatch& batch = Current();
    if (batch.depth == 0 || owner.expired()) return false;
    // Searches pending only, so an object whose flush is already running can register again for
    // the next turn.
    for (const auto& item : batch.pending)
        if (item.object == object) return true;
    batch.pending.push_back({owner, object, flush});
    return true;
}

bool BatchScope::Deferred(const void* object) noexcept {
    ThreadBatch& batch = Current();
    if (batch.depth == 0) return false;
    for (const auto& item : batch.pending)
        if (item.object == object) return !item.owner.expired();
    return false;
}

void BatchScope::FlushNow() { RunPending(Current()); }

BatchWakesDeferred::BatchWakesDeferred() noexcept { ++Current().wakesDeferred; }

BatchWakesDeferred::~BatchWakesDeferred() { --Current().wakesDeferred; }

bool BatchWakesDeferred::Active() noexcept {
    const ThreadBatch& batch = Current();
    return batch.wakesDeferred > 0 && batch.depth > 0;
}

}  // namespace veyra::util
