#pragma once
// When a lost publication may try again. Every publication, the channel's and
// each destination's, is kept by one loop (Publication.h) that notices a
// loss, closes the connection, asks its policy when to connect again and
// connects; the policies differ only in the spacing they keep and in what
// begins an attempt: the clock, or a captured frame arriving.
//
// Every policy reads the time from the PolicyClock it is given, so its tests
// move the clock by hand.
//
// Threads: a policy is used under its publication's lock, so it needs none
// of its own; the channel's spacing is also read by the broadcast (its
// readings are atomics).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "engine/PolicyClock.h"

namespace orbelle {

class RetryPolicy {
 public:
  virtual ~RetryPolicy() = default;

  // A live connection was lost.
  virtual void lost() = 0;
  // An attempt went live.
  virtual void connected() = 0;
  // An attempt failed.
  virtual void failed() = 0;
  // Whether the next attempt may begin now; true counts it as begun (the
  // spacing runs from here).
  virtual bool begin() = 0;
  // A captured frame arrived while the publication waits to connect again:
  // whether an attempt begins with it (true counts it as begun). Only a
  // policy that attempts while frames arrive answers true.
  virtual bool frameArrived() { return false; }
  // When begin() is worth asking again by the clock alone; max() when only
  // something arriving (a captured frame) asks it.
  virtual PolicyTime askAgainAt() const = 0;
  // The next attempt is due at once (the user asked).
  virtual void reconnectNow() = 0;
  // Whole seconds until the next attempt, rounded up; 0 once it is due.
  virtual int secondsToRetry() const = 0;
};

// A destination's waits: 2 s, growing by half after each failed attempt, up
// to 20 s, spread by up to a tenth either way so that destinations lost
// together do not all come back at once. The bound keeps a destination
// inside the grace platforms give a dropped encoder (Twitch keeps the
// broadcast about 90 s): whatever the outage, its next attempt comes at most
// 22 s after the link's return, and at once when the system's network
// announces its return (Publication::networkChanged). They start again at 2 s only once a
// connection stayed live for 30 s: one accepted and dropped at once goes on
// growing its waits instead of reconnecting every 2 s.
class RetryWaits : public RetryPolicy {
 public:
  static constexpr std::chrono::milliseconds kFirst{2000};
  static constexpr std::chrono::milliseconds kLongest{20000};
  static constexpr std::chrono::seconds kStayedLive{30};

  // `spread` answers, for each wait, where it falls in the spread: from 0 (a
  // tenth shorter) to 1 (a tenth longer).
  RetryWaits(PolicyClock clock, std::function<double()> spread);
  // The spread drawn from a generator seeded with `seed`.
  explicit RetryWaits(uint32_t seed, PolicyClock clock = steadyClock());

  // The wait before the next attempt, which is due at its end; each call
  // counts one more failure.
  std::chrono::milliseconds next();
  PolicyTime retryAt() const { return retryAt_; }

  void lost() override;
  void connected() override { liveSince_ = clock_(); }
  void failed() override { next(); }
  bool begin() override { return clock_() >= retryAt_; }
  PolicyTime askAgainAt() const override { return retryAt_; }
  void reconnectNow() override { retryAt_ = clock_(); }
  int secondsToRetry() const override;

 private:
  const PolicyClock clock_;
  const std::function<double()> spread_;
  int failures_ = 0;
  PolicyTime retryAt_{};
  PolicyTime liveSince_{};
};

// The tick counter (60 a second) as a policy's clock: the time of its
// current tick. The channel's spacing reads it in ticks again.
PolicyClock tickCountClock();

// The channel's spacing: attempts at least 501 ticks (8.35 s) after the loss
// and after the start of each attempt, in ticks of its clock (60 a second,
// unsigned 32-bit, right across the counter's wrap). No timer: an attempt
// begins only with a captured frame that arrives once it is due, so none is
// made while nothing is captured.
class ChannelRetrySpacing : public RetryPolicy {
 public:
  static constexpr uint32_t kTicks = 501;

  explicit ChannelRetrySpacing(PolicyClock clock = tickCountClock());

  void lost() override { stamp(); }
  void connected() override {}
  void failed() override {}
  // Due: 501 ticks since the loss or the last attempt.
  bool begin() override;
  bool frameArrived() override { return begin(); }
  PolicyTime askAgainAt() const override { return PolicyTime::max(); }
  // The attempt the user asked for begins now; the next automatic one is
  // 501 ticks after it.
  void reconnectNow() override { stamp(); }
  int secondsToRetry() const override;

  // The tick of the loss, then of the last attempt's start; 0: none.
  uint32_t since() const { return since_.load(); }
  // The clock's time in ticks, as the counter gives them.
  static uint32_t ticksAt(PolicyTime t);

 private:
  void stamp();
  const PolicyClock clock_;
  std::atomic<uint32_t> since_{0};
};

// How often the encoder is asked for a key frame on a destination's behalf:
// a destination that connects starts at the next key frame, and waits for
// the encoder's own when they come at most `natural` apart (the default
// spacing); otherwise one is forced, at most one per `least`, so that a
// destination that keeps connecting cannot fill the channel with key frames.
class KeyFrameGate {
 public:
  static constexpr std::chrono::seconds kNatural{2};
  KeyFrameGate(std::chrono::seconds spacing, PolicyClock clock = steadyClock(),
               std::chrono::seconds least = kNatural);
  // Any thread: whether a key frame is to be forced now.
  bool force();

 private:
  const std::chrono::seconds spacing_;
  const PolicyClock clock_;
  const std::chrono::seconds least_;
  std::atomic<int64_t> lastNs_{0};
};

}  // namespace orbelle
