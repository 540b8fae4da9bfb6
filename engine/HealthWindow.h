#pragma once
// The outgoing rate and the pictures per second of a broadcast over its last
// two seconds, from readings of its running totals taken about once a second.
// Used by one thread (the one that shows the figures); no lock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

namespace orbelle {

class HealthWindow {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kSpan{2};

  // Running totals at `at`: bytes sent and pictures encoded since the start
  // of the broadcast. Totals that go down (a new session's) start afresh.
  void add(Clock::time_point at, uint64_t bytes, uint64_t pictures);

  double kbitPerSecond() const;
  double picturesPerSecond() const;

 private:
  struct Reading {
    Clock::time_point at;
    uint64_t bytes, pictures;
  };
  double perSecond(uint64_t Reading::*total) const;
  std::deque<Reading> readings_;
};

// "1:02:03" (hours not padded) or, with `padHours`, "01:02:03".
std::string clockText(std::chrono::seconds elapsed, bool padHours = false);

}  // namespace orbelle
