#include "engine/QAVStream.h"

#include <algorithm>
#include <csignal>

#include "engine/ConnectAddress.h"
#include "engine/LeftBehind.h"

#include "platform/Alert.h"
#include "platform/Log.h"

namespace orbelle {
namespace {

// A connection refused for a reason the library's code does not tell (an
// untrusted certificate): the output's own words, then the code.
std::string openFailure(const PublicationOutput& output, int code) {
  return "Unable to open the stream output: " + output.error() + ", error: " + std::to_string(code);
}

// Why a recording's file call was given up, with the ones given up before
// it still waiting: those say the disk has stopped answering altogether.
std::string leftBehindWords(int before) {
  if (before >= leftBehind::kMost)
    return "the disk does not answer; " + std::to_string(before) +
           " calls to disks left waiting before it have not ended either";
  return "the disk is too slow or does not answer";
}

}  // namespace

QAVStream::QAVStream()
    : pictures_([this](AVPacket* packet) { return fanOut_.deliver(packet); },
                [this] { return channelLive(); }),
      sound_(
          [this](AVPacket* packet, AudioCodec codec) { return fanOut_.deliver(packet, codec); }) {}

QAVStream::~QAVStream() {
  // Whatever is still held goes now. A session that was stopped holds nothing;
  // a failed or broken one may hold a connection that is already known bad, so
  // nothing more is sent on it.
  int64_t expected = 0;
  stopRequestNs_.compare_exchange_strong(expected, steadyNowNs());
  std::shared_ptr<PublicationOutput> publication;
  std::shared_ptr<Recording> recording;
  bool recordingEnding = false;
  {
    SessionLock lock(videoMutex_, audioMutex_);
    sound_.close();
    pictures_.close();
    std::lock_guard outputs(outputsMutex_);
    publication = std::move(publication_);
    recording = std::move(recording_);
    recordingEnding = recordingEnding_;
  }
  if (publication) publication->cut();
  if (recording) recording->output.cut();
  // A recording the stop did not end may still have its thread stuck in a
  // write to a disk that hangs: it goes on a thread that can be left.
  if (recording && !recordingEnding)
    leftBehind::runWithin([recording = std::move(recording)]() mutable { recording.reset(); },
                          kRecordingEndWait);
  // Their threads use this session's streams and stop request: they end
  // before any of it goes, those taken off while live among them.
  network_.reset();
  std::vector<std::weak_ptr<EndingDestination>> ending;
  {
    std::lock_guard outputs(outputsMutex_);
    ending = std::move(ending_);
  }
  for (const auto& weak : ending)
    if (const std::shared_ptr<EndingDestination> e = weak.lock()) e->end();
  if (channel_) channel_->finish([] { return true; });
  for (const auto& destination : destinations_) destination->finish([] { return true; });
}

bool QAVStream::fail(StreamError* error, int code, const std::string& description) {
  return failWith(error, code, description);
}

bool QAVStream::isStreaming() const {
  if (!isStreaming_) return false;
  std::lock_guard outputs(outputsMutex_);
  return channel_ && channel_->status().state == Publication::State::Live;
}

bool QAVStream::isEncoding() const { return isStreaming_; }

void QAVStream::showAlert(const std::string& text) {
  if (isDisconnected_) return;
  orbelle::showAlert(AlertRequest{"ORBELLE 1.4 Error:", text});
}

int64_t QAVStream::sendBufferBytes(int32_t videoKbit, int32_t audioKbit) {
  // What the kernel may hold for a connection is bounded, so that the
  // queue's backlog is what "behind" says, and a connection found lost holds
  // little: a buffer the kernel grows by itself reaches megabytes (seconds
  // of video on a slow uplink) that neither the bit rate nor the queue's
  // bounds would see. A quarter of a second of the stream's rate, at least
  // 64 KiB: the kernel books twice what is asked, and about 1.3 times it
  // is payload (measured: 65536 asked, 83777 bytes held when full), so a
  // link of up to about 300 ms round trip is still filled at the stream's
  // rate, and a lost connection holds a third of a second of video, not
  // the megabytes of an unbounded buffer (bench/congestion, bench/link_outages).
  const int64_t kbit = std::max<int64_t>(0, int64_t{videoKbit}) + std::max<int64_t>(0, audioKbit);
  return std::max<int64_t>(kLeastSendBuffer, kbit * 1000 / 8 / 4);
}

Output::Limits QAVStream::publicationLimits() const {
  Output::Limits limits;
  limits.ioTimeout = ioTimeout_;
  limits.stopBudget = kStopBudget;
  limits.mostQueued = kMostQueued;
  limits.mostBehind = kMostBehind;
  limits.caFile = settings_.caFile;
  limits.sendBufferBytes = sendBufferBytes(settings_.videoBitrate, settings_.audioBitrate);
  return limits;
}

bool QAVStream::startStream(StreamError* error) {
  // Writing to a connection the server closed, or a recording beyond the
  // file size limit, must fail the write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);

  SessionLock lock(videoMutex_, audioMutex_);
  isStreaming_ = false;
  if (started_ || (!settings_.hasVideo && !settings_.hasAudio)) return false;
  started_ = true;

  StreamError localError;
  StreamError* slot = error ? error : &localError;
  auto failedStart = [&] {
    // A start cut by a stop is what the user asked for, not an error to show.
    if (stopRequestNs_ == 0) showAlert(slot->localizedDescription);
    return false;
  };
  if (stopRequestNs_ != 0)
    return fail(slot, 400, withCode("Unable to open the stream output: error: ", AVERROR_EXIT));

  if (!loadLibraries(slot)) return failedStart();

  if (settings_.hasVideo && !createVideoStream(slot)) return failedStart();
  if (settings_.hasAudio && !createAudioStream(slot)) return failedStart();

  if (!createNetworkStream(slot)) return failedStart();
  // In the broadcast's own network (its namespace), which its connections
  // use.
  network_ = std::make_unique<NetworkWatch>([this](bool cameUp) { networkChanged(cameUp); });
  if (!startChannel()) {
    fail(slot, 400, withCode("Unable to open the stream output: error: ", AVERROR(EAGAIN)));
    slot->reason = "no thread could be made for the publication (the system's limit on threads)";
    return failedStart();
  }
  openRecording();
  destinationKeyFrames_.emplace(std::chrono::seconds(std::max(1, settings_.keyframe_interval)));
  startDestinations();

  isStreaming_ = true;
  return true;
}

bool QAVStream::loadLibraries(StreamError* error) {
  routeFFmpegLogOnce();
  Output::Limits limits = publicationLimits();
  limits.channel = true;
  auto publication =
      std::make_shared<PublicationOutput>(settings_.cStreamName, limits, stopRequestNs_);
  const int r = publication->allocate();
  if (r == AVERROR_MUXER_NOT_FOUND)
    return fail(error, 100, "Unable to initialize the output stream handler format.");
  if (r < 0) return fail(error, 200, "Unable to initialize the output format, error.");
  std::lock_guard outputs(outputsMutex_);
  publication_ = std::move(publication);
  return true;
}

std::shared_ptr<PublicationOutput> QAVStream::makePublication(const std::string& address,
                                                              bool channel, AudioCodec audioCodec,
                                                              int* error) {
  // Under neither session lock: made on a publication's own thread, from
  // what the start fixed and no frame call changes.
  Output::Limits limits = publicationLimits();
  limits.channel = channel;
  auto publication = std::make_shared<PublicationOutput>(address, limits, stopRequestNs_);
  int r = publication->allocate();
  if (r >= 0) r = addStreams(*publication, audioCodec);
  if (r < 0) {
    *error = r;
    return nullptr;
  }
  return publication;
}

int QAVStream::addStreams(Output& output, AudioCodec codec) const {
  // Every output adds the streams in the same order: a packet's index is
  // the same in all of them.
  int r = 0;
  if (r >= 0 && pictures_.parameters())
    r = output.addStream(pictures_.parameters(), pictures_.timeBase());
  const SoundEncoders::Stream sound = sound_.stream(codec);
  if (r >= 0 && sound.parameters) r = output.addStream(sound.parameters, sound.timeBase);
  return r < 0 ? r : 0;
}

void QAVStream::observePictures(Output& publication) {
  publication.setPictureWritten([this](int64_t pts) {
    const int64_t entered = pictures_.enteredNs(pts);
    if (entered > 0)
      pictureDelayUs_.store((steadyNowNs() - entered) / 1000, std::memory_order_relaxed);
    if (videoPacketWrittenObserver_) videoPacketWrittenObserver_(pts);
  });
}

void QAVStream::setPublicationRetry(std::shared_ptr<RetryPolicy> policy,
                                    std::function<void(int)> lost,
                                    std::function<void(bool)> attemptEnded) {
  channelPolicy_ = std::move(policy);
  channelLost_ = std::move(lost);
  channelAttemptEnded_ = std::move(attemptEnded);
}

FanOut::Id QAVStream::subscribe(Publication& publication, AudioCodec sound, bool answers) {
  return fanOut_.subscribe(FanOut::Subscriber{
      [&publication](AVPacket* packet) { return publication.deliver(packet); }, sound, answers});
}

bool QAVStream::startChannel() {
  const bool file = ConnectAddress::split(settings_.cStreamName).protocolWhitelist() == "file";
  Publication::Hooks hooks;
  hooks.makeOutput = [this] {
    int error = 0;
    std::shared_ptr<PublicationOutput> output =
        makePublication(settings_.cStreamName, true, settings_.audioCodec, &error);
    if (output) {
      output->startAtKeyFrame();
      observePictures(*output);
    }
    return output;
  };
  // The channel's viewers get a picture at once: its new publication does
  // not wait for the encoder's next key frame.
  hooks.wantKeyFrame = pictures_.keyFrameRequester();
  hooks.lost = channelLost_;
  hooks.attemptEnded = channelAttemptEnded_;
  hooks.picturesNotSent = &picturesNotSent_;
  hooks.refusalsFinal = false;
  std::shared_ptr<RetryPolicy> policy = channelPolicy_;
  if (!policy) policy = std::make_shared<ChannelRetrySpacing>();
  if (file) {
    // Never opened again: nothing is due, ever.
    struct Never : ChannelRetrySpacing {
      bool begin() override { return false; }
    };
    policy = std::make_shared<Never>();
  }
  // The log names the server and application, not the stream's name.
  const std::string shown =
      file ? settings_.cStreamName
           : ConnectAddress::split(settings_.cStreamName).rtmpTcUrl() + "/\u2022\u2022\u2022\u2022";
  auto channel = std::make_unique<Publication>("", shown, std::move(hooks), policy);
  observePictures(*publication_);
  std::shared_ptr<PublicationOutput> first;
  {
    std::lock_guard outputs(outputsMutex_);
    first = std::move(publication_);
  }
  const bool started = channel->start(std::move(first));
  subscribe(*channel, settings_.audioCodec, true);
  std::lock_guard outputs(outputsMutex_);
  channel_ = std::move(channel);
  return started;
}

void QAVStream::networkChanged(bool cameUp) {
  // The channel and the destinations (changed while live too) are set
  // under outputsMutex_; a destination taken off no longer hears.
  std::lock_guard outputs(outputsMutex_);
  if (channel_) channel_->networkChanged(cameUp);
  for (const auto& destination : destinations_) destination->networkChanged(cameUp);
}

void QAVStream::reconnectPublicationNow() {
  std::lock_guard outputs(outputsMutex_);
  if (channel_ && stopRequestNs_ == 0) channel_->reconnectNow();
}

Publication::Status QAVStream::publicationStatus() const {
  std::lock_guard outputs(outputsMutex_);
  return channel_ ? channel_->status() : Publication::Status{};
}

bool QAVStream::createNetworkStream(StreamError* error) {
  PublicationOutput& publication = *publication_;
  const int r = publication.open();
  if (r == 0) return true;
  switch (publication.failure().step) {
    case ConnectStep::Network:
      fail(error, 100, withCode("Unable to initialize streaming networking library, error: ", r));
      break;
    case ConnectStep::Header:
      fail(error, 400, withCode("Unable to write the stream header, error: ", r));
      break;
    case ConnectStep::Certificate: fail(error, 400, openFailure(publication, r)); break;
    default: fail(error, 400, withCode("Unable to open the stream output: error: ", r));
  }
  // The description is the system's own; which server and why goes beside it.
  if (error) error->reason = failureWords(publication.failure());
  return false;
}

void QAVStream::addDestination(const PublicationPlan& plan) {
  std::lock_guard outputs(outputsMutex_);
  destinationPlans_.push_back(plan);
}

std::unique_ptr<Publication> QAVStream::makeDestination(
    const PublicationPlan& plan, std::vector<std::weak_ptr<EndingDestination>> after) {
  Publication::Hooks hooks;
  hooks.makeOutput = [this, plan, after = std::move(after)]() mutable {
    // A destination taken off just before may still hold the stream name
    // on its server: this one connects once it has left (bounded by its
    // end's own budget), or at once when the session stops.
    for (const auto& weak : after)
      if (const std::shared_ptr<EndingDestination> e = weak.lock())
        e->waitEnded([this] { return stopRequestNs_ != 0; });
    after.clear();
    int error = 0;
    std::shared_ptr<PublicationOutput> output =
        makePublication(plan.connectAddress(), false, plan.audioCodec, &error);
    if (output) {
      // SRT's secret is its passphrase, handed to libsrt apart; RTMP's key
      // is the address's last part.
      if (plan.isSrt()) output->setSrt(plan);
      output->startAtKeyFrame();
    }
    return output;
  };
  // It starts at the next key frame: the encoder's own when they come
  // often enough, else one forced, never more than one per 2 s.
  hooks.wantKeyFrame = [this, want = pictures_.keyFrameRequester()] {
    if (destinationKeyFrames_->force()) want();
  };
  return std::make_unique<Publication>(
      plan.name, plan.shownAddress(), std::move(hooks),
      std::make_shared<RetryWaits>(
          static_cast<uint32_t>(std::hash<std::string>{}(plan.name)) ^
          static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count())));
}

