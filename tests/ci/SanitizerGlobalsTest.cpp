// The AddressSanitizer build compiles each function and datum into a section of its own and links
// with the unused sections dropped (and its globals' descriptions with them): the globals that stay
// keep their checks, and a read past the end of a global array is reported with the array's name.

#include <gtest/gtest.h>

namespace {

int g_checkedTable[10] = {1, 2, 3};
volatile int g_pastTheEnd = 10;

// Through a pointer: the undefined-behaviour checks of array bounds do not see the read.
int ReadAt(const int* table, int index) { return table[index]; }

TEST(SanitizerGlobalsTest, AReadPastAGlobalArrayIsReported) {
    EXPECT_EQ(ReadAt(g_checkedTable, 2), 3);
    EXPECT_DEATH(ReadAt(g_checkedTable, g_pastTheEnd),
                 "global-buffer-overflow.*SanitizerGlobalsTest.cpp:[0-9]+.*g_checkedTable");
}

}  // namespace
