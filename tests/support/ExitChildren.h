#pragma once
// A program that ends while one of its threads is still ending its owner: the test runs this test
// program again as a child whose exit lingers after OpenSSL's exit cleanup (as a sanitizer's leak
// check at exit does), so that a thread still running then meets the torn-down library; the child
// must exit 0.

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcesses.h"

namespace veyra::test {

// In a child whose environment has `variable`, the exit lingers a second after OpenSSL's cleanup.
// Called to initialise a namespace-scope constant, before OpenSSL starts: an exit handler registered
// before OpenSSL's runs after it.
inline bool LingerAfterExitCleanupIn(const char* variable) {
    if (std::getenv(variable)) std::atexit([] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
    return true;
}

// Draws random bytes for a while, as a connection's end seals its last message.
inline void UseOpenSslFor(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    unsigned char bytes[32];
    while (std::chrono::steady_clock::now() < end) {
        if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Runs the test `filter` of this program as a child with the given "NAME=value" entries and waits
// for its end: its wait status, or -1.
inline int RunThisProgramToItsEnd(const std::string& filter, std::vector<std::string> env) {
    const pid_t pid = SpawnThisProgram(filter, std::move(env));
    if (pid <= 0) return -1;
    int status = -1;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

// Whether a child's wait status is an exit with status 0.
inline ::testing::AssertionResult ExitedCleanly(int status) {
    if (status == -1) return ::testing::AssertionFailure() << "the child could not be run or waited for";
    if (WIFSIGNALED(status)) return ::testing::AssertionFailure() << "the child ended by signal " << WTERMSIG(status);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return ::testing::AssertionFailure() << "the child exited with status " << WEXITSTATUS(status);
    return ::testing::AssertionSuccess();
}

}  // namespace veyra::test