void QAVStream::startDestinations() {
  // Under the readings' lock throughout, so that a change that comes
  // meanwhile finds either the plan (and is started here) or the
  // publications (and changes them): making, starting and subscribing wait
  // on nothing.
  std::lock_guard outputs(outputsMutex_);
  destinationsStarted_ = true;
  for (const PublicationPlan& plan : destinationPlans_) {
    std::unique_ptr<Publication> destination = makeDestination(plan, {});
    destination->start();
    destinationSubscriptions_.push_back(subscribe(*destination, plan.audioCodec, false));
    destinations_.push_back(std::move(destination));
  }
}

std::string QAVStream::soundProblem(const PublicationPlan& plan) const {
  if (!settings_.hasAudio || !soundKnown_) return {};
  for (const AudioCodec codec : encodedSound_)
    if (codec == plan.audioCodec) return {};
  const auto word = [](AudioCodec c) {
    return std::string(c == AudioCodec::AAC ? "AAC-LC" : "MP3");
  };
  return "its sound (" + word(plan.audioCodec) + ") is not encoded in this broadcast: choose " +
         word(settings_.audioCodec) + " for it, or add it before the next start";
}

std::vector<std::weak_ptr<QAVStream::EndingDestination>> QAVStream::stillEnding() {
  std::erase_if(ending_, [](const auto& weak) { return weak.expired(); });
  return ending_;
}

