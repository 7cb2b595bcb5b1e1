/*
 * Checks that a dead page is reloaded at most three times within a minute, and that the budget
 * then returns. Each case replays a list of deaths on a clock set by hand, so no real time passes.
 */
#include "core/shell/page_recovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace parlivo::shell {
namespace {

using std::chrono::milliseconds;

/// One page death: when it happens, from the first one, and whether the page is reloaded.
struct Death {
  milliseconds at;
  bool reloaded;
};

// Deaths must be in time order, since each answer depends on the reloads granted before it.
struct RecoveryCase {
  const char* name;
  std::vector<Death> deaths;
};

TEST(PageRecoveryBudget, ReloadsThreeTimesAMinute) {
  // In the third case, 61 s opens a new minute that also covers 62 and 63 s. A sliding minute
  // would still count 50, 55 and 61 s at 62 s, and refuse.
  const RecoveryCase cases[] = {
      {"the fourth death within the minute is not reloaded",
       {{milliseconds(0), true},
        {milliseconds(10'000), true},
        {milliseconds(20'000), true},
        {milliseconds(30'000), false}}},
      {"the budget comes back once the minute is over",
       {{milliseconds(0), true},
        {milliseconds(1'000), true},
        {milliseconds(2'000), true},
        {milliseconds(3'000), false},
        {milliseconds(59'000), false},
        {milliseconds(60'001), true}}},
      {"the minute runs from its first reload, not from the latest ones",
       {{milliseconds(0), true},
        {milliseconds(50'000), true},
        {milliseconds(55'000), true},
        {milliseconds(61'000), true},
        {milliseconds(62'000), true},
        {milliseconds(63'000), true},
        {milliseconds(64'000), false}}},
      {"deaths far apart are always reloaded",
       {{milliseconds(0), true},
        {milliseconds(100'000), true},
        {milliseconds(200'000), true},
        {milliseconds(300'000), true},
        {milliseconds(400'000), true}}},
  };
  for (const auto& [name, deaths] : cases) {
    // Any start will do: the clock's own zero included.
    PageRecoveryBudget::Clock::time_point now{};
    // A new budget per case, reading now by reference, so now must be declared first.
    PageRecoveryBudget budget([&now] { return now; });
    for (const auto& [at, reloaded] : deaths) {
      now = PageRecoveryBudget::Clock::time_point{} + at;
      EXPECT_EQ(budget.allow_reload(), reloaded) << name << ", at " << at.count() << " ms";
    }
  }
}

}  // namespace
}  // namespace parlivo::shell
