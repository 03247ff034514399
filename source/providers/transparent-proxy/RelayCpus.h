#pragma once
// Where the relay threads run. With no more threads than CPUs the process may use, each thread
// keeps to its own share of those CPUs, and the kernel hands a new connection to the listener of
// the thread of the CPU that handled the connection's first packet. For a local application that
// is the application's own CPU: the flow is accepted, decided and relayed there, and neither the
// accept nor the answer's way back to the application waits for another CPU to wake up.

#include <linux/filter.h>

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <vector>

namespace veyra::provider {

struct RelayCpuPlan {
    // All the CPUs of the plan: where a thread with bulk work may run.
    std::vector<int> cpus;
    // The CPUs of each relay thread; all empty when the threads are not tied to CPUs.
    std::vector<std::vector<int>> threadCpus;
    // The listener picker of each address family's group of listeners (one listener per thread,
    // in thread order); empty when the kernel's hash of the connection picks.
    std::vector<sock_filter> steering;
};

// The CPUs this process may run on, in ascending order (empty when unknown).
std::vector<int> AllowedCpus();

// Thread i keeps to the CPUs at positions i, i + threads, ... of cpus, and a connection handled on
// one of them goes to listener i. One thread, or more threads than CPUs: no plan.
RelayCpuPlan PlanRelayCpus(const std::vector<int>& cpus, std::size_t threads);

// Keeps the calling thread on cpus (nothing to do when empty).
[[nodiscard]] boost::system::error_code KeepThreadOn(const std::vector<int>& cpus);

// Makes program pick the listener, out of the group listener belongs to (the sockets that listen
// on its address and port with SO_REUSEPORT, in the order they started listening).
[[nodiscard]] boost::system::error_code AttachSteering(int listener, const std::vector<sock_filter>& program);

}  // namespace veyra::provider
