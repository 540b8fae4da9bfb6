#include "engine/QAVStream.h"

#include <csignal>

#include "platform/Alert.h"
#include "platform/Log.h"

namespace orbelle {
namespace {

constexpr const char* kDomain = "myDomain";

// A blocked operation that is asked to stop is cut short once it has been
// waiting this long; quicker ones finish their write.
constexpr std::chrono::milliseconds kStopGrace{100};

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
  stopRequested_ = true;
  connectionDead_ = true;
  std::lock_guard lock(mutex_);
  releaseAudioMemory();
  resamplerCtx_.reset();
  audioCodecCtx_.reset();
  streamAudioFrame_.reset();
  closeVideoStream();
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
  const auto waited = std::chrono::nanoseconds(nowNs() - start);
  if (self->stopRequested_ && waited >= kStopGrace) return 1;
  return waited >= self->ioTimeout_ ? 1 : 0;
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
  if (!hasVideo_ && !hasAudio_) return false;

  StreamError localError;
  StreamError* slot = error ? error : &localError;
  auto failedStart = [&] {
    showAlert(slot->localizedDescription);
    return false;
  };

  if (!loadLibraries(slot)) return failedStart();

  hasFirstSampleBufferVideoFrame_ = false;
  hasFirstSampleBufferAudioFrame_ = false;
  capturedVideoFramePts_ = -1;
  capturedAudioFramePts_ = -1;
  lastEncodedVideoPts_ = -1;
  lastAudioPacketPts_ = AV_NOPTS_VALUE;

  if (hasVideo_ && !createVideoStream(slot)) return failedStart();
  if (hasAudio_ && !createAudioStream(slot)) return failedStart();

  avPacket_.reset(av_packet_alloc());
  avPacket_->flags |= AV_PKT_FLAG_KEY;
  avPacket_->pts = 0;
  avPacket_->dts = 0;

  if (!createNetworkStream(slot)) return failedStart();

  isStreaming_ = true;
  return true;
}

bool QAVStream::loadLibraries(StreamError* error) {
  routeFFmpegLogOnce();
  // Only the MIME type matches among the three; it selects the FLV muxer.
  avOutputFormat_ = av_guess_format(cStreamName_.c_str(), "flv", "video/x-flv");
  if (!avOutputFormat_)
    return fail(error, 100, "Unable to initialize the output stream handler format.");
  // The format description is shared and read-only; the session opens the byte
  // output itself in createNetworkStream, so nothing here needs changing.
  const int r = avformat_alloc_output_context2(&avFormatContext_, avOutputFormat_, "flv",
                                               cStreamName_.c_str());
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

  int r;
  {
    IoScope io(*this);
    r = avio_open2(&avFormatContext_->pb, cStreamName_.c_str(), AVIO_FLAG_READ_WRITE,
                   &avFormatContext_->interrupt_callback, nullptr);
  }
  if (r != 0) {
    logLine("Unable to open the stream output: " + avErrorText(r));
    return fail(error, 400, withCode("Unable to open the stream output: error: ", r));
  }

  AVDictionary* options = nullptr;
  {
    IoScope io(*this);
    r = avformat_write_header(avFormatContext_, &options);
  }
  av_dict_free(&options);
  if (r < 0) {
    logLine("Unable to write the stream header: " + avErrorText(r));
    return fail(error, 400, withCode("Unable to write the stream header, error: ", r));
  }
  return true;
}

int QAVStream::writePacket(AVPacket* packet) {
  IoScope io(*this);
  // av_interleaved_write_frame takes ownership of the packet's contents and
  // resets it, whether or not the write succeeds.
  const int r = av_interleaved_write_frame(avFormatContext_, packet);
  if (r == AVERROR_EXIT || r == AVERROR(ETIMEDOUT)) connectionDead_ = true;
  return r;
}

void QAVStream::flushMuxer() {
  if (!avFormatContext_ || !avFormatContext_->pb) return;
  // The interleaving queue still holds packets waiting for the other stream;
  // without a trailer they would never reach the server.
  const int r = writePacket(nullptr);
  if (r < 0) logLine("Unable to flush the stream: " + avErrorText(r));
  IoScope io(*this);
  avio_flush(avFormatContext_->pb);
}

void QAVStream::stopStream() {
  // Cut a write blocked on a dead connection short before waiting for the
  // frame call that is stuck in it to give the lock back.
  stopRequested_ = true;
  std::lock_guard lock(mutex_);
  stopRequested_ = false;
  if (!isStreaming_) return;
  isStreaming_ = false;

  if (hasAudio_) closeAudioStream();
  if (hasVideo_) drainVideoEncoder();
  flushMuxer();
  if (hasVideo_) closeVideoStream();
  releaseOutput();
}

void QAVStream::releaseOutput() {
  if (avFormatContext_) {
    if (avFormatContext_->pb) {
      IoScope io(*this);
      avio_closep(&avFormatContext_->pb);  // ends the RTMP connection
    }
    avformat_free_context(avFormatContext_);
    avFormatContext_ = nullptr;
  }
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
