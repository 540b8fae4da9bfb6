#include "engine/Broadcast.h"

#include <malloc.h>

#include <tuple>

#include "engine/ConnectAddress.h"
#include "engine/RecordingFile.h"
#include "platform/Log.h"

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

Broadcast::Broadcast(Events events, PolicyClock clock)
    : events_(std::move(events)), clock_(std::move(clock)) {
  worker_ = std::thread([this] { workerLoop(); });
  cutter_ = std::thread([this] { cutterLoop(); });
  ender_ = std::thread([this] { enderLoop(); });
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
  ender_.join();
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
    lastRecordingBytes_ = 0;
    lastRecordingLeftToEnd_ = false;
    lastPublicationEndError_.clear();
    lastLossReason_.clear();
    attempt = ++generation_;
    begun_ = true;
    rebuilding_ = false;
    rebuiltAt_.reset();
    spacing_ = std::make_shared<ChannelRetrySpacing>(clock_);
    ++pendingAttempts_;
    jobs_.push_back([this, attempt] { connect(false, attempt); });
  }
  changed_.notify_all();
  return attempt;
}

bool Broadcast::startStream(Plan plan) {
  const uint64_t attempt = beginStream(std::move(plan));
  waitUntilSettled(std::chrono::hours(1));
  return isCurrent(attempt) && isStreaming();
}