bool QAVStream::addLiveDestination(const PublicationPlan& plan, std::string* why) {
  std::lock_guard outputs(outputsMutex_);
  const std::string problem = soundProblem(plan);
  if (!problem.empty()) {
    if (why) *why = problem;
    return false;
  }
  // A session stopping ends its destinations itself; the broadcast's next
  // session takes this one from its plan.
  if (destinationsClosed_ || stopRequestNs_ != 0) return true;
  if (!destinationsStarted_) {
    destinationPlans_.push_back(plan);
    return true;
  }
  std::unique_ptr<Publication> destination = makeDestination(plan, stillEnding());
  destination->start();
  destinationSubscriptions_.push_back(subscribe(*destination, plan.audioCodec, false));
  destinations_.push_back(std::move(destination));
  logLine("Destination \"" + plan.name + "\" (" + plan.shownAddress() + "): added while live");
  return true;
}

std::shared_ptr<QAVStream::EndingDestination> QAVStream::removeDestination(size_t index) {
  std::lock_guard outputs(outputsMutex_);
  if (!destinationsStarted_) {
    if (index < destinationPlans_.size())
      destinationPlans_.erase(destinationPlans_.begin() + static_cast<ptrdiff_t>(index));
    return nullptr;
  }
  if (destinationsClosed_ || index >= destinations_.size()) return nullptr;
  const auto at = static_cast<ptrdiff_t>(index);
  // From here it is handed nothing more: the fan-out's unsubscribe waits
  // for a delivery in progress, which only queues.
  fanOut_.unsubscribe(destinationSubscriptions_[index]);
  destinationSubscriptions_.erase(destinationSubscriptions_.begin() + at);
  auto ending = std::make_shared<EndingDestination>(std::move(destinations_[index]));
  destinations_.erase(destinations_.begin() + at);
  ending_.push_back(ending);
  return ending;
}

