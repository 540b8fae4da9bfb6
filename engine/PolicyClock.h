#pragma once
// Where the engine's policies (the video bit rate, the connection's
// deadlines, the destinations' waits between attempts) read the time: the
// steady clock in a broadcast, a clock moved by hand in their tests, so that
// what a policy does at each instant is known exactly whatever the
// machine's speed.

#include <chrono>
#include <functional>

namespace orbelle {

using PolicyTime = std::chrono::steady_clock::time_point;
using PolicyClock = std::function<PolicyTime()>;

inline PolicyClock steadyClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace orbelle
