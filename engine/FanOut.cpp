#include "engine/FanOut.h"

#include <algorithm>

namespace orbelle {

// A reference per subscriber is enough: the encoders' buffers are counted,
// and nothing downstream writes into a buffer it shares (FFmpeg's muxers
// and bitstream filters make their own before changing data). The count
// lives in libavutil, though, whose atomics ThreadSanitizer does not see:
// under it, one sender thread freeing the buffer after another wrote it to
// its socket reads as a race. There, and only there, each subscriber gets a
// copy, which that tool can order. (bench/outputs_cost: a copy costs about
// what the bit rate says, a few hundred kB a second per subscriber.)
#if defined(__SANITIZE_THREAD__)
const bool FanOut::kCopies = true;
#else
const bool FanOut::kCopies = false;
#endif

FanOut::Id FanOut::subscribe(Subscriber subscriber) {
  std::lock_guard lock(mutex_);
  const Id id = next_++;
  subscribers_.push_back(Entry{id, std::move(subscriber)});
  return id;
}

void FanOut::unsubscribe(Id id) {
  std::lock_guard lock(mutex_);
  std::erase_if(subscribers_, [id](const Entry& e) { return e.id == id; });
}

int FanOut::deliver(AVPacket* packet, std::optional<AudioCodec> sound) {
  int answer = 0;
  std::lock_guard lock(mutex_);
  for (const Entry& e : subscribers_) {
    if (sound && e.subscriber.sound != *sound) continue;
    PacketPtr share(av_packet_alloc());
    if (!share || av_packet_ref(share.get(), packet) < 0) continue;
    if (kCopies && av_packet_make_writable(share.get()) < 0) continue;
    const int r = e.subscriber.take(share.get());
    if (e.subscriber.answers && answer == 0) answer = r;
  }
  av_packet_unref(packet);
  return answer;
}

}  // namespace orbelle
