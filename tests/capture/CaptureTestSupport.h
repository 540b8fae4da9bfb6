#pragma once
// Waiting helpers for the capture tests: what the streaming threads deliver
// is recorded under a lock and the test waits on a condition, never a sleep.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/CaptureDevice.h"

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

}  // namespace orbelle::test
