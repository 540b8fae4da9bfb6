#include "capture/Broadcast.h"

#include "platform/Log.h"
#include "platform/TickCount.h"

namespace orbelle {

Broadcast::Broadcast(Events events) : events_(std::move(events)) {}

Broadcast::~Broadcast() { stopStream(); }

bool Broadcast::startStream(Plan plan) {
  uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    plan_ = std::move(plan);
    generation = generation_;
  }
  return startSession(false, generation);
}

bool Broadcast::startSession(bool retry, uint64_t generation) {
  Plan plan;
  {
    std::lock_guard lock(mutex_);
    plan = plan_;
  }
  auto session = std::make_shared<QAVStream>();
  if (plan.configure) plan.configure(*session);
  session->setCStreamName(plan.address);
  if (retry) session->setIsDisconnected(true);

  // The connection is opened without holding mutex_: frame calls of the
  // other kind go on answering meanwhile.
  if (!session->startStream()) return false;
  session->setIsDisconnected(false);

  {
    std::lock_guard lock(mutex_);
    if (generation != generation_) {
      // A stop came while this attempt was connecting: it does not count.
      session->stopStream();
      return false;
    }
    qAVStream_ = session;
    isStreaming_ = true;
    isDisconnected_ = false;
  }
  if (events_.started) events_.started(retry);
  return true;
}

void Broadcast::stopStream() {
  std::shared_ptr<QAVStream> session;
  {
    std::lock_guard lock(mutex_);
    isStreaming_ = false;
    // A stop, and with it a device removal, ends a pending reconnection.
    isDisconnected_ = false;
    DisconnectedTime_ = 0;
    ++generation_;
    session = std::move(qAVStream_);
  }
  if (session) session->stopStream();
}

void Broadcast::markLost(const std::shared_ptr<QAVStream>& session, const char* line) {
  {
    std::lock_guard lock(mutex_);
    // Only the first failure of the current session counts; a failure of a
    // session that was already replaced or stopped is stale.
    if (!isStreaming_ || session != qAVStream_) return;
    isStreaming_ = false;
    isDisconnected_ = true;
    DisconnectedTime_ = TickCount();
    // The tick counter says 0 for "none recorded"; a loss at tick 0 must
    // still count as one.
    if (DisconnectedTime_ == 0) DisconnectedTime_ = 1;
  }
  logLine(line);
  if (events_.lost) events_.lost();
}

Broadcast::Snapshot Broadcast::snapshot() const {
  std::lock_guard lock(mutex_);
  return Snapshot{isStreaming_ ? qAVStream_ : nullptr, isDisconnected_};
}

void Broadcast::streamVideoFrame(PixelBuffer& pixelBuffer, const SampleBuffer& sampleBuffer) {
  const Snapshot now = snapshot();
  if (now.streaming) {
    if (!now.streaming->streamVideoFrame(&pixelBuffer, &sampleBuffer, nullptr))
      markLost(now.streaming, "Disconnected video");
  } else if (now.disconnected) {
    reconnectStream();
  }
}

void Broadcast::streamAudioFrame(const SampleBuffer& sampleBuffer) {
  const Snapshot now = snapshot();
  if (now.streaming) {
    if (!now.streaming->streamAudioFrame(sampleBuffer, nullptr))
      markLost(now.streaming, "Disconnected audio");
  } else if (now.disconnected) {
    reconnectStream();
  }
}

void Broadcast::reconnectStream() {
  // One attempt at a time: the thread that finds another one running leaves.
  std::unique_lock attempt(reconnectMutex_, std::try_to_lock);
  if (!attempt.owns_lock()) return;

  std::shared_ptr<QAVStream> failed;
  uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    const uint32_t now = TickCount();
    if (!isDisconnected_ || DisconnectedTime_ == 0 ||
        !ticksElapsed(DisconnectedTime_, now, kRetrySpacingTicks))
      return;
    DisconnectedTime_ = now == 0 ? 1 : now;
    failed = std::move(qAVStream_);
    generation = generation_;
  }
  if (failed) failed->stopStream();
  failed.reset();
  startSession(true, generation);
}

bool Broadcast::isStreaming() const {
  std::lock_guard lock(mutex_);
  return isStreaming_;
}

bool Broadcast::isDisconnected() const {
  std::lock_guard lock(mutex_);
  return isDisconnected_;
}

uint32_t Broadcast::disconnectedTime() const {
  std::lock_guard lock(mutex_);
  return DisconnectedTime_;
}

std::shared_ptr<QAVStream> Broadcast::session() const {
  std::lock_guard lock(mutex_);
  return qAVStream_;
}

}  // namespace orbelle
