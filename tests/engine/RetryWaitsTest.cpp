// The waits between a lost destination's attempts, on a clock moved by hand
// and a spread chosen by the test.

#include <gtest/gtest.h>

#include <chrono>

#include "engine/Destination.h"
#include "tests/engine/HandClock.h"

namespace orbelle::test {
namespace {

using namespace std::chrono_literals;

TEST(RetryWaits, GrowFromTwoSecondsToAMinuteSpreadByATenth) {
  // Each case: `failures` waits taken before (then a connection that went
  // live, when `liveBefore`), then one more wait, then the time that passes.
  struct Case {
    const char* name;
    double spread;  // 0: a tenth shorter, 0.5: none, 1: a tenth longer
    int failures;
    bool liveBefore;
    bool reconnectNow;
    std::chrono::milliseconds passed;
    std::chrono::milliseconds wait;
    int secondsToRetry;
  };
  const Case cases[] = {
      {"the first wait is two seconds", 0.5, 0, false, false, 0ms, 2000ms, 2},
      {"each failure makes it half as long again", 0.5, 1, false, false, 0ms, 3000ms, 3},
      {"and again", 0.5, 2, false, false, 0ms, 4500ms, 5},
      {"rounded down to the millisecond", 0.5, 5, false, false, 0ms, 15187ms, 16},
      {"the last step under a minute", 0.5, 8, false, false, 0ms, 51257ms, 52},
      {"it grows to a minute", 0.5, 9, false, false, 0ms, 60000ms, 60},
      {"and no further", 0.5, 14, false, false, 0ms, 60000ms, 60},
      {"the least spread is a tenth shorter", 0.0, 0, false, false, 0ms, 1800ms, 2},
      {"the most spread is a tenth longer", 1.0, 0, false, false, 0ms, 2200ms, 3},
      {"a minute spread shorter", 0.0, 9, false, false, 0ms, 54000ms, 54},
      {"a minute spread longer", 1.0, 9, false, false, 0ms, 66000ms, 66},
      {"a connection that went live starts over at two seconds", 0.5, 4, true, false, 0ms, 2000ms,
       2},
      {"the seconds left are rounded up", 0.5, 0, false, false, 1001ms, 2000ms, 1},
      {"none are left once the attempt is due", 0.5, 0, false, false, 2500ms, 2000ms, 0},
      {"reconnectNow makes the attempt due at once", 0.5, 3, false, true, 0ms, 6750ms, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandClock hand;
    RetryWaits waits(hand.clock(), [&] { return c.spread; });
    for (int i = 0; i < c.failures; ++i) waits.next();
    if (c.liveBefore) waits.reset();
    const PolicyTime asked = hand.at;
    EXPECT_EQ(waits.next(), c.wait);
    if (c.reconnectNow) {
      waits.reconnectNow();
      EXPECT_EQ(waits.retryAt(), asked);
    } else {
      EXPECT_EQ(waits.retryAt(), asked + c.wait);
    }
    hand.at += c.passed;
    EXPECT_EQ(waits.secondsToRetry(), c.secondsToRetry);
  }
}

}  // namespace
}  // namespace orbelle::test
