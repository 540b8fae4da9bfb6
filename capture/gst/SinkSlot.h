#pragma once
// Where an output keeps its sink: a streaming thread calls it with every
// frame, another thread attaches and detaches it. Internal.

#include "capture/gst/Private.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace orbelle {

// The lock guards only the hand-over, never a call: a sink that waits (on
// the network, on the broadcast's own lock) holds up neither the thread that
// detaches it nor anyone else who takes this lock. Replacing the sink waits
// instead for the calls that began with an older one, so the caller may then
// destroy whatever the old sink pointed at.
//
// A call is "stale" when a set() came while it ran. set() waits until no
// stale call is left, which a steady stream of new calls (made with the new
// sink) cannot put off.
template <typename Sink>
class SinkSlot {
 public:
  // Any thread but one inside call() (it would wait for itself).
  void set(Sink sink) {
    std::shared_ptr<const Sink> next =
        sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    std::shared_ptr<const Sink> previous;
    std::unique_lock lock(mutex_);
    previous = std::exchange(sink_, std::move(next));
    ++generation_;
    stale_ = running_;
    idle_.wait(lock, [this] { return stale_ == 0; });
    lock.unlock();
    // `previous` goes here, outside the lock, or with the last stale call.
  }

  // The streaming thread, once per frame; does nothing without a sink.
  template <typename... Args>
  void call(Args&... args) {
    std::shared_ptr<const Sink> sink;
    uint64_t generation;
    {
      std::lock_guard lock(mutex_);
      if (!sink_) return;
      sink = sink_;
      generation = generation_;
      ++running_;
    }
    (*sink)(args...);
    sink.reset();
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      --running_;
      if (generation != generation_) wake = --stale_ == 0;
    }
    if (wake) idle_.notify_all();
  }

 private:
  std::mutex mutex_;  // guards the four members below
  std::shared_ptr<const Sink> sink_;
  uint64_t generation_ = 0;  // bumped by every set()
  int running_ = 0;          // calls under way
  int stale_ = 0;            // of those, the ones a set() came during
  std::condition_variable idle_;
};

}  // namespace orbelle
