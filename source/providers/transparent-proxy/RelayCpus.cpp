#include "providers/transparent-proxy/RelayCpus.h"

#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace veyra::provider {

std::vector<int> AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

RelayCpuPlan PlanRelayCpus(const std::vector<int>& cpus, std::size_t threads) {
    RelayCpuPlan plan;
    // Two instructions per CPU and three more: within the kernel's limit of a classic program.
    if (threads < 2 || threads > cpus.size() || 2 * cpus.size() + 3 > BPF_MAXINSNS) return plan;
    plan.cpus = cpus;
    plan.threadCpus.resize(threads);
    for (std::size_t at = 0; at < cpus.size(); ++at) plan.threadCpus[at % threads].push_back(cpus[at]);
    // A = the CPU handling the packet; its thread's listener, or past the last listener (the
    // kernel then picks by the connection's hash) for a CPU the plan does not know.
    plan.steering.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_CPU)));
    for (std::size_t at = 0; at < cpus.size(); ++at) {
        plan.steering.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(cpus[at]), 0, 1));
        plan.steering.push_back(BPF_STMT(BPF_RET | BPF_K, static_cast<uint32_t>(at % threads)));
    }
    plan.steering.push_back(BPF_STMT(BPF_RET | BPF_K, UINT32_MAX));
    return plan;
}

boost::system::error_code KeepThreadOn(const std::vector<int>& cpus) {
    if (cpus.empty()) return {};
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus)
        if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
    const int failed = ::pthread_setaffinity_np(::pthread_self(), sizeof(set), &set);
    return failed == 0 ? boost::system::error_code()
                       : boost::system::error_code(failed, boost::system::system_category());
}

boost::system::error_code AttachSteering(int listener, const std::vector<sock_filter>& program) {
    sock_fprog fprog{};
    fprog.len = static_cast<unsigned short>(program.size());
    fprog.filter = const_cast<sock_filter*>(program.data());
    if (::setsockopt(listener, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &fprog, sizeof(fprog)) != 0)
        return {errno, boost::system::system_category()};
    return {};
}

}  // namespace veyra::provider
