#pragma once
// When the capture screen says that the computer cannot keep up: only when
// pictures are dropped for lack of time at a pace a viewer notices, for
// several seconds, and never for what a start costs.
//
// A picture is dropped for lack of time when the capture's queue overflows
// because the encoder, which works in the capture's delivery, is behind.
// Pictures left out for other causes (a repeated capture time, a network
// too slow, a disk too slow) say other things and do not count here.
//
// The rule, with its figures below:
// - Nothing is judged in the broadcast's first kStartUp: the encoder's
//   first pictures and the first connection cost more than the rest, and
//   a few pictures go then on any computer.
// - The line comes when, over the last kWindow, at least kNoticeable
//   pictures a second were dropped, in at least kSeconds of its seconds
//   (a single stall, a window dragged, is not a computer too slow).
// - It goes once kCalmFor has passed with fewer than kCalm a second over
//   the window: it does not flicker on and off with each reading.
//
// Readings come about once a second. One thread (the one that shows the
// line); no lock.

#include <chrono>
#include <cstdint>
#include <deque>

#include "engine/PolicyClock.h"

namespace orbelle {

class KeepUpPolicy {
 public:
  static constexpr std::chrono::seconds kStartUp{10};
  static constexpr std::chrono::seconds kWindow{5};
  static constexpr double kNoticeable = 1.0;  // pictures a second
  static constexpr int kSeconds = 3;
  static constexpr double kCalm = 0.4;  // pictures a second
  static constexpr std::chrono::seconds kCalmFor{10};

  explicit KeepUpPolicy(PolicyClock clock = steadyClock()) : clock_(std::move(clock)) {}

  // A broadcast starts: what came before is forgotten, and the start-up's
  // grace runs from now.
  void begin();
  // The pictures dropped for lack of time since the start, a running total,
  // read now. Answers whether the line says the computer cannot keep up.
  bool add(uint64_t droppedForLackOfTime);
  bool cannotKeepUp() const { return saying_; }

 private:
  struct Reading {
    PolicyTime at;
    uint64_t total;
  };
  PolicyClock clock_;
  PolicyTime begun_{};
  std::deque<Reading> readings_;  // within kWindow of the newest, and one before
  bool saying_ = false;
  PolicyTime lastNoticed_{};  // the last reading above kCalm while saying
};

}  // namespace orbelle