bool QAVStream::replaceDestination(size_t index, const PublicationPlan& plan,
                                   std::shared_ptr<EndingDestination>* ending, std::string* why) {
  std::lock_guard outputs(outputsMutex_);
  const std::string problem = soundProblem(plan);
  if (!problem.empty()) {
    if (why) *why = problem;
    return false;
  }
  if (!destinationsStarted_) {
    if (index < destinationPlans_.size()) destinationPlans_[index] = plan;
    return true;
  }
  if (destinationsClosed_ || index >= destinations_.size()) return true;
  fanOut_.unsubscribe(destinationSubscriptions_[index]);
  auto old = std::make_shared<EndingDestination>(std::move(destinations_[index]));
  ending_.push_back(old);
  std::unique_ptr<Publication> destination = makeDestination(plan, stillEnding());
  destination->start();
  destinationSubscriptions_[index] = subscribe(*destination, plan.audioCodec, false);
  destinations_[index] = std::move(destination);
  if (ending) *ending = std::move(old);
  logLine("Destination \"" + plan.name + "\" (" + plan.shownAddress() + "): changed while live");
  return true;
}

QAVStream::EndingDestination::EndingDestination(std::unique_ptr<Publication> publication)
    : publication_(std::move(publication)) {}

QAVStream::EndingDestination::~EndingDestination() { end(); }

