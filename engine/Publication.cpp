#include "engine/Publication.h"

#include <system_error>
#include <utility>

#include "engine/PublicationOutput.h"
#include "engine/PublicationSocket.h"
#include "engine/Refusal.h"
#include "platform/Log.h"

namespace orbelle {
namespace {

// How often a live connection is looked at for a loss its thread found.
constexpr std::chrono::milliseconds kLookEvery{200};
// How often a waiting publication looks at the route to its server, in
// case the network's change went unheard (no netlink, an announcement lost).
constexpr std::chrono::milliseconds kLookAtNetworkEvery{1000};

bool unreachable(int error) {
  return error == AVERROR(ENETUNREACH) || error == AVERROR(EHOSTUNREACH) ||
         error == AVERROR(ENETDOWN);
}

}  // namespace

Publication::Publication(std::string name, std::string shownAddress, Hooks hooks,
                         std::shared_ptr<RetryPolicy> policy)
    : name_(std::move(name)),
      shownAddress_(std::move(shownAddress)),
      hooks_(std::move(hooks)),
      policy_(std::move(policy)) {}

Publication::~Publication() {
  finish([] { return true; });
}

void Publication::log(const std::string& text) const {
  if (name_.empty())
    logLine("The publication (" + shownAddress_ + "): " + text);
  else
    logLine("Destination \"" + name_ + "\" (" + shownAddress_ + "): " + text);
}

bool Publication::start(std::shared_ptr<PublicationOutput> open) {
  if (open) {
    // Live from here: the frame calls that follow deliver to it.
    std::lock_guard lock(mutex_);
    open->startSending(hooks_.picturesNotSent ? *hooks_.picturesNotSent : ownNotSent_,
                       hooks_.wantKeyFrame);
    live_ = open;
    state_ = State::Live;
    policy_->connected();
    if (auto server = open->server()) server_ = server;
  }
  try {
    thread_ = std::thread([this, open]() mutable { run(std::move(open)); });
  } catch (const std::system_error&) {
    // Nothing would connect it or notice a loss: it is refused, in words,
    // and a connection already live is let go.
    std::lock_guard lock(mutex_);
    live_.reset();
    state_ = State::Refused;
    reason_ = "no thread could be made for it (the system's limit on threads)";
    log("refused: " + reason_);
    return false;
  }
  return true;
}

void Publication::noteLost(int error) {
  if (lost_) return;
  lost_ = true;
  lossUnreported_ = error != 0 ? error : AVERROR(EIO);
  policy_->lost();
  if (hooks_.lost) hooks_.lost(lossUnreported_);
  wake_.notify_all();
}

void Publication::run(std::shared_ptr<PublicationOutput> open) {
  for (bool first = true;; first = false) {
    std::shared_ptr<PublicationOutput> output = std::move(open);
    if (!output && !connect(output, first)) return;
    if (output) {
      if (!stayLive(std::move(output))) return;
    }
    if (!waitForNextAttempt()) return;
  }
}

bool Publication::connect(std::shared_ptr<PublicationOutput>& output, bool first) {
  output = hooks_.makeOutput();
  std::shared_ptr<PublicationOutput> kept;
  std::optional<FoundSocket> knock;
  bool networkBack = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    state_ = State::Connecting;
    connecting_ = output;
    if (!first) ++attempts_;
    kept = keptLost_;
    knock = knock_;
    networkBack = std::exchange(networkBack_, false);
  }
  // The lost connection kept while its route was gone is aborted as soon as
  // this one reaches the server, before it asks for the stream name.
  if (output && kept) output->abortWhenConnected(kept);
  if (output && knock) output->knockWhenConnected(*knock);
  log(networkBack ? "connecting (the network came back)" : "connecting");
  const int r = output ? output->open() : AVERROR(ENOMEM);
  // What the server refused, if anything; the channel's publication is
  // tried again regardless.
  const Refusal refusal = r != 0 && output ? refusalOf(output->failure()) : Refusal{};
  const bool needsTheUser = refusal.needsTheUser && hooks_.refusalsFinal;
  std::unique_lock lock(mutex_);
  connecting_.reset();
  // Aborted by now when this one reached the server; else kept for the
  // next attempt. Ended outside the lock.
  if (kept && output && output->reachedServer()) keptLost_.reset();
  if (knock && output && output->reachedServer()) knock_.reset();
  unreachable_ = unreachable(r);
  if (stopping_) {
    lock.unlock();
    output.reset();
    return false;
  }
  if (r == 0) {
    if (auto server = output->server()) server_ = server;
    networkDown_ = false;
    output->startSending(hooks_.picturesNotSent ? *hooks_.picturesNotSent : ownNotSent_,
                         hooks_.wantKeyFrame);
    live_ = output;
    lost_ = false;
    lossUnreported_ = 0;
    state_ = State::Live;
    policy_->connected();
    if (!first) ++reconnections_;
    attempts_ = 0;
  } else {
    // Which server and why, in words (the server's own among them), else
    // the library's.
    reason_ = output ? failureWords(output->failure()) : std::string();
    if (reason_.empty()) reason_ = !refusal.words.empty() ? refusal.words : avErrorText(r);
    policy_->failed();
    state_ = needsTheUser ? State::Refused : State::Reconnecting;
    output.reset();
  }
  // Told under the lock, as a loss is: whoever reads the status after it
  // changed finds the news already passed on.
  if (!first && hooks_.attemptEnded) hooks_.attemptEnded(r == 0);
  const std::string reason = reason_;
  lock.unlock();
  if (r == 0) {
    // The new connection starts at a key frame.
    if (hooks_.wantKeyFrame) hooks_.wantKeyFrame();
  } else {
    log((needsTheUser ? "refused: " : "failed: ") + reason);
  }
  return true;
}

