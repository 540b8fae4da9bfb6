#pragma once
// The rate each output of a broadcast sent over its last five minutes, one
// reading a second, with the moments it came back after a loss: what the
// capture screen's graph draws. Kept after the broadcast ends, until the
// next one begins. Used by one thread (the one that shows it); no lock.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace orbelle {

class RateHistory {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kSpan{300};
  // A bound whatever the readings' pace: two a second over the span.
  static constexpr std::size_t kMaxPoints = 600;

  // One reading of an output: whether it was publishing, and its rate once
  // measured (a publication's first second has none yet).
  struct Reading {
    bool live = false;
    std::optional<double> kbitPerSecond;
  };
  struct Point {
    Clock::time_point at;
    std::optional<double> kbitPerSecond;  // none while not publishing
  };
  // A time the output was lost: from the first reading that found it not
  // publishing after it had been, to the one that found it publishing again
  // (none while still lost).
  struct Outage {
    Clock::time_point from;
    std::optional<Clock::time_point> to;
  };
  struct Series {
    std::string name;
    std::deque<Point> points;                 // oldest first, within kSpan
    std::deque<Clock::time_point> comebacks;  // published again after a loss
    std::deque<Outage> outages;               // oldest first, ending within kSpan
    bool wasLive = false;                     // ever, in this broadcast
    bool live = false;                        // at the newest reading
  };

  // Forgets the last broadcast: one series per output, in this order (the
  // channel first, then the destinations).
  void begin(std::vector<std::string> names);
  // The reading of output `output` at `at` (readings come in time order).
  // An output that goes live again after having been live is marked as
  // having come back, and the time between is an outage.
  void add(std::size_t output, Clock::time_point at, Reading reading);

  // The outputs changed while the broadcast runs (a destination added,
  // taken off or replaced): one series per output in the new order, each
  // with the history of the old series it names (`from`, by position), or
  // none for a new one.
  struct Regrouped {
    std::string name;
    std::optional<std::size_t> from;
  };
  void regroup(const std::vector<Regrouped>& outputs);
  const std::vector<Series>& series() const { return series_; }
  // The newest reading's time, which the graph's right edge stands for.
  std::optional<Clock::time_point> newest() const { return newest_; }
  // The top of the rate scale: a tenth above the highest rate within the
  // span, rounded up to a round figure (1, 1.5, 2, 2.5, 3, 4, 5, 6 or 8
  // times a power of ten), at least 100.
  double scaleTop() const;
  static constexpr double kHeadroom = 1.1;

 private:
  void forgetOlderThan(Clock::time_point limit);

  std::vector<Series> series_;
  std::optional<Clock::time_point> newest_;
};

}  // namespace orbelle
