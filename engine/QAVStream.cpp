#include "engine/QAVStream.h"

#include <csignal>

#include "engine/ConnectAddress.h"
#include "engine/NameResolution.h"
#include "platform/Alert.h"
#include "platform/Log.h"

namespace orbelle {
namespace {

constexpr const char* kDomain = "myDomain";

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct QAVStream::IoScope {
  explicit IoScope(QAVStream& s) : session(s) { session.ioStartNs_ = nowNs(); }
  ~IoScope() { session.ioStartNs_ = 0; }
  QAVStream& session;
};

QAVStream::QAVStream() = default;

QAVStream::~QAVStream() {
  // Whatever is still held goes now. A session that was stopped holds nothing;
  // a failed or broken one may hold a connection that is already known bad, so
  // nothing more is sent on it.
  stopRequestNs_ = nowNs();
  connectionDead_ = true;
  std::lock_guard lock(mutex_);
  sender_.reset();
  audio_.close();
  video_.close();
  releaseOutput();
}

bool QAVStream::fail(StreamError* error, int code, const std::string& description) {
  if (error) *error = StreamError{kDomain, code, description};
  return false;
}

int QAVStream::interruptCallback(void* opaque) {
  auto* self = static_cast<QAVStream*>(opaque);
  if (self->connectionDead_) return 1;
  const int64_t start = self->ioStartNs_;
  if (start == 0) return 0;
  const int64_t now = nowNs();
  bool cut = std::chrono::nanoseconds(now - start) >= self->ioTimeout_;
  if (const int64_t stopAt = self->stopRequestNs_; stopAt != 0) {
    // A start still connecting has published nothing worth waiting for. A
    // publication's tail has until the stop's budget runs out, counted from
    // the request: a write already slow on a congested link still gets the
    // time to finish, and the drains after it go out.
    cut = cut || self->starting_ || std::chrono::nanoseconds(now - stopAt) >= kStopBudget;
  }
  // Whatever a cut interrupted left the connection in an unknown state:
  // nothing more is sent on it.
  if (cut) self->connectionDead_ = true;
  return cut ? 1 : 0;
}

bool QAVStream::isStreaming() const {
  std::lock_guard lock(mutex_);
  return isStreaming_;
}

void QAVStream::showAlert(const std::string& text) {
  if (isDisconnected_) return;
  orbelle::showAlert(AlertRequest{"ORBELLE 1.4 Error:", text});
}

bool QAVStream::startStream(StreamError* error) {
  // Writing to a connection the server closed must fail the write, not end
  // the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::lock_guard lock(mutex_);
  isStreaming_ = false;
  videoStream_ = nullptr;
  if (!settings_.hasVideo && !settings_.hasAudio) return false;
  starting_ = true;
  struct StartingScope {
    std::atomic<bool>& flag;
    ~StartingScope() { flag = false; }
  } startingScope{starting_};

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

  video_.hasFirstSampleBufferVideoFrame = false;
  audio_.hasFirstSampleBufferAudioFrame = false;
  video_.capturedVideoFramePts = -1;
  audio_.capturedAudioFramePts = -1;
  video_.lastEncodedVideoPts = -1;
  audio_.lastAudioPacketPts = AV_NOPTS_VALUE;

  if (settings_.hasVideo && !createVideoStream(slot)) return failedStart();
  if (settings_.hasAudio && !createAudioStream(slot)) return failedStart();

  avPacket_.reset(av_packet_alloc());
  if (!avPacket_) {
    fail(slot, 200, "Unable to initialize the output format, error.");
    return failedStart();
  }
  avPacket_->flags |= AV_PKT_FLAG_KEY;
  avPacket_->pts = 0;
  avPacket_->dts = 0;

  if (!createNetworkStream(slot)) return failedStart();

  audio_.lastAudioBufferPts = -1;
  audio_.nextAudioPiecePts = 0;
  adaptedBitrate_ = settings_.videoBitrate;
  currentVideoBitrate_ = settings_.hasVideo ? settings_.videoBitrate : 0;
  if (settings_.adaptiveBitrate) {
    std::vector<AVRational> timeBases;
    for (unsigned i = 0; i < avFormatContext_->nb_streams; ++i)
      timeBases.push_back(avFormatContext_->streams[i]->time_base);
    sender_ = std::make_unique<PacketSender>([this](AVPacket* p) { return sendNow(p); },
                                             std::move(timeBases),
                                             videoStream_ ? videoStream_->index : -1,
                                             kMostQueued, kMostBehind, picturesNotSent_);
    nextAdaptNs_ = nowNs() + std::chrono::nanoseconds(kAdaptEvery).count();
    calmSinceNs_ = 0;
    lastQueuedUs_ = 0;
    lastLookedBytes_ = bytesWritten_;
  }
  isStreaming_ = true;
  return true;
}

bool QAVStream::loadLibraries(StreamError* error) {
  routeFFmpegLogOnce();
  // Only the MIME type matches among the three; it selects the FLV muxer.
  avOutputFormat_ = av_guess_format(settings_.cStreamName.c_str(), "flv", "video/x-flv");
  if (!avOutputFormat_)
    return fail(error, 100, "Unable to initialize the output stream handler format.");
  // The format description is shared and read-only; the session opens the byte
  // output itself in createNetworkStream, so nothing here needs changing.
  AVFormatContext* made = nullptr;
  const int r =
      avformat_alloc_output_context2(&made, avOutputFormat_, "flv", settings_.cStreamName.c_str());
  avFormatContext_.reset(made);
  if (r != 0 || !avFormatContext_)
    return fail(error, 200, "Unable to initialize the output format, error.");
  return true;
}

bool QAVStream::createNetworkStream(StreamError* error) {
  const int n = avformat_network_init();
  if (n != 0)
    return fail(error, 100,
                withCode("Unable to initialize streaming networking library, error: ", n));
  networkInitialised_ = true;

  // The callback bounds every blocking operation on the connection: one that
  // makes no progress for ioTimeout_ fails, and stopStream cuts one short.
  avFormatContext_->interrupt_callback.callback = &QAVStream::interruptCallback;
  avFormatContext_->interrupt_callback.opaque = this;

  const ConnectAddress address = ConnectAddress::split(settings_.cStreamName);
  const std::string protocols = address.protocolWhitelist();
  OptionDictionary openOptions;
  // Only the protocols this output needs: an address can name no other.
  av_dict_set(openOptions.address(), "protocol_whitelist", protocols.c_str(), 0);
  // A bit rate that follows the link needs to see the link: a socket buffer
  // the kernel grows to megabytes would hide seconds of backlog from it.
  if (settings_.adaptiveBitrate)
    av_dict_set_int(openOptions.address(), "send_buffer_size",
                    std::max<int64_t>(64 * 1024, int64_t{settings_.videoBitrate} * 1000 / 8 / 4),
                    0);
  std::string target = settings_.cStreamName;
  int r = protocols.empty()             ? AVERROR_PROTOCOL_NOT_FOUND
          : address.needsResolution() ? resolveHost(address, &target, openOptions.address())
                                      : 0;
  if (r == 0) {
    IoScope io(*this);
    r = avio_open2(&avFormatContext_->pb, target.c_str(), AVIO_FLAG_READ_WRITE,
                   &avFormatContext_->interrupt_callback, openOptions.address());
  }
  if (r != 0) {
    logLine("Unable to open the stream output: " + avErrorText(r));
    return fail(error, 400, withCode("Unable to open the stream output: error: ", r));
  }

  {
    IoScope io(*this);
    OptionDictionary options;
    r = avformat_write_header(avFormatContext_.get(), options.address());
  }
  if (r < 0) {
    logLine("Unable to write the stream header: " + avErrorText(r));
    return fail(error, 400, withCode("Unable to write the stream header, error: ", r));
  }
  return true;
}

int QAVStream::resolveHost(const ConnectAddress& address, std::string* target,
                           AVDictionary** options) {
  auto resolution = std::make_shared<NameResolution>(address.host, address.port);
  {
    std::lock_guard lock(resolutionMutex_);
    if (stopRequestNs_ != 0) return AVERROR_EXIT;
    resolving_ = resolution;
  }
  const NameResolution::Result found =
      resolution->wait(std::chrono::steady_clock::now() + ioTimeout_);
  {
    std::lock_guard lock(resolutionMutex_);
    resolving_.reset();
  }
  switch (found.outcome) {
    case NameResolution::Outcome::Resolved:
      break;
    case NameResolution::Outcome::Cancelled:
      return AVERROR_EXIT;
    case NameResolution::Outcome::TimedOut:
      logLine("The name of the stream server did not resolve in time: " + address.host);
      return AVERROR(ETIMEDOUT);
    case NameResolution::Outcome::Busy:
    case NameResolution::Outcome::Failed:
      logLine("Failed to resolve hostname " + address.host + ": " + found.reason);
      return AVERROR(EIO);
  }
  *target = address.withHost(found.numericHost);
  // The server sees the name it was given: the application's address in
  // the connect command, and for rtmps the name its certificate must carry.
  av_dict_set(options, "rtmp_tcurl", address.rtmpTcUrl().c_str(), 0);
  if (address.scheme == "rtmps") av_dict_set(options, "verifyhost", address.host.c_str(), 0);
  return 0;
}

int QAVStream::writePacket(AVPacket* packet) {
  if (sender_) return sender_->enqueue(packet);
  return sendNow(packet);
}

int QAVStream::sendNow(AVPacket* packet) {
  const bool picture = packet && videoStream_ && video_.videoCodecCtx &&
                       packet->stream_index == videoStream_->index;
  const int64_t pts = picture ? av_rescale_q(packet->pts, videoStream_->time_base,
                                             video_.videoCodecCtx->time_base)
                              : 0;
  const int64_t started = nowNs();
  int r;
  {
    IoScope io(*this);
    // av_interleaved_write_frame takes ownership of the packet's contents and
    // resets it, whether or not the write succeeds.
    r = av_interleaved_write_frame(avFormatContext_.get(), packet);
    // The interleaving queue still holds packets waiting for the other
    // stream; without a trailer they would never reach the server.
    if (!packet && avFormatContext_->pb) avio_flush(avFormatContext_->pb);
  }
  const int64_t now = nowNs();
  lastWriteBlockedUs_.store((now - started) / 1000, std::memory_order_relaxed);
  if (r == AVERROR_EXIT || r == AVERROR(ETIMEDOUT)) connectionDead_ = true;
  if (r == 0 && avFormatContext_->pb)
    bytesWritten_.store(static_cast<uint64_t>(avio_tell(avFormatContext_->pb)),
                        std::memory_order_relaxed);
  if (r == 0 && picture) {
    const int64_t entered = pictureEnteredNs_[static_cast<size_t>(pts) % kPictureTimes].load(
        std::memory_order_relaxed);
    if (entered > 0) pictureDelayUs_.store((now - entered) / 1000, std::memory_order_relaxed);
    if (videoPacketWrittenObserver_) videoPacketWrittenObserver_(pts);
  }
  return r;
}

void QAVStream::flushMuxer() {
  if (!avFormatContext_ || !avFormatContext_->pb) return;
  const int r = sendNow(nullptr);
  if (r < 0) logLine("Unable to flush the stream: " + avErrorText(r));
}

QAVStream::Counters QAVStream::counters() const {
  constexpr auto relaxed = std::memory_order_relaxed;
  Counters c;
  c.bytesWritten = bytesWritten_.load(relaxed);
  c.picturesEncoded = picturesEncoded_.load(relaxed);
  c.soundFramesEncoded = soundFramesEncoded_.load(relaxed);
  c.picturesDropped = picturesDropped_.load(relaxed);
  c.picturesNotSent = picturesNotSent_.load(relaxed);
  c.lastWriteBlockedUs = lastWriteBlockedUs_.load(relaxed);
  c.pictureDelayUs = pictureDelayUs_.load(relaxed);
  c.queuedUs = queuedUs_.load(relaxed);
  c.videoBitrate = currentVideoBitrate_.load(relaxed);
  return c;
}

void QAVStream::stopStream() {
  // Announced before the lock: a frame call or a start stuck on the
  // connection holds it, and the interrupt callback bounds it from here.
  int64_t expected = 0;
  stopRequestNs_.compare_exchange_strong(expected, nowNs());
  {
    std::lock_guard lock(resolutionMutex_);
    if (resolving_) resolving_->cancel();
  }
  std::lock_guard lock(mutex_);
  if (!isStreaming_) return;
  isStreaming_ = false;

  // A connection cut while stopping keeps nothing worth draining into it.
  const int64_t giveUpAt = stopRequestNs_ + std::chrono::nanoseconds(kStopBudget).count();
  if (settings_.hasAudio) closeAudioStream();
  if (settings_.hasVideo && !connectionDead_) drainVideoEncoder();
  if (sender_) {
    // What waits for a slow link is sent while the stop's budget lasts; the
    // rest is given up with the connection.
    sender_->finish([this, giveUpAt] {
      if (connectionDead_) return true;
      if (nowNs() < giveUpAt) return false;
      logLine("The stop's time ran out: what still waited for the connection is not sent");
      connectionDead_ = true;
      return true;
    });
    sender_.reset();
  } else if (!connectionDead_) {
    flushMuxer();
  }
  if (settings_.hasVideo) closeVideoStream();
  releaseOutput();
}

void QAVStream::releaseOutput() {
  if (avFormatContext_ && avFormatContext_->pb) {
    IoScope io(*this);
    avio_closep(&avFormatContext_->pb);  // ends the RTMP connection
  }
  avFormatContext_.reset();
  avOutputFormat_ = nullptr;
  videoStream_ = nullptr;
  audioStream_ = nullptr;
  if (networkInitialised_) {
    avformat_network_deinit();
    networkInitialised_ = false;
  }
  avPacket_.reset();
}

}  // namespace orbelle