bool Publication::stayLive(std::shared_ptr<PublicationOutput> output) {
  log("live");
  std::unique_lock lock(mutex_);
  while (!stopping_ && !lost_ && !now_ && output->state() != Output::State::Lost)
    wake_.wait_for(lock, kLookEvery);
  if (stopping_) return false;
  // The writer's own code, so that the frame call that reports the loss
  // says the same as a frame call that met it would ("No space left on
  // device", not a bare I/O error).
  if (!lost_) noteLost(now_ ? AVERROR(ECONNRESET) : output->errorCode());
  // Lost, or asked to connect again: this connection is done, and it is
  // closed before the next one opens, so that a server holding the stream
  // name for it lets it go.
  reason_ = output->state() == Output::State::Lost ? output->error() : "reconnecting";
  replacedBytes_ += output->bytesWritten();
  live_.reset();
  state_ = State::Reconnecting;
  const std::string reason = reason_;
  lock.unlock();
  output->cut();
  log("lost: " + reason);
  // Aborted, not closed (PublicationOutput::abortConnection), so that no
  // old video goes out and the server lets the stream name go at once;
  // unless the route is gone, when the reset would be lost on the way.
  if (output->routeGone()) {
    log("the network is down: its lost connection is kept, and aborted once a new one reaches "
        "the server");
    lock.lock();
    std::shared_ptr<PublicationOutput> older = std::move(keptLost_);
    if (!stopping_) keptLost_ = std::move(output);
    lock.unlock();
    older.reset();
  } else if (output->abortConnection()) {
    // Its reset may be lost on a broken path: the next connection that
    // reaches the server tells the server again.
    lock.lock();
    knock_ = output->aborted();
    lock.unlock();
  }
  output.reset();
  return true;
}

