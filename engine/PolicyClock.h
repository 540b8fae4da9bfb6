#pragma once
// Where the engine's policies (the video bit rate, the connection's
// deadlines, the destinations' waits between attempts) read the time: the
// steady clock in a broadcast, a clock moved by hand in their tests, so that
// what a policy does at each instant is known exactly whatever the
// machine's speed.

#include <chrono>
#include <cstdint>
#include <functional>

namespace orbelle {

using PolicyTime = std::chrono::steady_clock::time_point;
using PolicyClock = std::function<PolicyTime()>;

inline PolicyClock steadyClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

// The steady clock in nanoseconds, as the engine's atomics keep instants
// (0 is taken for "none").
inline int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace orbelle
