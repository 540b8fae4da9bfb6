#pragma once
// A clock for the engine's policies that only the test moves.

#include <chrono>

#include "engine/PolicyClock.h"

namespace orbelle::test {

struct HandClock {
  // Well away from the epoch, which the engine's atomics take for "none".
  PolicyTime at = PolicyTime{} + std::chrono::hours(1);
  PolicyClock clock() {
    return [this] { return at; };
  }
};

}  // namespace orbelle::test
