// The relay's flow budget: the places root and the console user keep, and the shares of the other
// accounts, which shrink as more accounts hold flows so that the next account still finds places.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "providers/transparent-proxy/FlowBudget.h"

namespace veyra::provider {
namespace {

constexpr uint32_t kConsole = 4242;
constexpr std::optional<uint32_t> kUnknown = std::nullopt;

// One account asks for `wanted` new flows and keeps those it gets.
struct Ask {
    std::optional<uint32_t> uid;
    std::size_t wanted;
    std::size_t granted;
};

struct Case {
    const char* name;
    FlowBudget::Limits limits;
    std::vector<Ask> asks;  // in order, each holding what it got
};

// As the field saw it: 9,232 places, at most 2,308 for one account.
const FlowBudget::Limits kField{9232, 2308, std::nullopt};
// Scaled down: 200 places, at most 50 for one account, 12 each for root and the console user.
const FlowBudget::Limits kSmall{200, 50, std::nullopt};

const Case kCases[] = {
    {"one account alone has at most its bound", kSmall, {{4001, 100, 50}}},
    {"four accounts each asking for more than a quarter leave a fifth, root and the console user new flows",
     kField,
     {{4001, 2400, 2308},
      {4002, 2400, 2308},
      {4003, 2400, 1731},
      {4004, 2400, 866},
      {65534, 1, 1},
      {0, 1, 1},
      {kConsole, 1, 1}}},
    {"each account's share shrinks as more accounts hold flows",
     kSmall,
     {{4001, 60, 50}, {4002, 60, 50}, {4003, 60, 38}, {4004, 60, 19}, {4005, 60, 10}, {4006, 60, 5}}},
    {"root and the console user keep their own places when the shared ones are taken",
     FlowBudget::Limits{64, 64, 8},
     {{4001, 64, 24},
      {4002, 64, 12},
      {4003, 64, 6},
      {4004, 64, 3},
      {4005, 64, 2},
      {4006, 64, 1},
      {0, 8, 8},
      {kConsole, 8, 8}}},
    {"flows of unknown owners are one account", kSmall, {{kUnknown, 100, 50}, {4001, 100, 50}}},
    {"root beyond its own places shares the others as any account",
     kSmall,
     {{0, 200, 12 + 50}, {kConsole, 200, 12 + 50}, {4001, 200, 38}, {4002, 1, 1}}},
    {"places set aside are never more than the total",
     FlowBudget::Limits{10, 10, 100},
     {{0, 20, 5}, {kConsole, 20, 5}}},
};

class FlowBudgetShares : public ::testing::TestWithParam<Case> {};

TEST_P(FlowBudgetShares, EachAccountGetsWhatItsShareAllows) {
    const Case& c = GetParam();
    auto budget = FlowBudget::Create(c.limits, [](uint32_t uid) { return uid == kConsole; });
    std::vector<std::shared_ptr<void>> held;
    std::size_t total = 0;
    for (const Ask& ask : c.asks) {
        std::size_t granted = 0;
        for (std::size_t i = 0; i < ask.wanted; ++i)
            if (auto place = budget->Acquire(ask.uid)) {
                held.push_back(std::move(place));
                ++granted;
            }
        total += granted;
        EXPECT_EQ(granted, ask.granted) << "uid " << (ask.uid ? std::to_string(*ask.uid) : "unknown");
        EXPECT_EQ(budget->InUse(ask.uid), granted);
    }
    EXPECT_EQ(budget->InUse(), total);
    EXPECT_LE(total, c.limits.total);
}

INSTANTIATE_TEST_SUITE_P(Table, FlowBudgetShares, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return "case" + std::to_string(info.index);
                         });

TEST(FlowBudgetTest, APlaceGoesBackWhereItCameFromWhenItsFlowEnds) {
    bool console = true;
    auto budget = FlowBudget::Create(FlowBudget::Limits{64, 64, 8}, [&](uint32_t uid) { return console && uid == 7; });
    std::vector<std::shared_ptr<void>> first;
    while (auto place = budget->Acquire(7)) first.push_back(std::move(place));
    EXPECT_EQ(first.size(), 8u + 24u);  // its own places, then half of the shared ones
    // Another account is the console user now: the console places of the first are still taken.
    console = false;
    EXPECT_EQ(budget->Acquire(7), nullptr) << "an ordinary account with half of the shared places";
    first.clear();
    EXPECT_EQ(budget->InUse(), 0u);
    EXPECT_EQ(budget->InUse(7), 0u);
    std::vector<std::shared_ptr<void>> again;
    while (auto place = budget->Acquire(7)) again.push_back(std::move(place));
    EXPECT_EQ(again.size(), 24u);
    EXPECT_GT(budget->Refused(), 0u);
    // Tokens may outlive their budget.
    budget.reset();
    again.clear();
}

TEST(FlowBudgetTest, TheDescriptorLimitAndABoundSizeTheBudget) {
    const FlowBudget::Limits plain = FlowBudget::FromDescriptorLimit();
    EXPECT_GE(plain.total, 64u);
    EXPECT_EQ(plain.perUser, std::max<std::size_t>(plain.total / 4, 16));
    ::setenv("VEYRA_MAX_FLOWS", "200", 1);
    const FlowBudget::Limits bounded = FlowBudget::FromDescriptorLimit();
    ::unsetenv("VEYRA_MAX_FLOWS");
    EXPECT_EQ(bounded.total, std::min<std::size_t>(plain.total, 200));
    EXPECT_EQ(FlowBudget::Create(FlowBudget::Limits{9232, 2308, std::nullopt})->Reserved(), 577u);
}

}  // namespace
}  // namespace veyra::provider