void Broadcast::connect(bool retry, uint64_t attempt) {
  auto session = std::make_shared<QAVStream>();
  {
    // A destination change comes before the session is made from the plan,
    // or after it is known as the one connecting.
    std::lock_guard changing(changeMutex_);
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
    for (const PublicationPlan& d : plan_.destinations) session->addDestination(d);
    session->setSoundCodecsForLater(plan_.laterSoundCodecs);
    // The session's publication comes back by itself on the broadcast's
    // spacing, each attempt begun by a captured frame.
    session->setPublicationRetry(
        spacing_,
        [this, raw = session.get(), attempt](int error) { publicationLost(raw, attempt, error); },
        [this, raw = session.get(), attempt](bool live) {
          publicationAttemptEnded(raw, attempt, live);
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
      rebuilding_ = false;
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
    } else if (!ok && current) {
      // A first start that failed, or a rebuilt session that could not
      // start: the broadcast ends, with the engine's words.
      begun_ = false;
      rebuilding_ = false;
      if (retry) {
        if (error.reason.empty())
          error.reason = "it could not be started again: " + lastLossReason_;
        lastLossReason_ = error.localizedDescription;
        logLine("The broadcast ended: " + error.localizedDescription);
      }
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
      if (recording.requested) {
        lastRecordingPath_ = std::move(recording.path);
        lastRecordingBytes_ = recording.bytes;
        lastRecordingLeftToEnd_ = recording.leftToEnd;
      }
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
    begun_ = false;
    rebuilding_ = false;
    liveSince_ = {};
    // A stop, and with it a device removal, ends a pending reconnection:
    // the session, its publication and their loop go.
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

std::shared_ptr<QAVStream> Broadcast::current() const {
  std::lock_guard lock(mutex_);
  return begun_ ? qAVStream_ : nullptr;
}

void Broadcast::streamVideoFrame(PixelBuffer& pixelBuffer, const SampleBuffer& sampleBuffer) {
  const std::shared_ptr<QAVStream> session = current();
  StreamError error;
  // A loss of the connection is its publication's to say (publicationLost);
  // any other failure is the session's.
  if (session && !session->streamVideoFrame(&pixelBuffer, &sampleBuffer, &error) &&
      !error.connection)
    sessionFailed(session, error);
}

void Broadcast::streamAudioFrame(const SampleBuffer& sampleBuffer) {
  const std::shared_ptr<QAVStream> session = current();
  StreamError error;
  if (session && !session->streamAudioFrame(sampleBuffer, &error) && !error.connection)
    sessionFailed(session, error);
}

void Broadcast::publicationLost(const QAVStream* session, uint64_t attempt, int error) {
  std::lock_guard lock(mutex_);
  // A loss of a session that was already replaced or stopped is stale. The
  // first session may lose its publication before the worker made it the
  // current one: it counts all the same.
  const bool ours = session == qAVStream_.get() || session == connecting_.get();
  if (!begun_ || !ours || attempt != generation_) return;
  lastLossReason_ =
      withCode("the connection failed, error: ", error) + " (" + avErrorText(error) + ")";
  // Logged before anyone hears of it: whoever sees the panel finds the line
  // already written.
  logLine(plan_.settings.hasVideo ? "Disconnected video" : "Disconnected audio");
  if (events_.lost) events_.lost(attempt);
}

void Broadcast::sessionFailed(const std::shared_ptr<QAVStream>& session, const StreamError& error) {
  // What the session did still counts; read before the lock, which is never
  // held while calling into a session.
  const QAVStream::Counters counters = session->counters();
  const QAVStream::RecordingStatus recording = session->recordingStatus();
  {
    std::lock_guard lock(mutex_);
    // Only the first failure of the current session counts.
    if (!begun_ || session != qAVStream_) return;
    lastLossReason_ = error.localizedDescription;
    const uint64_t attempt = generation_;
    addCounters(replacedTotals_, counters);
    replacedRecordingBytes_ += recording.bytes;
    replacedRecordingPicturesLeftOut_ += recording.picturesNotRecorded;
    queueRelease(std::move(qAVStream_));
    const PolicyTime now = clock_();
    // A file is never opened again: a new header would be written over the
    // start of what it holds. Its loss is said, and the broadcast ends.
    const bool file = ConnectAddress::split(plan_.address).protocolWhitelist() == "file";
    if (file && events_.lost) events_.lost(attempt);
    if (file || (rebuiltAt_ && now - *rebuiltAt_ < kFailsAgainWithin)) {
      // A fresh start did not mend it: the broadcast ends, saying why.
      begun_ = false;
      StreamError ended = error;
      ended.reason = file ? "The broadcast stopped: " + error.localizedDescription
                          : "The broadcast stopped: it failed again right after a fresh start (" +
                                error.localizedDescription + ")";
      logLine(ended.reason);
      if (events_.failed) events_.failed(ended, attempt);
    } else {
      // Rebuilt at once, as a retry: stopped, then started afresh.
      logLine("The session failed (" + error.localizedDescription + "): starting it afresh");
      rebuilding_ = true;
      rebuiltAt_ = now;
      ++pendingAttempts_;
      jobs_.push_back([this, attempt] { connect(true, attempt); });
      if (events_.lost) events_.lost(attempt);
    }
  }
  changed_.notify_all();
}

void Broadcast::publicationAttemptEnded(const QAVStream* session, uint64_t attempt, bool live) {
  std::lock_guard lock(mutex_);
  if (!live || !begun_ || attempt != generation_ || session != qAVStream_.get()) return;
  ++reconnections_;
  if (events_.started) events_.started(true, attempt);
}

std::string Broadcast::recordingPartPath(const std::string& path, int part) {
  const size_t at = RecordingFile::extensionAt(path);
  return path.substr(0, at) + " part " + std::to_string(part) + path.substr(at);
}

Broadcast::Health Broadcast::health() const {
  std::function<std::pair<uint64_t, uint64_t>()> captureDrops;
  std::shared_ptr<QAVStream> session;
  bool recorded;
  Health h;
  {
    std::lock_guard lock(mutex_);
    if (liveSince_ == std::chrono::steady_clock::time_point{}) return h;
    h.engine = replacedTotals_;
    h.reconnections = reconnections_;
    h.live = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                              liveSince_);
    h.reconnecting = rebuilding_;
    captureDrops = plan_.captureDrops;
    session = begun_ ? qAVStream_ : nullptr;
    recorded = !plan_.recordingPath.empty();
    h.recordingBytes = replacedRecordingBytes_;
    h.recordingPicturesLeftOut = replacedRecordingPicturesLeftOut_;
    if (plan_.settings.hasVideo) {
      h.sentWidth = plan_.settings.pWidth;
      h.sentHeight = plan_.settings.pHeight;
      h.sentFps = plan_.settings.pFps;
    }
  }
  // The session's readings, and the capture's own counters, are theirs:
  // read outside the lock.
  if (session) {
    addCounters(h.engine, session->counters());
    const Publication::Status channel = session->publicationStatus();
    h.streaming = session->isStreaming();
    h.reconnecting = !h.streaming;
    if (h.reconnecting) {
      h.attempts = channel.attempts;
      h.attemptReason = channel.reason;
      // While an attempt runs there is nothing to wait for.
      h.secondsToRetry =
          channel.state == Publication::State::Reconnecting ? channel.secondsToRetry : 0;
      h.networkDown = channel.networkDown;
    }
    // Each with its own name: a change while live may have come between.
    for (auto& [name, status] : session->namedDestinationStatus()) {
      Health::Destination d;
      static_cast<Publication::Status&>(d) = status;
      d.name = std::move(name);
      h.destinations.push_back(std::move(d));
    }
    if (recorded) {
      const QAVStream::RecordingStatus r = session->recordingStatus();
      h.recordingBytes += r.bytes;
      h.recordingPicturesLeftOut += r.picturesNotRecorded;
      h.recording = r.writing;
      h.recordingError = r.error;
      h.recordingPath = r.path;
    }
  }
  if (!recorded) h.recordingBytes = h.recordingPicturesLeftOut = 0;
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

uint64_t Broadcast::lastRecordingBytes() const {
  std::lock_guard lock(mutex_);
  return lastRecordingBytes_;
}

bool Broadcast::lastRecordingLeftToEnd() const {
  std::lock_guard lock(mutex_);
  return lastRecordingLeftToEnd_;
}

std::shared_ptr<QAVStream> Broadcast::sessionToChange() const {
  std::lock_guard lock(mutex_);
  if (!begun_) return nullptr;
  return connecting_ && connectingGeneration_ == generation_ ? connecting_ : qAVStream_;
}

bool Broadcast::addDestination(PublicationPlan plan, std::string* why) {
  std::lock_guard changing(changeMutex_);
  const std::shared_ptr<QAVStream> session = sessionToChange();
  {
    std::lock_guard lock(mutex_);
    if (!begun_) {
      if (why) *why = "no broadcast runs";
      return false;
    }
  }
  if (session && !session->addLiveDestination(plan, why)) return false;
  std::lock_guard lock(mutex_);
  plan_.destinations.push_back(std::move(plan));
  return true;
}

bool Broadcast::removeDestination(size_t index) {
  std::lock_guard changing(changeMutex_);
  const std::shared_ptr<QAVStream> session = sessionToChange();
  {
    std::lock_guard lock(mutex_);
    if (!begun_ || index >= plan_.destinations.size()) return false;
  }
  std::shared_ptr<QAVStream::EndingDestination> ending =
      session ? session->removeDestination(index) : nullptr;
  {
    std::lock_guard lock(mutex_);
    plan_.destinations.erase(plan_.destinations.begin() + static_cast<ptrdiff_t>(index));
    if (ending) endings_.emplace_back(session, std::move(ending));
  }
  changed_.notify_all();
  return true;
}

bool Broadcast::replaceDestination(size_t index, PublicationPlan plan, std::string* why) {
  std::lock_guard changing(changeMutex_);
  const std::shared_ptr<QAVStream> session = sessionToChange();
  {
    std::lock_guard lock(mutex_);
    if (!begun_ || index >= plan_.destinations.size()) {
      if (why) *why = "no broadcast runs";
      return false;
    }
  }
  std::shared_ptr<QAVStream::EndingDestination> ending;
  if (session && !session->replaceDestination(index, plan, &ending, why)) return false;
  {
    std::lock_guard lock(mutex_);
    plan_.destinations[index] = std::move(plan);
    if (ending) endings_.emplace_back(session, std::move(ending));
  }
  changed_.notify_all();
  return true;
}

void Broadcast::enderLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !endings_.empty() || quitting_; });
    if (endings_.empty()) return;  // quitting, and every ending done
    auto [session, ending] = std::move(endings_.front());
    endings_.pop_front();
    enderBusy_ = true;
    lock.unlock();
    // Its queue's tail within the stop's budget, then its connection
    // closed; the session it came from lives until then.
    ending->end();
    ending.reset();
    session.reset();
    lock.lock();
    enderBusy_ = false;
    changed_.notify_all();
  }
}

