#include "engine/KeepUpPolicy.h"

#include <set>

namespace orbelle {

void KeepUpPolicy::begin() {
  begun_ = clock_();
  readings_.clear();
  saying_ = false;
}

bool KeepUpPolicy::add(uint64_t droppedForLackOfTime) {
  const PolicyTime now = clock_();
  if (now - begun_ < kStartUp) {
    // What the start-up drops is left out of every later window: the
    // window begins with the reading at the grace's end.
    readings_.clear();
    readings_.push_back({now, droppedForLackOfTime});
    return saying_ = false;
  }
  readings_.push_back({now, droppedForLackOfTime});
  // Keep the newest reading that is at least kWindow old, as the window's
  // start, and those after it.
  while (readings_.size() > 2 && now - readings_[1].at >= kWindow) readings_.pop_front();
  const Reading& first = readings_.front();
  const auto covered = now - first.at;
  if (covered < kWindow) return saying_;  // not a whole window yet
  const double seconds = std::chrono::duration<double>(covered).count();
  const uint64_t dropped =
      droppedForLackOfTime >= first.total ? droppedForLackOfTime - first.total : 0;
  const double pace = static_cast<double>(dropped) / seconds;
  // The seconds of the window in which pictures went, counted from its start.
  std::set<int64_t> secondsWithDrops;
  for (size_t i = 1; i < readings_.size(); ++i) {
    if (readings_[i].total > readings_[i - 1].total) {
      secondsWithDrops.insert(std::chrono::duration_cast<std::chrono::seconds>(
                                  readings_[i].at - first.at - std::chrono::nanoseconds(1))
                                  .count());
    }
  }
  if (!saying_) {
    if (pace >= kNoticeable && static_cast<int>(secondsWithDrops.size()) >= kSeconds) {
      saying_ = true;
      lastNoticed_ = now;
    }
  } else if (pace >= kCalm) {
    lastNoticed_ = now;
  } else if (now - lastNoticed_ >= kCalmFor) {
    saying_ = false;
  }
  return saying_;
}

}  // namespace orbelle
