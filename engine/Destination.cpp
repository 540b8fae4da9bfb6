#include "engine/Destination.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>

#include "engine/Output.h"
#include "platform/Log.h"

namespace orbelle {
namespace {

// How often a live connection is looked at for a loss its thread found.
constexpr std::chrono::milliseconds kLookEvery{200};

}  // namespace

RetryWaits::RetryWaits(PolicyClock clock, std::function<double()> spread)
    : clock_(std::move(clock)), spread_(std::move(spread)) {}

RetryWaits::RetryWaits(uint32_t seed, PolicyClock clock)
    : RetryWaits(std::move(clock), [random = std::minstd_rand(seed)]() mutable {
        return std::generate_canonical<double, std::numeric_limits<double>::digits>(random);
      }) {}

std::chrono::milliseconds RetryWaits::next() {
  const double grown = static_cast<double>(kFirst.count()) * std::pow(1.5, failures_);
  const double wait = std::min(grown, static_cast<double>(kLongest.count()));
  if (grown < static_cast<double>(kLongest.count())) ++failures_;
  const double spread = 0.9 + (1.1 - 0.9) * spread_();
  const std::chrono::milliseconds spreadWait(static_cast<int64_t>(wait * spread));
  retryAt_ = clock_() + spreadWait;
  return spreadWait;
}

int RetryWaits::secondsToRetry() const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(retryAt_ - clock_());
  return static_cast<int>(std::max<int64_t>(0, (left.count() + 999) / 1000));
}

Destination::Destination(std::string name, std::string shownAddress,
                         std::function<std::shared_ptr<Output>()> makeOutput,
                         std::function<void()> wantKeyFrame)
    : name_(std::move(name)),
      shownAddress_(std::move(shownAddress)),
      makeOutput_(std::move(makeOutput)),
      wantKeyFrame_(std::move(wantKeyFrame)),
      waits_(static_cast<uint32_t>(std::hash<std::string>{}(name_)) ^
             static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count())) {}

Destination::~Destination() {
  finish([] { return true; });
}

void Destination::log(const std::string& text) const {
  logLine("Destination \"" + name_ + "\" (" + shownAddress_ + "): " + text);
}

void Destination::start() {
  thread_ = std::thread([this] { run(); });
}

void Destination::run() {
  for (;;) {
    std::shared_ptr<Output> output = makeOutput_();
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      state_ = State::Connecting;
      connecting_ = output;
    }
    log("connecting");
    int r = output ? 0 : AVERROR(ENOMEM);
    std::string refusal;
    if (r == 0) {
      FFmpegLogWatch said;
      r = output->open();
      refusal = said.serverError();
      // A certificate not trusted for the host will not become trusted by
      // asking again.
      if (r != 0 && output->failedStep() == Output::Step::Certificate) refusal = output->error();
    }
    {
      std::unique_lock lock(mutex_);
      connecting_.reset();
      if (stopping_) return;
      if (r == 0) {
        output->startSending(picturesNotSent_);
        live_ = output;
        lost_ = false;
        state_ = State::Live;
        waits_.reset();
      } else if (!refusal.empty()) {
        // The server was reached and said no (a wrong stream key, a name
        // already in use): asking again would get the same answer.
        state_ = State::Refused;
        reason_ = refusal;
        lock.unlock();
        log("refused: " + refusal);
        return;
      } else {
        reason_ = avErrorText(r);
      }
    }
    if (r == 0) {
      // The new connection starts at a key frame.
      wantKeyFrame_();
      log("live");
      std::unique_lock lock(mutex_);
      while (!stopping_ && !lost_ && !now_ && output->state() != Output::State::Lost)
        wake_.wait_for(lock, kLookEvery);
      if (stopping_) return;
      // Lost, or asked to connect again: this connection is done.
      reason_ = output->state() == Output::State::Lost ? output->error() : "reconnecting";
      replacedBytes_ += output->bytesWritten();
      live_.reset();
      lock.unlock();
      output->cut();
      output.reset();
      log("lost: " + reason_);
    }
    std::unique_lock lock(mutex_);
    std::chrono::milliseconds wait = waits_.next();
    if (now_) {
      waits_.reconnectNow();
      wait = std::chrono::milliseconds(0);
    }
    now_ = false;
    state_ = State::Reconnecting;
    const PolicyTime retryAt = waits_.retryAt();
    lock.unlock();
    log("connecting again in " + std::to_string((wait.count() + 999) / 1000) + " s");
    lock.lock();
    wake_.wait_until(lock, retryAt, [&] { return stopping_ || now_; });
    now_ = false;
    if (stopping_) return;
  }
}

void Destination::deliver(AVPacket* packet) {
  std::lock_guard lock(mutex_);
  if (!live_ || lost_) {
    av_packet_unref(packet);
    return;
  }
  if (live_->deliver(packet) != 0) {
    lost_ = true;
    wake_.notify_all();
  }
}

void Destination::reconnectNow() {
  std::lock_guard lock(mutex_);
  if (state_ == State::Refused || state_ == State::Stopped || state_ == State::Connecting) return;
  now_ = true;
  wake_.notify_all();
}

void Destination::finish(std::function<bool()> giveUp) {
  std::shared_ptr<Output> live;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // A connection still being made is cut at once (the session's stop
    // request is set); its thread then ends.
    if (connecting_) connecting_->requestStop();
    live = std::move(live_);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (live) {
    live->finish(std::move(giveUp));
    std::lock_guard lock(mutex_);
    replacedBytes_ += live->bytesWritten();
  }
  std::lock_guard lock(mutex_);
  if (state_ != State::Refused) state_ = State::Stopped;
}

Destination::Status Destination::status() const {
  std::lock_guard lock(mutex_);
  Status s;
  s.state = state_;
  s.reason = reason_;
  s.bytesWritten = replacedBytes_ + (live_ ? live_->bytesWritten() : 0);
  if (state_ == State::Reconnecting) s.secondsToRetry = waits_.secondsToRetry();
  return s;
}

}  // namespace orbelle
