#include "engine/Destination.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "engine/Output.h"
#include "platform/Log.h"

namespace orbelle {
namespace {

// How often a live connection is looked at for a loss its thread found.
constexpr std::chrono::milliseconds kLookEvery{200};

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

Destination::Destination(std::string name, std::string shownAddress, Hooks hooks,
                         std::shared_ptr<RetryPolicy> policy)
    : name_(std::move(name)),
      shownAddress_(std::move(shownAddress)),
      hooks_(std::move(hooks)),
      policy_(std::move(policy)) {}

Destination::~Destination() {
  finish([] { return true; });
}

bool Destination::needsTheUser(const std::string& serverWords) {
  // What servers say when the stream key or the account is not accepted.
  // Anything else ("Already publishing": a name still held for a publisher
  // that is gone; a server starting up) passes by itself.
  const std::string words = lowered(serverWords);
  for (const char* fragment :
       {"auth", "denied", "forbidden", "not allowed", "invalid key", "invalid stream key",
        "bad key", "wrong key", "unknown key", "stream key", "password", "certificate not trusted"})
    if (words.find(fragment) != std::string::npos) return true;
  return false;
}

void Destination::log(const std::string& text) const {
  if (name_.empty())
    logLine("The publication (" + shownAddress_ + "): " + text);
  else
    logLine("Destination \"" + name_ + "\" (" + shownAddress_ + "): " + text);
}

void Destination::start(std::shared_ptr<Output> open) {
  if (open) {
    // Live from here: the frame calls that follow deliver to it.
    std::lock_guard lock(mutex_);
    open->startSending(hooks_.picturesNotSent ? *hooks_.picturesNotSent : ownNotSent_);
    live_ = open;
    state_ = State::Live;
    policy_->connected();
  }
  thread_ = std::thread([this, open = std::move(open)]() mutable { run(std::move(open)); });
}

void Destination::noteLost(int error) {
  if (lost_) return;
  lost_ = true;
  lossUnreported_ = error != 0 ? error : AVERROR(EIO);
  policy_->lost();
  wake_.notify_all();
}

void Destination::run(std::shared_ptr<Output> open) {
  std::atomic<uint64_t>& notSent = hooks_.picturesNotSent ? *hooks_.picturesNotSent : ownNotSent_;
  bool first = true;
  for (;;) {
    std::shared_ptr<Output> output = std::move(open);
    const bool given = output != nullptr;
    int r = 0;
    std::string refusal;
    std::string said;
    if (!given) {
      output = hooks_.makeOutput();
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        state_ = State::Connecting;
        connecting_ = output;
        if (!first) ++attempts_;
      }
      log("connecting");
      r = output ? 0 : AVERROR(ENOMEM);
      if (r == 0) {
        FFmpegLogWatch watch;
        r = output->open();
        said = watch.serverError();
        if (r != 0 && output->failedStep() == Output::Step::Certificate) {
          said = output->error();
          refusal = said;  // a certificate not trusted stays untrusted
        } else if (r != 0 && output->failedStep() == Output::Step::Refused) {
          // An SRT listener's refusal, already weighed by what libsrt named.
          said = output->error();
          if (output->refusalNeedsTheUser()) refusal = said;
        } else if (!said.empty() && needsTheUser(said)) {
          refusal = said;
        }
        if (!hooks_.refusalsFinal) refusal.clear();
      }
    }
    bool live = given;
    if (!given) {
      std::unique_lock lock(mutex_);
      connecting_.reset();
      if (stopping_) break;
      if (r == 0) {
        output->startSending(notSent);
        live_ = output;
        lost_ = false;
        lossUnreported_ = 0;
        state_ = State::Live;
        policy_->connected();
        if (!first) ++reconnections_;
        attempts_ = 0;
        live = true;
      } else {
        // The server's own words when it gave some, else the library's.
        // Which server and why, in words (the server's own among them).
        reason_ = output ? output->failureWords(r) : std::string();
        if (reason_.empty()) reason_ = !said.empty() ? said : avErrorText(r);
        policy_->failed();
        state_ = refusal.empty() ? State::Reconnecting : State::Refused;
      }
      const bool begun = nudged_;
      const bool report = begun || (!first && !given);
      nudged_ = false;
      lock.unlock();
      if (report && hooks_.attemptEnded) hooks_.attemptEnded(live, begun);
    }
    first = false;
    if (live) {
      // The new connection starts at a key frame.
      if (!given && hooks_.wantKeyFrame) hooks_.wantKeyFrame();
      log("live");
      std::unique_lock lock(mutex_);
      while (!stopping_ && !lost_ && !now_ && output->state() != Output::State::Lost)
        wake_.wait_for(lock, kLookEvery);
      if (stopping_) break;
      // The writer's own code, so that the frame call that reports the loss
      // says the same as a frame call that met it would ("No space left on
      // device", not a bare I/O error).
      if (!lost_) noteLost(now_ ? AVERROR(ECONNRESET) : output->errorCode());
      // Lost, or asked to connect again: this connection is done, and it is
      // closed before the next one opens, so that a server holding the
      // stream name for it lets it go.
      reason_ = output->state() == Output::State::Lost ? output->error() : "reconnecting";
      replacedBytes_ += output->bytesWritten();
      live_.reset();
      state_ = State::Reconnecting;
      lock.unlock();
      output->cut();
      output.reset();
      log("lost: " + reason_);
    } else {
      log((refusal.empty() ? "failed: " : "refused: ") + reason_);
    }
    std::unique_lock lock(mutex_);
    if (state_ == State::Reconnecting && policy_->askAgainAt() != PolicyTime::max()) {
      const int seconds = policy_->secondsToRetry();
      lock.unlock();
      log("connecting again in " + std::to_string(seconds) + " s");
      lock.lock();
    }
    // A refusal the user must fix waits for reconnectNow(); otherwise the
    // policy's clock, or a nudge that found an attempt due.
    for (;;) {
      if (stopping_ || now_) break;
      const PolicyTime at = policy_->askAgainAt();
      if (state_ == State::Refused || at == PolicyTime::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, at);
        if (!stopping_ && !now_ && policy_->begin()) break;
      }
    }
    now_ = false;
    if (stopping_) break;
  }
  std::unique_lock lock(mutex_);
  connecting_.reset();
  // An attempt begun for a caller that counts it, and cancelled by the stop.
  const bool cancelled = nudged_;
  nudged_ = false;
  lock.unlock();
  if (cancelled && hooks_.attemptEnded) hooks_.attemptEnded(false, true);
}

