#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "fd/UniqueFd.h"

namespace veyra::platform {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A pipe's two ends, each a descriptor the test owns until it hands it to a holder.
struct Pipe {
    int ends[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0); }
};

TEST(UniqueFdTest, EachDescriptorIsClosedOnceAndOnlyByItsHolder) {
    Pipe pipe;
    {
        UniqueFd reader(pipe.ends[0]);
        UniqueFd writer(pipe.ends[1]);
        EXPECT_TRUE(reader.Valid());
        // Moving hands the descriptor on: the source holds nothing and closes nothing.
        UniqueFd moved(std::move(reader));
        EXPECT_FALSE(reader.Valid());
        EXPECT_EQ(moved.Get(), pipe.ends[0]);
        // Released, the descriptor outlives its holder.
        EXPECT_EQ(writer.Release(), pipe.ends[1]);
        EXPECT_EQ(writer.Get(), -1);
    }
    EXPECT_FALSE(IsOpen(pipe.ends[0]));
    EXPECT_TRUE(IsOpen(pipe.ends[1]));
    ::close(pipe.ends[1]);
}

TEST(UniqueFdTest, AHolderGivenAnotherDescriptorClosesTheOneItHeld) {
    Pipe pipe;
    UniqueFd holder(pipe.ends[0]);
    // Given the descriptor it holds already, it keeps it open.
    holder.Reset(pipe.ends[0]);
    EXPECT_TRUE(IsOpen(pipe.ends[0]));
    holder.Reset(pipe.ends[1]);
    EXPECT_FALSE(IsOpen(pipe.ends[0]));
    EXPECT_TRUE(IsOpen(pipe.ends[1]));
    // A move onto a holder closes what the target held.
    Pipe other;
    UniqueFd source(other.ends[0]);
    holder = std::move(source);
    EXPECT_FALSE(IsOpen(pipe.ends[1]));
    EXPECT_EQ(holder.Get(), other.ends[0]);
    holder.Reset();
    EXPECT_FALSE(IsOpen(other.ends[0]));
    ::close(other.ends[1]);
}

}  // namespace
}  // namespace veyra::platform