bool Publication::waitForNextAttempt() {
  std::unique_lock lock(mutex_);
  if (state_ == State::Reconnecting && policy_->askAgainAt() != PolicyTime::max()) {
    const int seconds = policy_->secondsToRetry();
    lock.unlock();
    log("connecting again in " + std::to_string(seconds) + " s");
    lock.lock();
  }
  // A refusal the user must fix waits for reconnectNow(); otherwise the
  // policy's clock, or a frame that began an attempt (frameArrived).
  // While the route to the server is gone, no attempt: it would fail at
  // once, and the channel's would use up its spacing. The network's change
  // (networkChanged) ends the wait, else the look each second.
  while (!stopping_ && !now_) {
    const bool down = lookAtNetwork();
    const PolicyTime at = policy_->askAgainAt();
    if (state_ == State::Refused) {
      wake_.wait(lock);
    } else if (down || at == PolicyTime::max()) {
      wake_.wait_for(lock, kLookAtNetworkEvery);
    } else {
      wake_.wait_until(lock, at);
      if (!stopping_ && !now_ && !lookAtNetwork() && policy_->begin()) break;
    }
  }
  now_ = false;
  return !stopping_;
}

int Publication::deliver(AVPacket* packet) {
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

void Publication::frameArrived() {
  std::lock_guard lock(mutex_);
  // A loss just noted may not have reached the loop yet: it closes that
  // connection first all the same.
  const bool waiting = state_ == State::Reconnecting || (state_ == State::Live && lost_);
  if (stopping_ || now_ || !waiting || networkDown_ || !policy_->frameArrived()) return;
  // Counted as connecting from here: the attempt is under way.
  if (state_ == State::Reconnecting) state_ = State::Connecting;
  now_ = true;
  wake_.notify_all();
}

void Publication::reconnectNow() {
  std::lock_guard lock(mutex_);
  if (state_ == State::Stopped || state_ == State::Connecting || stopping_) return;
  policy_->reconnectNow();
  now_ = true;
  wake_.notify_all();
}

bool Publication::lookAtNetwork() {
  networkDown_ = server_ ? noRouteTo(server_->first, server_->second) : unreachable_;
  return networkDown_;
}

void Publication::networkChanged(bool cameUp) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  const bool wasDown = networkDown_;
  // Without a server's address to look at, an attempt is the only check.
  if (cameUp && !server_) unreachable_ = false;
  const bool down = lookAtNetwork();
  if (!down && state_ == State::Reconnecting && (cameUp || wasDown)) {
    // A destination tries at once; the channel's publication at the next
    // captured frame its spacing allows (its policy has no clock of its
    // own), now that nothing holds that frame back.
    if (policy_->askAgainAt() != PolicyTime::max()) policy_->reconnectNow();
    networkBack_ = true;
  }
  wake_.notify_all();
}

bool Publication::takesPackets() const {
  std::lock_guard lock(mutex_);
  return live_ && !lost_ && !live_->isDead();
}

std::shared_ptr<PublicationOutput> Publication::live() const {
  std::lock_guard lock(mutex_);
  return lost_ ? nullptr : live_;
}

std::string Publication::finish(std::function<bool()> giveUp) {
  std::shared_ptr<PublicationOutput> live, kept;
  bool wasLost;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    kept = std::move(keptLost_);
    // A connection still being made sees the session's stop request and
    // is cut at once; its thread then ends.
    live = std::move(live_);
    wasLost = lost_;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // A lost connection still kept for a route that never came back ends
  // aborted all the same.
  kept.reset();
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

void Publication::stopConnecting() {
  {
    std::lock_guard lock(mutex_);
    // connect() looks at stopping_ under this lock before it hands a new
    // output to connecting_: none is made after this.
    stopping_ = true;
    if (connecting_) connecting_->cut();
  }
  wake_.notify_all();
}

Publication::Status Publication::status() const {
  std::lock_guard lock(mutex_);
  Status s;
  s.state = state_ == State::Live && lost_ ? State::Reconnecting : state_;
  s.reason = reason_;
  if (state_ == State::Live && lost_ && live_) s.reason = live_->error();
  s.attempts = attempts_;
  s.reconnections = reconnections_;
  s.bytesWritten = replacedBytes_ + (live_ ? live_->bytesWritten() : 0);
  if (s.state == State::Reconnecting) s.secondsToRetry = policy_->secondsToRetry();
  if (s.state == State::Reconnecting && networkDown_) {
    s.networkDown = true;
    s.secondsToRetry = 0;
    s.reason = kNetworkDown;
  }
  return s;
}

}  // namespace orbelle
