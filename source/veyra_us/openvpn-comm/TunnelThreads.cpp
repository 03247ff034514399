#include "veyra_us/openvpn-comm/TunnelThreads.h"

#include <utility>

#include "util/threading_us/HandedOverThreads.h"

namespace veyra::openvpn {

namespace {

// A tunnel thread counts from its start until it is joined, by its tunnel or after its hand-over.
// Never destroyed: a tunnel may end on its thread while static objects are destroyed at exit.
util::HandedOverThreads& Threads() {
    static auto* threads = new util::HandedOverThreads(util::HandedOverThreads::Counting::eStarted);
    return *threads;
}

}  // namespace

void TunnelThreads::Started() { Threads().Started(); }

void TunnelThreads::Joined() { Threads().Joined(); }

void TunnelThreads::HandOver(std::thread thread, std::shared_ptr<const std::atomic<bool>> finished) {
    Threads().HandOver(std::move(thread), std::move(finished));
}

bool TunnelThreads::WaitForAll(std::chrono::milliseconds timeout) { return Threads().WaitForAll(timeout); }

int TunnelThreads::Unjoined() { return Threads().Unjoined(); }

}  // namespace veyra::openvpn
