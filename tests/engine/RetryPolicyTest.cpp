// When a lost publication tries again, and when a destination that connects
// forces a key frame: each policy on a clock moved by hand.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "engine/RetryPolicy.h"
#include "support/SetTicks.h"
#include "tests/engine/HandClock.h"

namespace orbelle::test {
namespace {

using namespace std::chrono_literals;

TEST(RetryWaits, GrowFromTwoSecondsToTwentySecondsSpreadByATenth) {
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
      {"it grows to twenty seconds", 0.5, 6, never, false, 0ms, 20000ms, 20},
      {"and no further", 0.5, 14, never, false, 0ms, 20000ms, 20},
      {"the least spread is a tenth shorter", 0.0, 0, never, false, 0ms, 1800ms, 2},
      {"the most spread is a tenth longer", 1.0, 0, never, false, 0ms, 2200ms, 3},
      {"twenty seconds spread shorter", 0.0, 9, never, false, 0ms, 18000ms, 18},
      {"twenty seconds spread longer", 1.0, 9, never, false, 0ms, 22000ms, 22},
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
// start of each attempt, right across the counter's wrap, and only with a
// frame that arrives once one is due: nothing begins by the clock alone.
TEST(ChannelRetrySpacing, AttemptsComeWithFramesAtLeast501TicksApart) {
  // Ticks are counted from `lostAt`; each frame arrives at its tick and
  // begins an attempt or not.
  struct Frame {
    uint32_t at;
    bool begins;
  };
  struct Case {
    const char* name;
    uint32_t lostAt;
    std::vector<Frame> frames;
    uint32_t since;  // the loss's tick, then the last attempt's, at the end
  };
  const Case cases[] = {
      {"no frame arrives: nothing begins, however long", 1000, {}, 1000},
      {"frames before 501 ticks begin nothing",
       1000,
       {{0, false}, {250, false}, {500, false}},
       1000},
      {"the first frame at 501 ticks begins one", 1000, {{500, false}, {501, true}}, 1501},
      {"the next waits 501 ticks from that attempt",
       1000,
       {{501, true}, {600, false}, {1001, false}, {1002, true}},
       2002},
      {"frames that stop and come back late begin one at once",
       1000,
       {{100, false}, {90000, true}, {90001, false}},
       91000},
      {"across the wrap, 500 ticks", 0xFFFFFF00u, {{500, false}}, 0xFFFFFF00u},
      {"across the wrap, 501 ticks", 0xFFFFFF00u, {{501, true}}, 0xFFFFFF00u + 501u},
      {"a loss at tick 0 counts from tick 1", 0, {{501, false}, {502, true}}, 502},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandClock hand;
    const auto atTick = [](uint32_t tick) {
      return PolicyTime{} + std::chrono::ceil<PolicyTime::duration>(
                                std::chrono::duration<int64_t, std::ratio<1, 60>>(tick));
    };
    hand.at = atTick(c.lostAt);
    ChannelRetrySpacing spacing(hand.clock());
    EXPECT_FALSE(spacing.frameArrived()) << "nothing is lost yet";
    spacing.lost();
    EXPECT_EQ(spacing.askAgainAt(), PolicyTime::max()) << "no timer: a frame begins it";
    for (const Frame& f : c.frames) {
      SCOPED_TRACE(f.at);
      hand.at = atTick(c.lostAt + f.at);
      EXPECT_EQ(spacing.frameArrived(), f.begins);
      EXPECT_EQ(spacing.secondsToRetry(), f.begins ? 9 : spacing.secondsToRetry());
    }
    EXPECT_EQ(spacing.since(), c.since);
  }
  // The user's attempt begins at once; the next automatic one is spaced
  // from it.
  HandClock hand;
  ChannelRetrySpacing spacing(hand.clock());
  spacing.lost();
  hand.at += 2s;
  spacing.reconnectNow();
  EXPECT_EQ(spacing.secondsToRetry(), 9);
  hand.at += std::chrono::milliseconds(8300);
  EXPECT_FALSE(spacing.frameArrived());
  hand.at += 100ms;
  EXPECT_TRUE(spacing.frameArrived());
}

// The broadcast's default clock is the tick counter's, read back in ticks
// exactly.
TEST(ChannelRetrySpacing, TheTickCounterAsItsClock) {
  for (const uint32_t tick : {0u, 1u, 59u, 60u, 1000u, 0xFFFFFFFFu}) {
    SetTicks ticks(tick);
    EXPECT_EQ(ChannelRetrySpacing::ticksAt(tickCountClock()()), tick);
  }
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
