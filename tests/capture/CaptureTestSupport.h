#pragma once
// Helpers for the capture tests. Waiting: what the streaming threads deliver
// is recorded under a lock and the test waits on a condition, never a sleep.
// Encoding: the quickest settings, for broadcasts of small test pictures.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/CaptureDevice.h"
#include "engine/QAVStream.h"

namespace orbelle::test {

// Something streaming threads fill and a test waits on.
template <typename T>
class Recorder {
 public:
  void add(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    changed_.notify_all();
  }
  // Waits until `done(items)` holds; false after `timeout`.
  bool waitUntil(const std::function<bool(const std::vector<T>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(items_); });
  }
  bool waitForCount(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return waitUntil([n](const auto& items) { return items.size() >= n; }, timeout);
  }
  std::vector<T> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> items_;
};

inline std::shared_ptr<CaptureDevice> deviceNamed(CaptureMediaType type, std::string_view name) {
  for (auto& d : CaptureDevice::inputDevicesWithMediaType(type))
    if (d->localizedDisplayName() == name) return d;
  return nullptr;
}

inline std::vector<std::string> namesOf(const std::vector<std::shared_ptr<CaptureDevice>>& list) {
  std::vector<std::string> names;
  for (const auto& d : list) names.push_back(d->localizedDisplayName());
  return names;
}

// The encoder at its quickest: each picture makes one packet at once (no
// look-ahead, no B-frames), a key frame comes every second, and the sound
// is 64 kbit/s. The picture's size, rate and bit rate are the caller's.
inline void quickEncoding(QAVStream::Settings& s) {
  s.audioBitrate = 64;
  s.preset = 0;
  s.tune = 5;  // zerolatency
  s.profile = 1;
  s.level = 12;
  s.ref_frames = 1;
  s.keyframe_interval = 1;
  s.bframes = 0;
  s.cabac = 1;
  s.deblock = 1;
  s.deblock_filter = 6;
  s.parallel = 0;
}

}  // namespace orbelle::test
