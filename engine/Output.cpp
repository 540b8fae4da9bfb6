#include "engine/Output.h"

#include <algorithm>

#include "engine/PacketSender.h"
#include "engine/PolicyClock.h"
#include "platform/Log.h"

namespace orbelle {
namespace {

constexpr AVRational kMicroseconds{1, 1000000};

}  // namespace

Output::IoScope::IoScope(Output& o) : output(o) {
  output.ioStartNs_ = ConnectionDeadline::toNs(output.deadline_.now());
}

Output::IoScope::~IoScope() { output.ioStartNs_ = 0; }

Output::Output(std::string address, Limits limits, const std::atomic<int64_t>& stopRequestNs)
    : address_(std::move(address)),
      path_(address_),
      limits_(limits),
      stopRequestNs_(stopRequestNs),
      deadline_(limits.ioTimeout, limits.stopBudget) {}

Output::~Output() {
  // Each kind shut down already; this is what is left of the base.
  dead_ = true;
  sender_.reset();
  context_.reset();
}

int Output::interruptCallback(void* opaque) {
  auto* self = static_cast<Output*>(opaque);
  if (self->dead_) return 1;
  if (self->connecting_) self->whileConnecting();
  const bool cut =
      self->deadline_.cut(ConnectionDeadline::fromNs(self->ioStartNs_),
                          ConnectionDeadline::fromNs(self->stopRequestNs_), self->connecting_);
  // Whatever a cut interrupted left the connection in an unknown state:
  // nothing more is sent on it.
  if (cut) self->dead_ = true;
  return cut ? 1 : 0;
}

int Output::allocate() {
  const char* name = nullptr;
  const AVOutputFormat* format = muxer(&name);
  if (!format) return AVERROR_MUXER_NOT_FOUND;
  AVFormatContext* made = nullptr;
  const int r = avformat_alloc_output_context2(&made, format, name, address_.c_str());
  context_.reset(made);
  if (r < 0) return r;
  if (!context_) return AVERROR(ENOMEM);
  // Every blocking operation is bounded: one that makes no progress for the
  // timeout fails, and a stop cuts one short.
  context_->interrupt_callback.callback = &Output::interruptCallback;
  context_->interrupt_callback.opaque = this;
  return 0;
}

int Output::addStream(const AVCodecParameters* parameters, AVRational timeBase) {
  AVStream* stream = avformat_new_stream(context_.get(), nullptr);
  if (!stream) return AVERROR(ENOMEM);
  const int r = avcodec_parameters_copy(stream->codecpar, parameters);
  if (r < 0) return r;
  stream->time_base = timeBase;
  const bool video = parameters->codec_type == AVMEDIA_TYPE_VIDEO;
  if (video) videoIndex_ = stream->index;
  sources_.push_back(Source{timeBase, video});
  offsets_.push_back(0);
  return stream->index;
}

int Output::open() {
  const int r = openOutput();
  if (r < 0) {
    lose(r);
    return r;
  }
  std::lock_guard lock(mutex_);
  state_ = State::Live;
  return 0;
}

void Output::startSending(std::atomic<uint64_t>& notSent, std::function<void()> wantKeyFrame) {
  std::vector<AVRational> timeBases;
  for (const Source& s : sources_) timeBases.push_back(s.timeBase);
  sender_ =
      std::make_unique<PacketSender>([this](AVPacket* p) { return send(p); }, std::move(timeBases),
                                     videoIndex_, limits_.mostQueued, limits_.mostBehind, notSent,
                                     limits_.mostQueuedBytes, std::move(wantKeyFrame));
  if (!sender_->running())
    lose(AVERROR(EAGAIN), "no thread could be made for its writes (the system's limit on threads)");
}

int Output::deliver(AVPacket* packet) {
  if (!sender_) {
    av_packet_unref(packet);
    return 0;
  }
  const int index = packet->stream_index;
  if (index < 0 || index >= static_cast<int>(sources_.size())) {
    av_packet_unref(packet);
    return AVERROR(EINVAL);
  }
  if (waitForKeyFrame_) {
    // A server that sees a new publication expects it to open with a
    // picture a viewer can start from, and its clock to start there.
    const bool start =
        videoIndex_ < 0 || (index == videoIndex_ && (packet->flags & AV_PKT_FLAG_KEY));
    if (!start) {
      av_packet_unref(packet);
      return 0;
    }
    waitForKeyFrame_ = false;
    const int64_t t = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    const int64_t us = av_rescale_q(t, sources_[index].timeBase, kMicroseconds);
    for (size_t i = 0; i < sources_.size(); ++i)
      offsets_[i] = av_rescale_q(us, kMicroseconds, sources_[i].timeBase);
  }
  if (const int64_t offset = offsets_[index]; offset != 0) {
    if (packet->pts != AV_NOPTS_VALUE) packet->pts -= offset;
    if (packet->dts != AV_NOPTS_VALUE) packet->dts -= offset;
    // Sound made while the first picture was still in the encoder belongs
    // before the new publication's start.
    if (!sources_[index].video && packet->pts < 0) {
      av_packet_unref(packet);
      return 0;
    }
  }
  const int r = sender_->enqueue(packet);
  std::string why;
  if (r < 0 && losesOnRefusal(r, &why)) lose(r, why);
  return r;
}

int Output::send(AVPacket* packet) {
  if (dead_) return AVERROR_EXIT;
  int64_t encoderPts = AV_NOPTS_VALUE;
  if (packet) {
    const int index = packet->stream_index;
    const AVRational from = sources_[static_cast<size_t>(index)].timeBase;
    if (index == videoIndex_ && packet->pts != AV_NOPTS_VALUE)
      encoderPts = packet->pts + offsets_[static_cast<size_t>(index)];
    av_packet_rescale_ts(packet, from, context_->streams[index]->time_base);
  }
  const int64_t started = steadyNowNs();
  int r;
  {
    IoScope io(*this);
    // av_interleaved_write_frame takes ownership of the packet's contents and
    // resets it, whether or not the write succeeds.
    r = av_interleaved_write_frame(context_.get(), packet);
    // The interleaving queue still holds packets waiting for the other
    // stream; without a trailer they would never reach the server.
    if (!packet && context_->pb) avio_flush(context_->pb);
    if (r == 0 && context_->pb && context_->pb->error < 0) r = context_->pb->error;
  }
  lastWriteBlockedUs_.store((steadyNowNs() - started) / 1000, std::memory_order_relaxed);
  if (r < 0) {
    lose(r);
    return r;
  }
  if (context_->pb)
    bytesWritten_.store(static_cast<uint64_t>(avio_tell(context_->pb)), std::memory_order_relaxed);
  if (encoderPts != AV_NOPTS_VALUE && pictureWritten_) pictureWritten_(encoderPts);
  return 0;
}

void Output::lose(int error, const std::string& why) {
  if (error == AVERROR_EXIT || error == AVERROR(ETIMEDOUT)) dead_ = true;
  std::lock_guard lock(mutex_);
  if (state_ == State::Lost) return;
  state_ = State::Lost;
  errorCode_ = error;
  error_ = !why.empty() ? why : openFailure_.empty() ? avErrorText(error) : openFailure_;
  wasLost(error_);
}

std::chrono::microseconds Output::queued() const {
  return sender_ ? sender_->queued() : std::chrono::microseconds(0);
}

void Output::finish(std::function<bool()> giveUp) {
  std::chrono::microseconds unsent{0};
  if (sender_) {
    sender_->finish([this, giveUp = std::move(giveUp)] { return dead_ || (giveUp && giveUp()); });
    unsent = sender_->queued();
    sender_.reset();
  }
  endOutput(unsent);
  close();
  std::lock_guard lock(mutex_);
  if (state_ != State::Lost) state_ = State::Finished;
}

void Output::close() {
  if (context_) closeOutput();
  context_.reset();
}

void Output::shutDown() {
  dead_ = true;
  sender_.reset();
  close();
}

Output::State Output::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::string Output::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

int Output::errorCode() const {
  std::lock_guard lock(mutex_);
  return errorCode_;
}

}  // namespace orbelle
