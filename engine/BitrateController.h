#pragma once
// The video bit rate of a broadcast that follows its link: lowered in steps,
// down to a quarter of the chosen rate, while the publication's packets pile
// up waiting for the connection; raised back in steps, never above the
// chosen rate, once they have flowed freely for a while.
//
// One thread (the video frame calls, under the session's video lock).

#include <chrono>
#include <cstdint>
#include <optional>

#include "engine/PolicyClock.h"

namespace orbelle {

class BitrateController {
 public:
  // How often the link is looked at, how much media may wait for the
  // connection before the rate is lowered, how little counts as flowing
  // freely, and how long it must flow so before the rate is raised.
  static constexpr std::chrono::milliseconds kLookEvery{500};
  static constexpr std::chrono::milliseconds kCongested{500};
  static constexpr std::chrono::milliseconds kFlowing{100};
  static constexpr std::chrono::milliseconds kCalmBeforeRaise{2000};

  // What a look at the publication finds: the media waiting for the
  // connection, and the bytes the connection has taken so far (a new
  // connection counts from zero again).
  struct Link {
    std::chrono::microseconds queued{0};
    uint64_t sentBytes = 0;
  };

  // Starts at the chosen rate (kbit/s); `soundKbps` is the share of the link
  // the sound takes (0 without sound). The first look is due kLookEvery
  // after this.
  BitrateController(int32_t chosenKbps, int32_t soundKbps, PolicyClock clock = steadyClock());

  // The rate (kbit/s) the encoder should aim at now. The link is looked at
  // only when a look is due, not at every picture: reading the queue takes
  // the sender thread's lock. `look` answers a Link.
  template <class Look>
  int32_t next(Look&& look) {
    const PolicyTime now = clock_();
    if (now < nextLook_) return rate_;
    return lookAt(now, look());
  }
  int32_t rate() const { return rate_; }

 private:
  int32_t lookAt(PolicyTime now, Link link);

  const int32_t chosen_;
  const int32_t sound_;
  const PolicyClock clock_;
  int32_t rate_;
  PolicyTime lastLook_;
  PolicyTime nextLook_;
  std::optional<PolicyTime> calmSince_;  // none: packets waited at the last look
  std::chrono::microseconds lastQueued_{0};
  uint64_t lastSentBytes_ = 0;
};

}  // namespace orbelle