void QAVStream::EndingDestination::end() {
  std::call_once(once_, [this] {
    std::unique_ptr<Publication> publication = std::move(publication_);
    if (publication) {
      publication->stopConnecting();
      // What its queue still holds goes while a stop's budget lasts; then
      // the connection is closed, which the server hears as its leaving.
      const int64_t giveUpAt = steadyNowNs() + std::chrono::nanoseconds(kStopBudget).count();
      publication->finish([giveUpAt] { return steadyNowNs() >= giveUpAt; });
      logLine("Destination \"" + publication->name() + "\": taken off while live");
      publication.reset();
    }
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    endedChanged_.notify_all();
  });
}

void QAVStream::EndingDestination::waitEnded(const std::function<bool()>& stop) const {
  std::unique_lock lock(mutex_);
  while (!ended_ && !stop()) endedChanged_.wait_for(lock, std::chrono::milliseconds(50));
}

std::vector<Publication::Status> QAVStream::destinationStatus() const {
  std::vector<Publication::Status> all;
  std::lock_guard outputs(outputsMutex_);
  for (const auto& destination : destinations_) all.push_back(destination->status());
  // Not started: each still to connect.
  if (!destinationsStarted_) all.resize(destinationPlans_.size());
  return all;
}

std::vector<std::pair<std::string, Publication::Status>> QAVStream::namedDestinationStatus() const {
  std::vector<std::pair<std::string, Publication::Status>> all;
  std::lock_guard outputs(outputsMutex_);
  if (!destinationsStarted_) {
    for (const PublicationPlan& plan : destinationPlans_)
      all.emplace_back(plan.name, Publication::Status{});
    return all;
  }
  for (const auto& destination : destinations_)
    all.emplace_back(destination->name(), destination->status());
  return all;
}

void QAVStream::reconnectDestinationNow(size_t index) {
  std::lock_guard outputs(outputsMutex_);
  if (index < destinations_.size()) destinations_[index]->reconnectNow();
}

