/*
 * Checks that tick spacing survives the 32-bit counter's wrap to zero, and that the tick source
 * can be replaced and put back.
 */
#include <gtest/gtest.h>

#include "platform/TickCount.h"

namespace orbelle {
namespace {

TEST(TickCount, SpacingHoldsAcrossTheWrap) {
  struct Case {
    const char* name;
    // 0xFFFFFF00 lies 256 ticks before the wrap, so a `now` of 244 makes 256 + 244 = 500, one
    // short of the 501 asked for; 245 reaches it.
    uint32_t since, now;
    bool elapsed;
  } cases[] = {
      {"500 ticks later", 1000, 1500, false},
      {"501 ticks later", 1000, 1501, true},
      {"wrapped, 500 ticks in all", 0xFFFFFF00u, 500 - 256, false},
      {"wrapped, 501 ticks in all", 0xFFFFFF00u, 501 - 256, true},
      {"loss at the last tick, retry after the wrap", 0xFFFFFFFFu, 500, true},
      {"same tick", 42, 42, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ticksElapsed(c.since, c.now, 501), c.elapsed) << c.name;
}

TEST(TickCount, SixtyPerSecondFromTheClockOrTheSeam) {
  const uint32_t a = TickCount();
  const uint32_t b = TickCount();
  EXPECT_LE(static_cast<uint32_t>(b - a), 1u);
  setTickSource([] { return 0xFFFFFFFEu; });
  EXPECT_EQ(TickCount(), 0xFFFFFFFEu);
  setTickSource({});
  EXPECT_LE(static_cast<uint32_t>(TickCount() - b), 60u);
}

}  // namespace
}  // namespace orbelle