int Destination::deliver(AVPacket* packet) {
  std::lock_guard lock(mutex_);
  if (live_ && !lost_) {
    const int r = live_->deliver(packet);
    if (r != 0) noteLost(r);
  } else {
    av_packet_unref(packet);
  }
  const int unreported = lossUnreported_;
  lossUnreported_ = 0;
  return unreported;
}

bool Destination::nudge() {
  std::lock_guard lock(mutex_);
  // A loss a frame call just reported may not have reached the loop yet: it
  // closes that connection first all the same.
  const bool waiting = state_ == State::Reconnecting || (state_ == State::Live && lost_);
  if (stopping_ || now_ || !waiting || !policy_->begin()) return false;
  now_ = true;
  nudged_ = true;
  wake_.notify_all();
  return true;
}

void Destination::reconnectNow() {
  std::lock_guard lock(mutex_);
  if (state_ == State::Stopped || state_ == State::Connecting || stopping_) return;
  policy_->reconnectNow();
  now_ = true;
  wake_.notify_all();
}

bool Destination::takesPackets() const {
  std::lock_guard lock(mutex_);
  return live_ && !lost_ && !live_->isDead();
}

std::shared_ptr<Output> Destination::live() const {
  std::lock_guard lock(mutex_);
  return lost_ ? nullptr : live_;
}

void Destination::requestStop() {
  std::lock_guard lock(mutex_);
  if (connecting_) connecting_->requestStop();
  if (live_) live_->requestStop();
}

std::string Destination::finish(std::function<bool()> giveUp) {
  std::shared_ptr<Output> live;
  bool wasLost;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // A connection still being made is cut at once (the session's stop
    // request is set); its thread then ends.
    if (connecting_) connecting_->requestStop();
    live = std::move(live_);
    wasLost = lost_;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::string endError;
  if (live) {
    live->finish(std::move(giveUp));
    if (!wasLost && live->state() == Output::State::Lost) endError = live->error();
    std::lock_guard lock(mutex_);
    replacedBytes_ += live->bytesWritten();
  }
  std::lock_guard lock(mutex_);
  if (state_ != State::Refused) state_ = State::Stopped;
  return endError;
}

Destination::Status Destination::status() const {
  std::lock_guard lock(mutex_);
  Status s;
  s.state = state_;
  s.reason = reason_;
  s.attempts = attempts_;
  s.reconnections = reconnections_;
  s.bytesWritten = replacedBytes_ + (live_ ? live_->bytesWritten() : 0);
  if (state_ == State::Reconnecting) s.secondsToRetry = policy_->secondsToRetry();
  return s;
}

}  // namespace orbelle