void QAVStream::openRecording() {
  if (recordingPath_.empty()) return;
  Output::Limits limits;
  limits.stopBudget = kRecordingEndWait;
  limits.mostQueued = kRecordingMostQueued;
  limits.mostBehind = kRecordingMostBehind;
  limits.mostQueuedBytes = kRecordingMostQueuedBytes;
  auto recording = std::make_shared<Recording>(recordingPath_, limits);
  Output& output = recording->output;
  int r = output.allocate();
  // The channel's sound: the recording keeps what the channel sent.
  if (r >= 0) r = addStreams(output, settings_.audioCodec);
  bool opened = true;
  int before = 0;
  if (r >= 0) {
    // Creating the file waits on the disk as a write does: on a disk that
    // hangs it would hold this thread, which a stop and the quit join (a
    // session rebuilt after its encoders failed opens its part here too).
    auto result = std::make_shared<std::atomic<int>>(0);
    opened = leftBehind::runWithin([recording, result] { *result = recording->output.open(); },
                                   kRecordingOpenWait, &before);
    if (opened) r = *result;
  }
  std::lock_guard outputs(outputsMutex_);
  if (!opened) {
    recordingError_ =
        "its file could not be made within " +
        std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(kRecordingOpenWait).count()) +
        " s (" + leftBehindWords(before) + ")";
    logLine("The recording could not start: " + recordingError_);
    return;
  }
  if (r < 0) {
    // The broadcast goes on without it; the status says why.
    recordingError_ = avErrorText(r);
    logLine("The recording could not start: " + recordingError_);
    return;
  }
  // A disk keeps up with the encoder but for a stall now and then, which
  // the recording's queue rides out; beyond its bounds pictures are left out
  // and counted (the status says how many), and a disk far behind with the
  // sound alone stops the recording, which says why.
  output.startSending(recording->picturesNotRecorded, pictures_.keyFrameRequester());
  // The channel's sound: the recording keeps what the channel sent. A
  // recording that fails never stops the broadcast; its status says why.
  fanOut_.subscribe(FanOut::Subscriber{[recording](AVPacket* packet) {
                                         if (recording->output.state() != Output::State::Live) {
                                           av_packet_unref(packet);
                                           return 0;
                                         }
                                         return recording->output.deliver(packet);
                                       },
                                       settings_.audioCodec, false});
  recording_ = std::move(recording);
}

bool QAVStream::frameCallEnded(bool ok, const StreamError& local, StreamError* error) {
  if (error) *error = local;
  // Anything but the connection's loss leaves the session unable to go on
  // as it was (sound it cannot convert fails every buffer alike): it ends,
  // and its owner starts a fresh one.
  if (!ok && !local.connection && isStreaming_.exchange(false))
    logLine("The session stopped encoding: " + local.localizedDescription);
  // After the frame is handed on: a loss it found is reported before a
  // frame can begin the attempt that follows it.
  if (channel_) channel_->frameArrived();
  return ok;
}

bool QAVStream::anyOutputTakes() const {
  return (channel_ && channel_->takesPackets()) ||
         (recording_ && recording_->output.state() == Output::State::Live);
}

QAVStream::Counters QAVStream::counters() const {
  constexpr auto relaxed = std::memory_order_relaxed;
  Counters c;
  {
    std::lock_guard outputs(outputsMutex_);
    if (channel_) {
      c.bytesWritten = channel_->status().bytesWritten;
      if (const std::shared_ptr<PublicationOutput> live = channel_->live()) {
        c.lastWriteBlockedUs = live->lastWriteBlockedUs();
        c.queuedUs = live->queued().count();
      }
    }
  }
  c.picturesEncoded = pictures_.picturesEncoded();
  c.soundFramesEncoded = sound_.soundFramesEncoded();
  c.picturesDropped = pictures_.picturesDropped();
  c.picturesNotSent = picturesNotSent_.load(relaxed);
  c.pictureDelayUs = pictureDelayUs_.load(relaxed);
  c.videoBitrate = settings_.hasVideo ? pictures_.bitrate() : 0;
  return c;
}

std::string QAVStream::publicationEndError() const {
  std::lock_guard outputs(outputsMutex_);
  return publicationEndError_;
}

QAVStream::RecordingStatus QAVStream::recordingStatus() const {
  std::lock_guard outputs(outputsMutex_);
  RecordingStatus status;
  status.requested = !recordingPath_.empty();
  status.error = recordingError_;
  status.path = recordingPath_;
  if (recording_) {
    const Output& output = recording_->output;
    status.bytes = output.bytesWritten();
    status.picturesNotRecorded = recording_->picturesNotRecorded.load(std::memory_order_relaxed);
    status.path = output.path();
    status.writing = output.state() == Output::State::Live && !recordingEnding_;
    status.leftToEnd = recordingLeftToEnd_;
    if (output.state() == Output::State::Lost)
      status.error = output.error();
    else if (!recordingEndError_.empty())
      status.error = recordingEndError_;
  }
  return status;
}

