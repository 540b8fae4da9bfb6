#include "capture/Broadcast.h"

#include <malloc.h>

#include <tuple>

#include "platform/Log.h"
#include "platform/TickCount.h"

namespace orbelle {
namespace {

// Adds a session's running totals to `into`; the figures of the moment are
// the session's.
void addCounters(QAVStream::Counters& into, const QAVStream::Counters& c) {
  into.bytesWritten += c.bytesWritten;
  into.picturesEncoded += c.picturesEncoded;
  into.soundFramesEncoded += c.soundFramesEncoded;
  into.picturesDropped += c.picturesDropped;
  into.picturesNotSent += c.picturesNotSent;
  into.lastWriteBlockedUs = c.lastWriteBlockedUs;
  into.pictureDelayUs = c.pictureDelayUs;
  into.queuedUs = c.queuedUs;
  into.videoBitrate = c.videoBitrate;
}

}  // namespace

Broadcast::Broadcast(Events events) : events_(std::move(events)) {
  worker_ = std::thread([this] { workerLoop(); });
  cutter_ = std::thread([this] { cutterLoop(); });
}

Broadcast::~Broadcast() {
  stopStream();
  {
    std::lock_guard lock(mutex_);
    quitting_ = true;
  }
  changed_.notify_all();
  worker_.join();
  cutter_.join();
}

uint64_t Broadcast::beginStream(Plan plan) {
  uint64_t attempt;
  {
    std::lock_guard lock(mutex_);
    plan_ = std::move(plan);
    recordingParts_ = 0;
    lastRecordingError_.clear();
    lastRecordingPicturesLeftOut_ = 0;
    lastRecordingPath_.clear();
    lastPublicationEndError_.clear();
    attempt = ++generation_;
    begun_ = true;
    spacing_ = std::make_shared<ChannelRetrySpacing>();
    ++pendingAttempts_;
    jobs_.push_back([this, attempt] { connect(false, attempt); });
  }
  changed_.notify_all();
  return attempt;
}

bool Broadcast::startStream(Plan plan) {
  const uint64_t attempt = beginStream(std::move(plan));
  waitUntilSettled(std::chrono::hours(1));
  std::lock_guard lock(mutex_);
  return isStreaming_ && attempt == generation_;
}

void Broadcast::connect(bool retry, uint64_t attempt) {
  auto session = std::make_shared<QAVStream>();
  {
    std::lock_guard lock(mutex_);
    if (attempt != generation_) {
      // A stop came before this attempt's turn.
      --pendingAttempts_;
      return;
    }
    session->setSettings(plan_.settings);
    session->setCStreamName(plan_.address);
    // A session rebuilt after its encoders failed starts the recording's
    // next part; the first part stays as it was.
    if (!plan_.recordingPath.empty())
      session->setRecordingPath(recordingParts_ == 0
                                    ? plan_.recordingPath
                                    : recordingPartPath(plan_.recordingPath, recordingParts_ + 1));
    for (const Plan::Destination& d : plan_.destinations)
      session->addDestination(d.name, d.address, d.streamKey, d.audioCodec,
                              Output::Srt{d.streamId, {}, d.latencyMs});
    // The session's publication comes back by itself on the broadcast's
    // spacing, each attempt begun by a captured frame (reconnectStream).
    session->setPublicationRetry(spacing_,
                                 [this, raw = session.get(), attempt](bool live, bool begun) {
                                   publicationAttemptEnded(raw, attempt, live, begun);
                                 });
    connecting_ = session;
    connectingGeneration_ = attempt;
  }
  // The session stays quiet: a retry's failure is never shown, a first
  // start's is shown by the owner, and one a stop cut is no failure at all.
  session->setIsDisconnected(true);

  StreamError error;
  const bool ok = session->startStream(&error);
  if (ok) session->setIsDisconnected(false);

  bool current;
  {
    std::lock_guard lock(mutex_);
    connecting_.reset();
    --pendingAttempts_;
    current = attempt == generation_;
    if (ok && current) {
      qAVStream_ = session;
      isStreaming_ = true;
      isDisconnected_ = false;
      if (!plan_.recordingPath.empty()) ++recordingParts_;
      if (retry) {
        ++reconnections_;
      } else {
        liveSince_ = std::chrono::steady_clock::now();
        replacedTotals_ = {};
        replacedRecordingBytes_ = 0;
        replacedRecordingPicturesLeftOut_ = 0;
        reconnections_ = 0;
      }
      if (events_.started) events_.started(retry, attempt);
    } else if (!ok && current && !retry) {
      begun_ = false;
      if (events_.failed) events_.failed(error, attempt);
    }
  }
  changed_.notify_all();
  // A session that connected after a stop does not count; it ends here,
  // before anything was published on it.
  if (ok && !current) session->stopStream();
}

void Broadcast::queueRelease(std::shared_ptr<QAVStream> session) {
  if (!session) return;
  jobs_.push_back([this, session = std::move(session)]() mutable {
    // Drains the encoders and closes the connection; the last owner (a
    // capture thread still finishing a frame call, or this job) frees it.
    session->stopStream();
    QAVStream::RecordingStatus recording = session->recordingStatus();
    std::string publication = session->publicationEndError();
    {
      std::lock_guard lock(mutex_);
      if (!recording.error.empty()) lastRecordingError_ = std::move(recording.error);
      if (!publication.empty()) lastPublicationEndError_ = std::move(publication);
      lastRecordingPicturesLeftOut_ += recording.picturesNotRecorded;
      if (recording.requested) lastRecordingPath_ = std::move(recording.path);
    }
    session.reset();
    // An encoder's tens of megabytes of pictures were freed on threads of
    // its own; give the pages back rather than let each reconnection's
    // leave the heaps a little larger.
    malloc_trim(0);
  });
}

void Broadcast::stopStream() {
  {
    std::lock_guard lock(mutex_);
    isStreaming_ = false;
    begun_ = false;
    liveSince_ = {};
    // A stop, and with it a device removal, ends a pending reconnection.
    isDisconnected_ = false;
    if (spacing_) spacing_->clear();
    ++generation_;
    queueRelease(std::move(qAVStream_));
  }
  // The worker drains; the cutter cuts an attempt still connecting.
  changed_.notify_all();
}

void Broadcast::workerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !jobs_.empty() || quitting_; });
    if (jobs_.empty()) return;  // quitting, and every drain done
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    workerBusy_ = true;
    lock.unlock();
    job();
    job = nullptr;  // a released session goes here, not under the lock
    lock.lock();
    workerBusy_ = false;
    changed_.notify_all();
  }
}

