#pragma once
// Runs a part of a test in a process of its own, for tests that change process-wide state for good
// (such as switching the HTTP transports off): the test program's other tests, and the same test run
// again, still find that state as it was.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace veyra::test {

// Runs body in a fresh image of the test program (the current test only); the calling test fails
// when a check in body fails or body does not return.
inline void RunInOwnProcess(const std::function<void()>& body) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a new image: no copy of this process's threads
    EXPECT_EXIT(
        {
            body();
            const bool failed = ::testing::Test::HasFailure();
            if (failed) std::fputs("a check failed in the test's own process\n", stderr);
            std::exit(failed ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace veyra::test
