#pragma once
// The encoded broadcast, made once, handed to everything that takes it: the
// channel's publication, each destination and the recording subscribe, each
// saying which sound codec it takes; every picture goes to all of them, a
// sound packet to those of its codec. A subscriber that goes away costs the
// others nothing: it is simply no longer handed anything.
//
// Threads: deliver() from the session's frame calls (one at a time: each
// subscriber takes its packets in one order); subscribe() and unsubscribe()
// from any thread. A subscriber's take() is called under the fan-out's lock
// and must not call back into it.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/AudioCodec.h"
#include "engine/FFmpegUtil.h"

namespace orbelle {

class FanOut {
 public:
  struct Subscriber {
    // Takes the packet's contents (a reference of its own, which its thread
    // may free whenever it likes); answers an error or 0.
    std::function<int(AVPacket*)> take;
    // The sound it takes.
    AudioCodec sound = AudioCodec::MP3;
    // Whether its answer is the fan-out's (the channel's publication: a
    // frame call says when it was lost); the others' answers are theirs.
    bool answers = false;
  };
  using Id = uint64_t;

  Id subscribe(Subscriber subscriber);
  void unsubscribe(Id id);

  // Hands `packet` to each subscriber that takes it: a picture (`sound`
  // empty) to all, a sound packet to those of its codec. The packet is left
  // empty. Answers the first error an answering subscriber gave, or 0.
  int deliver(AVPacket* packet, std::optional<AudioCodec> sound = std::nullopt);

  // Whether each subscriber gets a copy of the data instead of a reference
  // to the encoder's (see FanOut.cpp).
  static const bool kCopies;

 private:
  struct Entry {
    Id id;
    Subscriber subscriber;
  };
  std::mutex mutex_;
  std::vector<Entry> subscribers_;  // guarded by mutex_
  Id next_ = 1;                     // guarded by mutex_
};

}  // namespace orbelle