void Broadcast::cutterLoop() {
  std::unique_lock lock(mutex_);
  std::weak_ptr<QAVStream> cut;  // the attempt already cut, while it lives
  auto staleAttempt = [&] {
    return connecting_ && connectingGeneration_ != generation_ && cut.lock() != connecting_;
  };
  for (;;) {
    changed_.wait(lock, [&] { return quitting_ || staleAttempt(); });
    if (!staleAttempt()) return;  // quitting
    std::shared_ptr<QAVStream> stale = connecting_;
    cut = stale;
    lock.unlock();
    // Cuts the blocked connection once the engine's grace has passed, then
    // waits for the failing start to give the session lock back. A stop that
    // comes before the start took the lock is kept: that start refuses.
    stale->stopStream();
    stale.reset();
    lock.lock();
  }
}

void Broadcast::markLost(const std::shared_ptr<QAVStream>& session, const char* line,
                         const StreamError& error) {
  {
    std::lock_guard lock(mutex_);
    // Only the first failure of the current session counts; a failure of a
    // session that was already replaced or stopped is stale.
    if (!isStreaming_ || session != qAVStream_) return;
    lastLossReason_ = error.localizedDescription;
    isStreaming_ = false;
    isDisconnected_ = true;
    // The spacing runs from the frame call that found the loss.
    spacing_->lost();
    // Logged before the screen hears of it: whoever sees the panel finds the
    // line already written.
    logLine(line);
    if (events_.lost) events_.lost(generation_);
  }
}