void QAVStream::stopStream() {
  // Announced before the lock: a frame call or a start stuck on the
  // connection holds it, and the outputs' deadlines run from here.
  int64_t expected = 0;
  stopRequestNs_.compare_exchange_strong(expected, steadyNowNs());
  SessionLock lock(videoMutex_, audioMutex_);
  if (!started_ || stopped_) return;
  stopped_ = true;
  const bool encoding = isStreaming_;
  isStreaming_ = false;

  // What the encoders still hold is the end of the broadcast: it goes to
  // every output still taking packets. A broken encoder has nothing more.
  if (settings_.hasAudio) {
    if (encoding && anyOutputTakes())
      closeAudioStream();
    else
      sound_.close();
  }
  if (settings_.hasVideo && encoding && anyOutputTakes()) pictures_.drain();

  network_.reset();
  const ConnectionDeadline deadline(ioTimeout_, kStopBudget);
  const PolicyTime stopRequest = *ConnectionDeadline::fromNs(stopRequestNs_);
  if (channel_) {
    // What waits for a slow link is sent while the stop's budget lasts; the
    // rest is given up with the connection.
    const std::string why = channel_->finish([deadline, stopRequest] {
      if (!deadline.graceOver(stopRequest)) return false;
      logLine("The stop's time ran out: what still waited for the connection is not sent");
      return true;
    });
    if (!why.empty()) {
      logLine("The end of the publication could not be written: " + why);
      std::lock_guard outputs(outputsMutex_);
      publicationEndError_ = why;
    }
  }
  {
    // No change reaches the destinations from here.
    std::lock_guard outputs(outputsMutex_);
    destinationsClosed_ = true;
  }
  for (const auto& destination : destinations_)
    destination->finish([deadline, stopRequest] { return deadline.graceOver(stopRequest); });
  if (recording_) endRecording();
  if (settings_.hasVideo) closeVideoStream();
  releaseOutputs();
}

void QAVStream::endRecording() {
  // The end is written on a thread that holds the recording and nothing of
  // the session: a write stuck in the kernel on a disk that hangs (an NFS
  // server gone, a stick pulled half way) never returns, and would hold
  // the stop, and the quit that waits for it, as long.
  std::shared_ptr<Recording> recording = recording_;
  {
    std::lock_guard outputs(outputsMutex_);
    recordingEnding_ = true;
  }
  const int64_t now = steadyNowNs();
  recording->stopRequestNs = now;
  // A disk that has not taken the tail by then is too slow or has failed:
  // what it did not take is given up, leaving the rest of the wait to the
  // index and the sync, and the file plays up to where it stopped.
  const int64_t giveUpAt = now + std::chrono::nanoseconds(kRecordingEndWait).count() * 3 / 4;
  int before = 0;
  const bool ended = leftBehind::runWithin(
      [recording, giveUpAt] {
        recording->output.finish([giveUpAt] { return steadyNowNs() >= giveUpAt; });
      },
      kRecordingEndWait, &before);
  const auto seconds = [](auto t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t).count());
  };
  std::string why;
  if (!ended) {
    std::lock_guard outputs(outputsMutex_);
    recordingLeftToEnd_ = true;
  }
  if (!ended) {
    why = "its end could not be written within " + seconds(kRecordingEndWait) + " s (" +
          leftBehindWords(before) + ")";
    logLine("The recording is left to end on its own: " + why);
  } else if (const auto unsent = recording->output.unsentAtEnd();
             unsent.count() > 0 && recording->output.state() != Output::State::Lost) {
    why = "the disk did not take its last " + seconds(unsent + std::chrono::milliseconds(999)) +
          " s in time";
    logLine("The recording's end is cut: " + why);
  }
  if (why.empty()) return;
  std::lock_guard outputs(outputsMutex_);
  recordingEndError_ = why;
}

