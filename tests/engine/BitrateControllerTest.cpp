// The video bit rate that follows the link, look by look on a clock moved by
// hand.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/BitrateController.h"
#include "tests/engine/HandClock.h"

namespace orbelle::test {
namespace {

using namespace std::chrono_literals;

// Each case builds a controller on a hand-moved clock and plays a list of looks through it, in
// time order. A look sets the clock, offers a backlog and a running byte total through a callback,
// then checks the rate returned and whether the callback ran. The looks of a case share one
// controller, so each expected rate depends on those before it.
constexpr int32_t kChosenKbps = 1500;

// Bytes a link carrying `kbps` takes in `span`.
constexpr uint64_t bytesAt(int64_t kbps, std::chrono::milliseconds span) {
  // Kilobits per second times milliseconds gives plain bits: 1500 over 500 ms is 750000 bits, or
  // 93750 bytes.
  return static_cast<uint64_t>(kbps * span.count() / 8);
}

TEST(BitrateController, FollowsTheBacklogLookByLook) {
  struct Look {
    std::chrono::milliseconds at;      // since the broadcast started
    std::chrono::milliseconds queued;  // waiting for the connection
    // Being a total, it has to grow by what was sent since the previous look; the same value twice
    // means nothing went out in between.
    uint64_t sentBytes;                // the connection's total so far
    // When false, the callback must not run, so queued and sentBytes play no part in that look.
    bool looked;                       // whether the link is read at all
    int32_t rate;                      // what the encoder is to aim at
  };
  struct Case {
    const char* name;
    int32_t soundKbps;
    std::vector<Look> looks;
  };
  const uint64_t fullHalfSecond = bytesAt(kChosenKbps, 500ms);
  // Cuts expect the lower of half the current rate and three quarters of what the link carried
  // less the sound: 800 carried with 128 of sound gives 672 * 3 / 4 = 504, below 750. Raises
  // expect a quarter more plus 1, in whole numbers: 750, 938, 1173, 1467, then the cap of 1500.
  const Case cases[] = {
      {"a growing backlog halves the rate when the link carried more",
       0,
       {{500ms, 600ms, fullHalfSecond, true, 750}}},
      {"a growing backlog takes it below what the link carried, less the sound",
       128,
       {{500ms, 600ms, bytesAt(800, 500ms), true, (800 - 128) * 3 / 4}}},
      {"a backlog that stays as long counts as growing",
       0,
       {{500ms, 600ms, fullHalfSecond, true, 750}, {1000ms, 600ms, 2 * fullHalfSecond, true, 375}}},
      {"a shrinking backlog keeps the rate",
       0,
       {{500ms, 600ms, fullHalfSecond, true, 750}, {1000ms, 550ms, 2 * fullHalfSecond, true, 750}}},
      {"never under a quarter of the chosen rate",
       0,
       {{500ms, 600ms, 0, true, 375}, {1000ms, 700ms, 0, true, 375}}},
      {"2 s calm raises it by a quarter",
       0,
       {{500ms, 600ms, fullHalfSecond, true, 750},
        {1000ms, 50ms, fullHalfSecond, true, 750},
        {2500ms, 50ms, fullHalfSecond, true, 750},
        {3000ms, 50ms, fullHalfSecond, true, 750 * 5 / 4 + 1}}},
      {"raised back to the chosen rate and no further",
       0,
       {{500ms, 600ms, fullHalfSecond, true, 750},
        {1000ms, 50ms, fullHalfSecond, true, 750},
        {3000ms, 50ms, fullHalfSecond, true, 938},
        {5000ms, 50ms, fullHalfSecond, true, 1173},
        {7000ms, 50ms, fullHalfSecond, true, 1467},
        {9000ms, 50ms, fullHalfSecond, true, kChosenKbps},
        {11000ms, 50ms, fullHalfSecond, true, kChosenKbps}}},
      {"a calm broken by packets waiting starts over",
       0,
       {{500ms, 600ms, fullHalfSecond, true, 750},
        {1000ms, 50ms, fullHalfSecond, true, 750},
        {2000ms, 200ms, fullHalfSecond, true, 750},
        {2500ms, 50ms, fullHalfSecond, true, 750},
        {4000ms, 50ms, fullHalfSecond, true, 750},
        {4500ms, 50ms, fullHalfSecond, true, 938}}},
      {"a calm at the chosen rate changes nothing",
       0,
       {{500ms, 0ms, fullHalfSecond, true, kChosenKbps},
        {2500ms, 0ms, fullHalfSecond, true, kChosenKbps},
        {4500ms, 0ms, fullHalfSecond, true, kChosenKbps}}},
      {"the link is read half a second after the last look, not at every picture",
       0,
       {{400ms, 600ms, fullHalfSecond, false, kChosenKbps},
        {700ms, 600ms, bytesAt(kChosenKbps, 700ms), true, 750},
        {1100ms, 700ms, bytesAt(kChosenKbps, 700ms), false, 750},
        {1200ms, 700ms, bytesAt(kChosenKbps, 700ms) + bytesAt(750, 500ms), true, 375}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandClock hand;
    const PolicyTime start = hand.at;
    // Built while the clock stands at start, as the first half second counts from here: a look at
    // 400 ms is not read, one at 500 ms is.
    BitrateController controller(kChosenKbps, c.soundKbps, hand.clock());
    for (const Look& look : c.looks) {
      SCOPED_TRACE(std::to_string(look.at.count()) + " ms");
      // Set from start rather than advanced, since the times in a case are not steps.
      hand.at = start + look.at;
      bool looked = false;
      EXPECT_EQ(controller.next([&] {
        looked = true;
        return BitrateController::Link{look.queued, look.sentBytes};
      }),
                look.rate);
      EXPECT_EQ(looked, look.looked);
      // The stored rate must agree with the returned one, also after a look that skipped the link.
      EXPECT_EQ(controller.rate(), look.rate);
    }
  }
}

// The floor of a quarter, at least 1 kbit/s, lies above a chosen rate of 0:
// the backlog leaves such a rate alone rather than raising it.
TEST(BitrateController, ARateUnderItsFloorIsNotRaisedByABacklog) {
  // For 1, a quarter rounds down to 0 and the minimum lifts the floor to 1, the chosen rate
  // itself.
  for (const int32_t chosen : {0, 1}) {
    SCOPED_TRACE(chosen);
    HandClock hand;
    BitrateController controller(chosen, 0, hand.clock());
    // Without this half second the link would not be read, and the rate would stay put whatever
    // the backlog.
    hand.at += 500ms;
    EXPECT_EQ(controller.next([] { return BitrateController::Link{600ms, 0}; }), chosen);
  }
}

}  // namespace
}  // namespace orbelle::test
