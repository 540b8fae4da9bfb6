/*
 * Keeps a bounded history of rate readings, comebacks and outages for each output, and derives the
 * graph's scale from it. Outputs are known by position, so after a regroup, add takes the new
 * positions. The newest time is shared: a reading of one output also ages the others.
 */
#include "engine/RateHistory.h"

#include <algorithm>
#include <cmath>

namespace orbelle {

void RateHistory::begin(std::vector<std::string> names) {
  series_.clear();
  newest_.reset();
  for (std::string& name : names)
    series_.push_back(Series{std::move(name), {}, {}, {}, false, false});
}

// Old series are moved, not copied, so two outputs must not name the same `from`. A series that no
// output names is dropped.
void RateHistory::regroup(const std::vector<Regrouped>& outputs) {
  std::vector<Series> old = std::move(series_);
  series_.clear();
  for (const Regrouped& o : outputs) {
    if (o.from && *o.from < old.size()) {
      series_.push_back(std::move(old[*o.from]));
      series_.back().name = o.name;
    } else {
      series_.push_back(Series{o.name, {}, {}, {}, false, false});
    }
  }
}

void RateHistory::add(std::size_t output, Clock::time_point at, Reading reading) {
  if (output >= series_.size()) return;
  Series& s = series_[output];
  // Compared before `live` is overwritten; `wasLive` keeps a first publication from counting as a
  // comeback.
  if (reading.live && !s.live && s.wasLive) {
    s.comebacks.push_back(at);
    if (!s.outages.empty() && !s.outages.back().to) s.outages.back().to = at;
  }
  if (!reading.live && s.live) s.outages.push_back({at, std::nullopt});
  s.live = reading.live;
  s.wasLive = s.wasLive || reading.live;
  s.points.push_back({at, reading.live ? reading.kbitPerSecond : std::nullopt});
  if (s.points.size() > kMaxPoints) s.points.pop_front();
  if (!newest_ || at > *newest_) newest_ = at;
  forgetOlderThan(*newest_ - kSpan);
}

void RateHistory::forgetOlderThan(Clock::time_point limit) {
  for (Series& s : series_) {
    while (!s.points.empty() && s.points.front().at < limit) s.points.pop_front();
    while (!s.comebacks.empty() && s.comebacks.front() < limit) s.comebacks.pop_front();
    // An outage still open has no end to compare, so it stays however old it is.
    while (!s.outages.empty() && s.outages.front().to && *s.outages.front().to < limit)
      s.outages.pop_front();
  }
}

double RateHistory::scaleTop() const {
  double highest = 0;
  for (const Series& s : series_)
    for (const Point& p : s.points)
      if (p.kbitPerSecond) highest = std::max(highest, *p.kbitPerSecond);
  // Room above the highest, so that a steady rate is not drawn on the
  // plot's edge.
  const double wanted = highest * kHeadroom;
  if (!(wanted > 100)) return 100;  // NaN too
  // A highest of 4000 wants 4400: the power is 1000, and step 5 gives 5000.
  const double power = std::pow(10.0, std::floor(std::log10(wanted)));
  for (const double step : {1.0, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 8.0})
    if (wanted <= step * power) return step * power;
  // Past step 8, as with 8500, the top is 10000.
  return 10 * power;
}

}  // namespace orbelle