Broadcast::Snapshot Broadcast::snapshot() const {
  std::lock_guard lock(mutex_);
  // While the publication is lost the session still encodes, for its
  // recording and for the publication that replaces the lost one.
  return Snapshot{isStreaming_ || isDisconnected_ ? qAVStream_ : nullptr, isDisconnected_};
}

void Broadcast::streamVideoFrame(PixelBuffer& pixelBuffer, const SampleBuffer& sampleBuffer) {
  const Snapshot now = snapshot();
  StreamError error;
  if (now.streaming && !now.streaming->streamVideoFrame(&pixelBuffer, &sampleBuffer, &error))
    markLost(now.streaming, "Disconnected video", error);
  if (now.disconnected) reconnectStream();
}

void Broadcast::streamAudioFrame(const SampleBuffer& sampleBuffer) {
  const Snapshot now = snapshot();
  StreamError error;
  if (now.streaming && !now.streaming->streamAudioFrame(sampleBuffer, &error))
    markLost(now.streaming, "Disconnected audio", error);
  if (now.disconnected) reconnectStream();
}

void Broadcast::reconnectStream() {
  // Whether the session's encoders still work is asked outside the lock:
  // the answer waits for a frame call in progress.
  std::shared_ptr<QAVStream> session;
  {
    std::lock_guard lock(mutex_);
    // One attempt at a time: while one is queued or connecting, the spacing
    // counts from its start and nothing else begins.
    if (!isDisconnected_ || pendingAttempts_ > 0) return;
    session = qAVStream_;
  }
  const bool encoding = session && session->isEncoding();
  {
    std::lock_guard lock(mutex_);
    if (!isDisconnected_ || pendingAttempts_ > 0 || session != qAVStream_) return;
    const uint64_t attempt = generation_;
    if (encoding) {
      // Only the publication is connected anew, on its own thread, the lost
      // connection closed first: the encoders and the recording go on.
      if (!session->reconnectPublicationWhenDue()) return;
      ++pendingAttempts_;
    } else {
      if (!spacing_->begin()) return;
      ++pendingAttempts_;
      // The encoders failed with the publication: the session is stopped
      // and released before a new one connects; what it did still counts.
      if (qAVStream_) {
        addCounters(replacedTotals_, qAVStream_->counters());
        const QAVStream::RecordingStatus recording = qAVStream_->recordingStatus();
        replacedRecordingBytes_ += recording.bytes;
        replacedRecordingPicturesLeftOut_ += recording.picturesNotRecorded;
      }
      queueRelease(std::move(qAVStream_));
      jobs_.push_back([this, attempt] { connect(true, attempt); });
    }
  }
  changed_.notify_all();
}

void Broadcast::publicationAttemptEnded(const QAVStream* session, uint64_t attempt, bool live,
                                        bool begun) {
  {
    std::lock_guard lock(mutex_);
    if (begun && pendingAttempts_ > 0) --pendingAttempts_;
    if (live && attempt == generation_ && qAVStream_ && session == qAVStream_.get() &&
        isDisconnected_) {
      isStreaming_ = true;
      isDisconnected_ = false;
      ++reconnections_;
      if (events_.started) events_.started(true, attempt);
    }
  }
  changed_.notify_all();
}

std::string Broadcast::recordingPartPath(const std::string& path, int part) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const size_t at =
      dot != std::string::npos && (slash == std::string::npos || dot > slash) ? dot : path.size();
  return path.substr(0, at) + " part " + std::to_string(part) + path.substr(at);
}