void QAVStream::releaseOutputs() {
  // The finished recording and the channel's publication stay: their
  // readings are for whoever asks after the stop. A first publication that
  // never started goes, off the readings' lock.
  std::shared_ptr<PublicationOutput> publication;
  {
    std::lock_guard outputs(outputsMutex_);
    publication = std::move(publication_);
  }
  publication.reset();
}

std::shared_ptr<Output> QAVStream::channelLive() const {
  std::lock_guard outputs(outputsMutex_);
  return channel_ ? channel_->live() : nullptr;
}

bool QAVStream::createVideoStream(StreamError* error) {
  videoIndex_ = -1;
  if (!pictures_.open(settings_, error)) return false;
  videoIndex_ = publication_->addStream(pictures_.parameters(), pictures_.timeBase());
  if (videoIndex_ < 0) {
    char text[128];
    std::snprintf(text, sizeof text, "Unable to create a new video stream with codec: %u",
                  static_cast<unsigned>(AV_CODEC_ID_FLV1));
    return fail(error, 300, text);
  }
  pictures_.setStreamIndex(videoIndex_);
  return true;
}

bool QAVStream::createAudioStream(StreamError* error) {
  audioIndex_ = -1;
  // The channel's codec first (the recording's too), then the other one
  // when a destination takes it: each codec is encoded once.
  // Those asked for later too: a destination added while live takes one
  // of them.
  std::vector<AudioCodec> codecs{settings_.audioCodec};
  const auto add = [&codecs](AudioCodec codec) {
    if (std::find(codecs.begin(), codecs.end(), codec) == codecs.end()) codecs.push_back(codec);
  };
  for (const AudioCodec codec : soundForLater_) add(codec);
  {
    // Fixed here under the readings' lock: a destination added from now on
    // is checked against it, one added before is encoded for.
    std::lock_guard outputs(outputsMutex_);
    for (const PublicationPlan& plan : destinationPlans_) add(plan.audioCodec);
    encodedSound_ = codecs;
    soundKnown_ = true;
  }
  if (!sound_.open(settings_, codecs, error)) return false;
  const SoundEncoders::Stream main = sound_.first();
  audioIndex_ = publication_->addStream(main.parameters, main.timeBase);
  if (audioIndex_ < 0) {
    char text[128];
    std::snprintf(text, sizeof text, "Unable to create a new audio stream with codec: %u",
                  static_cast<unsigned>(main.parameters->codec_id));
    return fail(error, 300, text);
  }
  sound_.setStreamIndex(audioIndex_);
  return true;
}

void QAVStream::closeVideoStream() { pictures_.close(); }

void QAVStream::closeAudioStream() { sound_.drain(); }

void QAVStream::releaseAudioMemory() { sound_.releaseSampleBuffers(); }

FramePtr QAVStream::videoFrameWithPixelFormat(int32_t pixelFormat, int32_t width, int32_t height) {
  return VideoEncoder::videoFrameWithPixelFormat(pixelFormat, width, height);
}

bool QAVStream::streamVideoFrame(PixelBuffer* pixelBuffer, const SampleBuffer* sampleBuffer,
                                 StreamError* error) {
  std::lock_guard lock(videoMutex_);
  if (!isStreaming_) return true;
  StreamError local;
  const bool ok = pictures_.encode(pixelBuffer, sampleBuffer, &local);
  return frameCallEnded(ok, local, error);
}

bool QAVStream::streamAudioFrame(const SampleBuffer& sampleBuffer, StreamError* error) {
  std::lock_guard lock(audioMutex_);
  if (!isStreaming_) return true;
  // A session made without audio takes no sound.
  if (!settings_.hasAudio) return true;
  StreamError local;
  const bool ok = sound_.encode(sampleBuffer, &local);
  return frameCallEnded(ok, local, error);
}

void QAVStream::setVideoPacketWrittenObserver(std::function<void(int64_t)> observer) {
  std::lock_guard lock(videoMutex_);
  videoPacketWrittenObserver_ = std::move(observer);
}

void QAVStream::setAudioPieceObserver(std::function<void(int64_t, int)> observer) {
  std::lock_guard lock(audioMutex_);
  sound_.setPieceObserver(std::move(observer));
}

QAVStream::AudioConversionState QAVStream::audioConversionState() const {
  std::lock_guard lock(audioMutex_);
  return sound_.conversionState();
}

}  // namespace orbelle
