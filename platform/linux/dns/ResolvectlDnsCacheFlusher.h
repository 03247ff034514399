#pragma once
// Flushes the caches of systemd-resolved by running "resolvectl flush-caches" (argument vector,
// no shell) and waiting for it. A machine without the resolver tool has no cache to flush: that is
// logged and nothing else happens.

#include <string>
#include <vector>

#include "dns/DnsCacheFlusher.h"

namespace veyra::platform {

class ResolvectlDnsCacheFlusher final : public DnsCacheFlusher {
public:
    // The program is searched in PATH; tests may pass another one.
    explicit ResolvectlDnsCacheFlusher(std::string program = "/usr/bin/resolvectl") : m_program(std::move(program)) {}
    void FlushCaches() override;

private:
    std::string m_program;
};

// Runs the program (searched in PATH when it holds no slash) with the arguments and waits for it.
// The exit status, or -1 with errno set when it could not be started (ENOENT: no such program).
int RunProgram(const std::vector<std::string>& argv);

}  // namespace veyra::platform