Broadcast::Health Broadcast::health() const {
  std::function<std::pair<uint64_t, uint64_t>()> captureDrops;
  Health h;
  {
    std::lock_guard lock(mutex_);
    if (liveSince_ == std::chrono::steady_clock::time_point{}) return h;
    h.engine = replacedTotals_;
    if (qAVStream_) addCounters(h.engine, qAVStream_->counters());
    h.reconnections = reconnections_;
    h.live = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                              liveSince_);
    h.streaming = isStreaming_;
    h.reconnecting = isDisconnected_;
    if (isDisconnected_ && pendingAttempts_ == 0) h.secondsToRetry = spacing_->secondsToRetry();
    if (isDisconnected_ && qAVStream_) {
      const Destination::Status publication = qAVStream_->publicationStatus();
      h.attempts = publication.attempts;
      h.attemptReason = publication.reason;
    }
    captureDrops = plan_.captureDrops;
    if (qAVStream_) {
      const std::vector<Destination::Status> states = qAVStream_->destinationStatus();
      for (size_t i = 0; i < states.size() && i < plan_.destinations.size(); ++i) {
        Health::Destination d;
        d.name = plan_.destinations[i].name;
        d.bytesWritten = states[i].bytesWritten;
        d.secondsToRetry = states[i].secondsToRetry;
        d.reason = states[i].reason;
        d.attempts = states[i].attempts;
        using S = Destination::State;
        using H = Health::Destination::State;
        switch (states[i].state) {
          case S::Connecting: d.state = H::Connecting; break;
          case S::Live: d.state = H::Live; break;
          case S::Refused: d.state = H::Refused; break;
          case S::Reconnecting:
          case S::Stopped: d.state = H::Reconnecting; break;
        }
        h.destinations.push_back(std::move(d));
      }
    }
    if (!plan_.recordingPath.empty()) {
      h.recordingBytes = replacedRecordingBytes_;
      h.recordingPicturesLeftOut = replacedRecordingPicturesLeftOut_;
      if (qAVStream_) {
        const QAVStream::RecordingStatus r = qAVStream_->recordingStatus();
        h.recordingBytes += r.bytes;
        h.recordingPicturesLeftOut += r.picturesNotRecorded;
        h.recording = r.writing;
        h.recordingError = r.error;
        h.recordingPath = r.path;
      }
    }
    if (plan_.settings.hasVideo) {
      h.sentWidth = plan_.settings.pWidth;
      h.sentHeight = plan_.settings.pHeight;
      h.sentFps = plan_.settings.pFps;
    }
  }
  // The capture's own counters are read outside the lock: they are theirs.
  if (captureDrops) std::tie(h.picturesDroppedByCapture, h.soundDroppedByCapture) = captureDrops();
  return h;
}

std::string Broadcast::lastPublicationEndError() const {
  std::lock_guard lock(mutex_);
  return lastPublicationEndError_;
}

std::string Broadcast::lastLossReason() const {
  std::lock_guard lock(mutex_);
  return lastLossReason_;
}

std::string Broadcast::lastRecordingError() const {
  std::lock_guard lock(mutex_);
  return lastRecordingError_;
}

uint64_t Broadcast::lastRecordingPicturesLeftOut() const {
  std::lock_guard lock(mutex_);
  return lastRecordingPicturesLeftOut_;
}

std::string Broadcast::lastRecordingPath() const {
  std::lock_guard lock(mutex_);
  return lastRecordingPath_;
}

void Broadcast::reconnectPublicationNow() {
  {
    std::lock_guard lock(mutex_);
    if (!isDisconnected_ || pendingAttempts_ > 0) return;
    spacing_->reconnectNow();
  }
  // Begun as a captured frame begins one, the spacing stamped from it.
  reconnectStream();
}

void Broadcast::reconnectDestinationNow(size_t index) {
  std::shared_ptr<QAVStream> session;
  {
    std::lock_guard lock(mutex_);
    session = qAVStream_;
  }
  if (session) session->reconnectDestinationNow(index);
}

bool Broadcast::isCurrent(uint64_t attempt) const {
  std::lock_guard lock(mutex_);
  return attempt == generation_;
}

Broadcast::State Broadcast::state() const {
  std::lock_guard lock(mutex_);
  if (!begun_)
    return workerBusy_ || !jobs_.empty() || pendingAttempts_ > 0 ? State::Stopping : State::Idle;
  if (isStreaming_) return State::Live;
  // A retry connecting counts as lost until it publishes.
  if (isDisconnected_) return State::Lost;
  return State::Connecting;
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
  return spacing_ ? spacing_->since() : 0;
}

std::shared_ptr<QAVStream> Broadcast::session() const {
  std::lock_guard lock(mutex_);
  return qAVStream_;
}

bool Broadcast::waitUntilSettled(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return jobs_.empty() && !workerBusy_ && pendingAttempts_ == 0; });
}

}  // namespace orbelle
