/*
 * Checks that a slot answers the service set last, or the caller's fallback while it holds none.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "service/ReplaceableService.h"

namespace veyra::platform {
namespace {

struct Named {
    explicit Named(std::string name_) : name(std::move(name_)) {}
    std::string name;
};

TEST(ReplaceableServiceTest, AnswersTheServiceSetLastAndTheSystemsOwnWhileNoneIsSet) {
    // constinit makes the build fail if the slot needed run-time initialization.
    static constinit ReplaceableService<const Named> slot;  // usable before any constructor ran
    const auto system = std::make_shared<const Named>("system");
    // shared_ptr equality compares the object's address, so an equal name would not be enough.
    EXPECT_EQ(slot.Get(system), system);
    const auto first = std::make_shared<const Named>("first");
    const auto second = std::make_shared<const Named>("second");
    slot.Set(first);
    EXPECT_EQ(slot.Get(system), first);
    slot.Set(second);
    EXPECT_EQ(slot.Get(system), second);
    slot.Set(nullptr);
    EXPECT_EQ(slot.Get(system), system);
}

}  // namespace
}  // namespace veyra::platform