void Broadcast::reconnectPublicationNow() {
  if (const std::shared_ptr<QAVStream> session = current()) session->reconnectPublicationNow();
}

void Broadcast::reconnectDestinationNow(size_t index) {
  if (const std::shared_ptr<QAVStream> session = current()) session->reconnectDestinationNow(index);
}

bool Broadcast::isCurrent(uint64_t attempt) const {
  std::lock_guard lock(mutex_);
  return attempt == generation_;
}

Broadcast::State Broadcast::state() const {
  std::shared_ptr<QAVStream> session;
  {
    std::lock_guard lock(mutex_);
    if (!begun_)
      return workerBusy_ || !jobs_.empty() || pendingAttempts_ > 0 ? State::Stopping : State::Idle;
    if (!qAVStream_) return rebuilding_ ? State::Lost : State::Connecting;
    session = qAVStream_;
  }
  // The channel's publication says whether it is live; a session that
  // failed is lost until its rebuilt one publishes.
  return session->isStreaming() ? State::Live : State::Lost;
}

bool Broadcast::isStreaming() const { return state() == State::Live; }

bool Broadcast::isDisconnected() const { return state() == State::Lost; }

uint32_t Broadcast::disconnectedTime() const {
  std::lock_guard lock(mutex_);
  return begun_ && spacing_ ? spacing_->since() : 0;
}

std::shared_ptr<QAVStream> Broadcast::session() const {
  std::lock_guard lock(mutex_);
  return qAVStream_;
}

bool Broadcast::waitUntilSettled(std::chrono::milliseconds timeout) const {
  const auto giveUpAt = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::shared_ptr<QAVStream> session;
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_until(lock, giveUpAt, [&] {
            return jobs_.empty() && !workerBusy_ && pendingAttempts_ == 0 && endings_.empty() &&
                   !enderBusy_;
          }))
        return false;
      session = begun_ ? qAVStream_ : nullptr;
    }
    // The channel's own attempt runs on its publication's thread, which
    // tells no one when it is done: looked at a little later.
    if (!session || session->publicationStatus().state != Publication::State::Connecting)
      return true;
    if (std::chrono::steady_clock::now() >= giveUpAt) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace orbelle
