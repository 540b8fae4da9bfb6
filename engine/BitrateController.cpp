#include "engine/BitrateController.h"

#include <algorithm>
#include <utility>

namespace orbelle {

BitrateController::BitrateController(int32_t chosenKbps, int32_t soundKbps, PolicyClock clock)
    : chosen_(chosenKbps), sound_(soundKbps), clock_(std::move(clock)), rate_(chosenKbps) {
  lastLook_ = clock_();
  nextLook_ = lastLook_ + kLookEvery;
}

int32_t BitrateController::lookAt(PolicyTime now, Link link) {
  const PolicyTime lookedBefore = std::exchange(lastLook_, now);
  nextLook_ = now + kLookEvery;
  const std::chrono::microseconds before = std::exchange(lastQueued_, link.queued);
  // While packets wait, what the connection took since the last look is what
  // the link carries. A new connection counts its bytes from zero.
  if (link.sentBytes < lastSentBytes_) lastSentBytes_ = link.sentBytes;
  const int64_t elapsedNs = std::chrono::nanoseconds(now - lookedBefore).count();
  const int64_t carriedKbps =
      elapsedNs > 0
          ? static_cast<int64_t>(link.sentBytes - lastSentBytes_) * 8 * 1'000'000 / elapsedNs
          : 0;
  lastSentBytes_ = link.sentBytes;

  const int32_t lowest = std::max(1, chosen_ / 4);
  if (link.queued > kCongested) {
    calmSince_.reset();
    // Lowered while the backlog still grows, at once below what the link
    // carried (less the sound's share) and at least by half: what was made
    // at the old rate still has to go through the slower link, so the
    // backlog drains only once the rate is well below it. Once it shrinks,
    // the rate is already below the link's.
    if (link.queued >= before) {
      const int64_t carriedVideo = (carriedKbps - sound_) * 3 / 4;
      // A rate already under the floor (a chosen rate of 0 or 1) stays.
      rate_ = static_cast<int32_t>(std::clamp<int64_t>(std::min<int64_t>(carriedVideo, rate_ / 2),
                                                       std::min(lowest, rate_), rate_));
    }
  } else if (link.queued < kFlowing) {
    if (!calmSince_) {
      calmSince_ = now;
    } else if (now - *calmSince_ >= kCalmBeforeRaise && rate_ < chosen_) {
      rate_ = std::min(chosen_, rate_ * 5 / 4 + 1);
      calmSince_ = now;
    }
  } else {
    calmSince_.reset();
  }
  return rate_;
}

}  // namespace orbelle
