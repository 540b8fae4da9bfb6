/*
 * Decides when a lost connection may be tried again and when a key frame may be forced. One policy
 * sets a due time after each loss or failure, with waits that grow to a cap; the other counts
 * ticks since the last loss or attempt. The gate keeps its last forced time in an atomic that its
 * callers compete to replace.
 */
#include "engine/RetryPolicy.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "platform/TickCount.h"

namespace orbelle {

RetryWaits::RetryWaits(PolicyClock clock, std::function<double()> spread)
    : clock_(std::move(clock)), spread_(std::move(spread)) {}

RetryWaits::RetryWaits(uint32_t seed, PolicyClock clock)
    : RetryWaits(std::move(clock), [random = std::minstd_rand(seed)]() mutable {
        return std::generate_canonical<double, std::numeric_limits<double>::digits>(random);
      }) {}

std::chrono::milliseconds RetryWaits::next() {
  // Before the spread the waits run 2000, 3000, 4500, 6750, 10125 and 15187.5 ms, then stay at
  // 20000. The count stops at 6, where growth first passes the cap, so a long outage cannot
  // overflow the power.
  const double grown = static_cast<double>(kFirst.count()) * std::pow(1.5, failures_);
  const double wait = std::min(grown, static_cast<double>(kLongest.count()));
  if (grown < static_cast<double>(kLongest.count())) ++failures_;
  const double spread = 0.9 + (1.1 - 0.9) * spread_();
  const std::chrono::milliseconds spreadWait(static_cast<int64_t>(wait * spread));
  retryAt_ = clock_() + spreadWait;
  return spreadWait;
}

void RetryWaits::lost() {
  if (liveSince_ != PolicyTime{} && clock_() - liveSince_ >= kStayedLive) failures_ = 0;
  // Cleared so that a second loss with no connection between cannot reset the count again.
  liveSince_ = {};
  next();
}

int RetryWaits::secondsToRetry() const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(retryAt_ - clock_());
  return static_cast<int>(std::max<int64_t>(0, (left.count() + 999) / 1000));
}

using Ticks = std::chrono::duration<int64_t, std::ratio<1, 60>>;

PolicyClock tickCountClock() {
  // Rounded up, so that reading it back in ticks gives the counter's own.
  return [] { return PolicyTime{} + std::chrono::ceil<PolicyTime::duration>(Ticks(TickCount())); };
}

ChannelRetrySpacing::ChannelRetrySpacing(PolicyClock clock) : clock_(std::move(clock)) {}

uint32_t ChannelRetrySpacing::ticksAt(PolicyTime t) {
  return static_cast<uint32_t>(std::chrono::floor<Ticks>(t.time_since_epoch()).count());
}

void ChannelRetrySpacing::stamp() {
  // The counter says 0 for "none recorded"; a loss at tick 0 still counts.
  const uint32_t now = ticksAt(clock_());
  since_ = now == 0 ? 1 : now;
}

bool ChannelRetrySpacing::begin() {
  const uint32_t since = since_;
  if (since == 0 || !ticksElapsed(since, ticksAt(clock_()), kTicks)) return false;
  stamp();
  return true;
}

int ChannelRetrySpacing::secondsToRetry() const {
  const uint32_t since = since_;
  if (since == 0) return 0;
  // Unsigned subtraction holds across the wrap: from 4294967290 to 4 is 10 ticks, which leaves
  // 491, told as 9 s.
  const uint32_t waited = ticksAt(clock_()) - since;
  const uint32_t left = waited < kTicks ? kTicks - waited : 0;
  return static_cast<int>((left + 59) / 60);
}

KeyFrameGate::KeyFrameGate(std::chrono::seconds spacing, PolicyClock clock,
                           std::chrono::seconds least)
    : spacing_(spacing), clock_(std::move(clock)), least_(least) {}

bool KeyFrameGate::force() {
  if (spacing_ <= kNatural) return false;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_().time_since_epoch()).count();
  int64_t last = lastNs_.load();
  // When two threads race, the loser's failed exchange reloads last with the winner's time, and
  // the spacing check then turns it down.
  do {
    if (last != 0 && now - last < std::chrono::nanoseconds(least_).count()) return false;
  } while (!lastNs_.compare_exchange_weak(last, now));
  return true;
}

}  // namespace orbelle
