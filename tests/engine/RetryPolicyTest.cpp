// When a lost publication tries again, and when a destination that connects
// forces a key frame: each policy on a clock moved by hand (the tick counter
// set by the test for the channel's).

#include <gtest/gtest.h>

#include <chrono>

#include "engine/RetryPolicy.h"
#include "support/SetTicks.h"
#include "tests/engine/HandClock.h"

namespace orbelle::test {
namespace {

using namespace std::chrono_literals;

TEST(RetryWaits, GrowFromTwoSecondsToAMinuteSpreadByATenth) {
  // Each case: `failures` failed attempts before; then, when `liveFor` is
  // not negative, a connection that went live and was lost after that long
  // (its loss gives the wait), else one more failed attempt; then the time
  // that passes.
  struct Case {
    const char* name;
    double spread;  // 0: a tenth shorter, 0.5: none, 1: a tenth longer
    int failures;
    std::chrono::milliseconds liveFor;
    bool reconnectNow;
    std::chrono::milliseconds passed;
    std::chrono::milliseconds wait;
    int secondsToRetry;
  };
  constexpr auto never = -1ms;
  const Case cases[] = {
      {"the first wait is two seconds", 0.5, 0, never, false, 0ms, 2000ms, 2},
      {"each failure makes it half as long again", 0.5, 1, never, false, 0ms, 3000ms, 3},
      {"and again", 0.5, 2, never, false, 0ms, 4500ms, 5},
      {"rounded down to the millisecond", 0.5, 5, never, false, 0ms, 15187ms, 16},
      {"the last step under a minute", 0.5, 8, never, false, 0ms, 51257ms, 52},
      {"it grows to a minute", 0.5, 9, never, false, 0ms, 60000ms, 60},
      {"and no further", 0.5, 14, never, false, 0ms, 60000ms, 60},
      {"the least spread is a tenth shorter", 0.0, 0, never, false, 0ms, 1800ms, 2},
      {"the most spread is a tenth longer", 1.0, 0, never, false, 0ms, 2200ms, 3},
      {"a minute spread shorter", 0.0, 9, never, false, 0ms, 54000ms, 54},
      {"a minute spread longer", 1.0, 9, never, false, 0ms, 66000ms, 66},
      {"a connection live for 30 s starts over at two seconds", 0.5, 4, 30s, false, 0ms, 2000ms, 2},
      {"one dropped at once goes on growing", 0.5, 4, 1s, false, 0ms, 10125ms, 11},
      {"one dropped just short of 30 s too", 0.5, 4, 29999ms, false, 0ms, 10125ms, 11},
      {"the first loss of a first connection is two seconds", 0.5, 0, 1s, false, 0ms, 2000ms, 2},
      {"the seconds left are rounded up", 0.5, 0, never, false, 1001ms, 2000ms, 1},
      {"none are left once the attempt is due", 0.5, 0, never, false, 2500ms, 2000ms, 0},
      {"reconnectNow makes the attempt due at once", 0.5, 3, never, true, 0ms, 6750ms, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandClock hand;
    RetryWaits waits(hand.clock(), [&] { return c.spread; });
    for (int i = 0; i < c.failures; ++i) waits.failed();
    if (c.liveFor >= 0ms) {
      waits.connected();
      hand.at += c.liveFor;
      waits.lost();
    } else {
      waits.failed();
    }
    const PolicyTime asked = hand.at;
    EXPECT_EQ(waits.retryAt(), asked + c.wait);
    EXPECT_FALSE(waits.begin());
    if (c.reconnectNow) {
      waits.reconnectNow();
      EXPECT_EQ(waits.retryAt(), asked);
    }
    hand.at += c.passed;
    EXPECT_EQ(waits.secondsToRetry(), c.secondsToRetry);
    EXPECT_EQ(waits.begin(), c.secondsToRetry == 0);
  }
}

// The channel's attempts: at least 501 ticks after the loss and after the
// start of each attempt, right across the counter's wrap; nothing begins
// before a loss.
TEST(ChannelRetrySpacing, AttemptsAtLeast501TicksAfterTheLossAndEachOther) {
  struct Case {
    const char* name;
    uint32_t lostAt;
    uint32_t askedAt;
    bool begins;
    int secondsToRetry;  // asked just before
  };
  const Case cases[] = {
      {"at once after the loss", 1000, 1000, false, 9},
      {"500 ticks after", 1000, 1500, false, 1},
      {"501 ticks after", 1000, 1501, true, 1},
      {"long after", 1000, 90000, true, 0},
      {"across the wrap, 500 ticks", 0xFFFFFF00u, 0xFFFFFF00u + 500u, false, 1},
      {"across the wrap, 501 ticks", 0xFFFFFF00u, 0xFFFFFF00u + 501u, true, 1},
      {"a loss at tick 0 counts from tick 1", 0, 502, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetTicks ticks(c.lostAt);
    ChannelRetrySpacing spacing;
    EXPECT_FALSE(spacing.begin()) << "nothing is lost yet";
    spacing.lost();
    EXPECT_NE(spacing.since(), 0u);
    EXPECT_EQ(spacing.askAgainAt(), PolicyTime::max()) << "no timer: a frame asks";
    ticks.set(c.askedAt - 1);
    if (c.askedAt != c.lostAt) {
      EXPECT_EQ(spacing.secondsToRetry(), c.secondsToRetry);
    }
    ticks.set(c.askedAt);
    EXPECT_EQ(spacing.begin(), c.begins);
    if (!c.begins) continue;
    // The attempt failed: the next waits 501 ticks from this one's start.
    EXPECT_EQ(spacing.since(), c.askedAt == 0 ? 1u : c.askedAt);
    spacing.failed();
    ticks.set(c.askedAt + 500);
    EXPECT_FALSE(spacing.begin());
    ticks.set(c.askedAt + 501);
    EXPECT_TRUE(spacing.begin());
  }
  SetTicks ticks(7000);
  ChannelRetrySpacing spacing;
  spacing.lost();
  spacing.reconnectNow();
  EXPECT_TRUE(spacing.begin()) << "the user asked";
  spacing.clear();
  ticks.advance(100000);
  EXPECT_FALSE(spacing.begin()) << "a stop forgets the loss";
}

TEST(KeyFrameGate, ForcesOnlyWhenKeyFramesAreSparseAndAtMostOneEveryTwoSeconds) {
  struct Case {
    const char* name;
    std::chrono::seconds spacing;
    std::chrono::milliseconds apart;  // between two destinations' requests
    bool first, second;
  };
  const Case cases[] = {
      {"every 2 s: the encoder's own comes soon enough", 2s, 5000ms, false, false},
      {"every second: likewise", 1s, 5000ms, false, false},
      {"every 33 s: one is forced", 33s, 5000ms, true, true},
      {"two at once: one forced", 33s, 0ms, true, false},
      {"just under 2 s apart: one", 10s, 1999ms, true, false},
      {"2 s apart: both", 10s, 2000ms, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandClock hand;
    KeyFrameGate gate(c.spacing, hand.clock());
    EXPECT_EQ(gate.force(), c.first);
    hand.at += c.apart;
    EXPECT_EQ(gate.force(), c.second);
  }
}

}  // namespace
}  // namespace orbelle::test
