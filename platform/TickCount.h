#pragma once
// The tick counter: an unsigned 32-bit count of 60 ticks per second from a
// monotonic clock. It wraps after about 828 days; differences taken as
// unsigned 32-bit values stay right across the wrap.

#include <cstdint>
#include <functional>

namespace orbelle {

// Any thread. Reads the source installed by setTickSource, else the clock.
uint32_t TickCount();

// Whether at least `spacing` ticks have passed from `since` to `now`, also
// when the counter wrapped in between.
constexpr bool ticksElapsed(uint32_t since, uint32_t now, uint32_t spacing) {
  return static_cast<uint32_t>(now - since) >= spacing;
}

// Replaces the clock (tests set the time; an empty function restores it).
// Not for use while other threads read ticks.
void setTickSource(std::function<uint32_t()> source);

}  // namespace orbelle
