#include "engine/PacketSender.h"

#include <system_error>

#include "platform/Log.h"

namespace orbelle {

PacketSender::PacketSender(Write write, std::vector<AVRational> timeBases, int videoIndex,
                           std::chrono::microseconds maxQueued,
                           std::chrono::microseconds mostBehind,
                           std::atomic<uint64_t>& droppedPictures, int64_t maxQueuedBytes,
                           std::function<void()> wantKeyFrame)
    : write_(std::move(write)),
      timeBases_(std::move(timeBases)),
      videoIndex_(videoIndex),
      maxQueuedUs_(maxQueued.count()),
      mostBehindUs_(mostBehind.count()),
      maxQueuedBytes_(maxQueuedBytes),
      wantKeyFrame_(std::move(wantKeyFrame)),
      droppedPictures_(droppedPictures) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread (the system's limit on threads): every enqueue fails, and
    // the owner says why (running()).
    error_ = AVERROR(EAGAIN);
  }
}

PacketSender::~PacketSender() {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
    abandon_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

int64_t PacketSender::microseconds(const AVPacket& packet) const {
  const int64_t t = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
  if (t == AV_NOPTS_VALUE || packet.stream_index < 0 ||
      packet.stream_index >= static_cast<int>(timeBases_.size()))
    return INT64_MIN;
  return av_rescale_q(t, timeBases_[packet.stream_index], AVRational{1, 1000000});
}

int PacketSender::enqueue(AVPacket* packet) {
  if (const int e = error_.load()) {
    av_packet_unref(packet);
    return e;
  }
  PacketPtr owned(av_packet_alloc());
  if (!owned) {
    av_packet_unref(packet);
    return AVERROR(ENOMEM);
  }
  av_packet_move_ref(owned.get(), packet);
  const bool picture = owned->stream_index == videoIndex_;
  const bool key = (owned->flags & AV_PKT_FLAG_KEY) != 0;
  const int64_t us = microseconds(*owned);
  {
    std::lock_guard lock(mutex_);
    if (picture) {
      // A picture can only be left out together with everything up to the
      // next key frame: the ones after it are predicted from it.
      const int64_t behind = backlogUs();
      // Pictures of many bytes (a high bit rate) fill memory before they
      // fill the time allowed: the bytes bound the queue too, when asked.
      const bool tooManyBytes = maxQueuedBytes_ > 0 && queuedBytes_ > maxQueuedBytes_;
      const bool fewBytes = maxQueuedBytes_ <= 0 || queuedBytes_ <= maxQueuedBytes_ / 2;
      if (!dropping_ && (behind > maxQueuedUs_ || tooManyBytes) && !key) {
        dropping_ = true;
        if (behind > maxQueuedUs_)
          logf("The connection is %lld ms behind: pictures are dropped up to the next key frame",
               static_cast<long long>(behind / 1000));
        else
          logf("%lld kB wait to be written: pictures are dropped up to the next key frame",
               static_cast<long long>(queuedBytes_ / 1000));
      }
      if (dropping_ && key) {
        // The key frame asked for (or the encoder's own) was made: the
        // request is over, and the pictures go out again from it once the
        // backlog is short.
        keyFrameAsked_ = false;
        if (behind <= maxQueuedUs_ / 2 && fewBytes) dropping_ = false;
      } else if (dropping_ && behind <= maxQueuedUs_ / 2 && fewBytes && !keyFrameAsked_) {
        // The spacing may be half a minute: viewers would look at a frozen
        // picture all that while. Asked once: the encoder's look-ahead
        // still holds pictures made before the request, and asking again
        // for each of them would force a key frame each.
        keyFrameAsked_ = true;
        if (wantKeyFrame_) wantKeyFrame_();
        logLine("The connection caught up: a key frame is asked of the encoder");
      }
      if (dropping_) {
        droppedPictures_.fetch_add(1, std::memory_order_relaxed);
        return 0;
      }
    }
    const int64_t newest = us != INT64_MIN ? std::max(newestQueuedUs_, us) : newestQueuedUs_;
    if (!queue_.empty() && lastSentUs_ != INT64_MIN && newest - lastSentUs_ > mostBehindUs_) {
      // Leaving pictures out was not enough: the sound alone outruns the
      // link. Waiting longer only grows the queue and the delay.
      logf("The connection is %lld s behind: the publication is taken as lost",
           static_cast<long long>((newest - lastSentUs_) / 1000000));
      queue_.clear();
      queuedBytes_ = 0;
      int expected = 0;
      error_.compare_exchange_strong(expected, AVERROR(ENOBUFS));
      return error_.load();
    }
    if (us != INT64_MIN) newestQueuedUs_ = newest;
    if (lastSentUs_ == INT64_MIN && us != INT64_MIN) lastSentUs_ = us;
    queuedBytes_ += owned->size;
    queue_.push_back(std::move(owned));
  }
  wake_.notify_one();
  return 0;
}

int64_t PacketSender::backlogUs() const {
  // A write in progress counts until it returns: the packet being written
  // is not sent yet.
  if (newestQueuedUs_ == INT64_MIN || lastSentUs_ == INT64_MIN) return 0;
  return std::max<int64_t>(0, newestQueuedUs_ - lastSentUs_);
}

std::chrono::microseconds PacketSender::queued() const {
  std::lock_guard lock(mutex_);
  return std::chrono::microseconds(backlogUs());
}

void PacketSender::finish(std::function<bool()> giveUp) {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
    giveUp_ = std::move(giveUp);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PacketSender::run() {
  for (;;) {
    PacketPtr packet;
    std::function<bool()> giveUp;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return !queue_.empty() || finishing_; });
      if (abandon_ || (finishing_ && giveUp_ && giveUp_())) return;
      if (queue_.empty()) break;  // finishing, all sent
      packet = std::move(queue_.front());
      queue_.pop_front();
      queuedBytes_ -= packet->size;
    }
    const int64_t us = microseconds(*packet);
    const int r = write_(packet.get());
    if (r < 0) {
      // Nothing after a failed write can reach the server; the next frame
      // call reports it and the owner reconnects.
      int expected = 0;
      error_.compare_exchange_strong(expected, r);
      std::lock_guard lock(mutex_);
      queue_.clear();
      queuedBytes_ = 0;
      if (!finishing_) {
        // Keep taking packets (and throwing them away) until the owner stops.
        continue;
      }
      return;
    }
    std::lock_guard lock(mutex_);
    if (us != INT64_MIN) lastSentUs_ = std::max(lastSentUs_, us);
  }
  if (!error_.load()) {
    const int r = write_(nullptr);
    if (r < 0) logLine("Unable to flush the stream: " + avErrorText(r));
  }
}

}  // namespace orbelle
