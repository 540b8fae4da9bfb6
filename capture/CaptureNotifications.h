#pragma once
// Device plug and unplug notifications. Observers run on the capture layer's
// own notification thread (never the UI thread and never a streaming thread),
// one notification at a time, in the order they were posted. An observer may
// call anything in the capture layer, but must not wait for the UI thread:
// the UI thread may be waiting in ObserverRegistration::reset for it.
//
// A removal is posted when the device monitor reports the device gone, and
// when a device's source fails in a running session (a camera unplugged in
// mid-frame), so one unplug may be told twice.

#include <cstdint>
#include <functional>

namespace orbelle {

class CaptureDevice;

using CaptureDeviceObserver = std::function<void(const CaptureDevice& device)>;

// Keeps an observer registered for its lifetime. reset() (or destruction)
// removes it; on return the observer is not running and will not run again,
// except when called from inside an observer, which cannot wait for itself.
class ObserverRegistration {
 public:
  ObserverRegistration() = default;
  explicit ObserverRegistration(uint64_t id) : id_(id) {}
  ObserverRegistration(ObserverRegistration&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  ObserverRegistration& operator=(ObserverRegistration&& other) noexcept;
  ~ObserverRegistration() { reset(); }
  void reset();
  explicit operator bool() const { return id_ != 0; }

 private:
  uint64_t id_ = 0;
};

class CaptureNotificationCenter {
 public:
  // The process-wide centre; starts the device monitor if it is not running.
  static CaptureNotificationCenter& defaultCenter();

  // A device in use, or any attached device, went away.
  [[nodiscard]] ObserverRegistration addDeviceWasDisconnectedObserver(
      CaptureDeviceObserver observer);
  // A device was attached after the monitor started.
  [[nodiscard]] ObserverRegistration addDeviceWasConnectedObserver(CaptureDeviceObserver observer);

 private:
  CaptureNotificationCenter() = default;
};

}  // namespace orbelle
