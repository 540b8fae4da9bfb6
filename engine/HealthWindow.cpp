/*
 * Turns running totals into rates: add() appends to a deque and trims its old end, and both rates
 * divide the growth from oldest to newest reading by the time between them.
 */
#include "engine/HealthWindow.h"

#include <algorithm>
#include <cstdio>

namespace orbelle {

void HealthWindow::add(Clock::time_point at, uint64_t bytes, uint64_t pictures) {
  if (!readings_.empty() &&
      (bytes < readings_.back().bytes || pictures < readings_.back().pictures))
    readings_.clear();
  // Added before the trim: with readings at 0, 1, 2 and 3 s, the one at 0 goes, since 3 - 1
  // reaches kSpan.
  readings_.push_back({at, bytes, pictures});
  // Keep one reading at least kSpan old as the window's start.
  while (readings_.size() > 2 && at - readings_[1].at >= kSpan) readings_.pop_front();
}

double HealthWindow::perSecond(uint64_t Reading::*total) const {
  if (readings_.size() < 2) return 0;
  const double s =
      std::chrono::duration<double>(readings_.back().at - readings_.front().at).count();
  return s > 0 ? static_cast<double>(readings_.back().*total - readings_.front().*total) / s : 0;
}

double HealthWindow::kbitPerSecond() const { return perSecond(&Reading::bytes) * 8 / 1000; }

double HealthWindow::picturesPerSecond() const { return perSecond(&Reading::pictures); }

std::string clockText(std::chrono::seconds elapsed, bool padHours) {
  // A negative duration shows as zero; 3723 s gives 1, 62 % 60 = 2 and 3.
  const long long t = std::max<long long>(0, elapsed.count());
  char text[32];
  std::snprintf(text, sizeof text, padHours ? "%02lld:%02lld:%02lld" : "%lld:%02lld:%02lld",
                t / 3600, t / 60 % 60, t % 60);
  return text;
}

}  // namespace orbelle
