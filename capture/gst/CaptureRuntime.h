#pragma once
// The capture layer's process-wide state: GStreamer itself, the built-in test
// sources, the device monitor, the one wrapper object per attached device and
// the thread that delivers device notifications. Created on first use and
// kept until the process ends (GStreamer is never deinitialised). Internal.

#include "capture/gst/Private.h"

#include <gst/gst.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/CaptureDevice.h"
#include "capture/CaptureNotifications.h"
#include "capture/gst/GstHandles.h"

namespace orbelle {

// Initialises GStreamer once, and registers the test sources when the
// environment asks for them. Any thread; cheap after the first call.
void ensureGStreamer();

class CaptureRuntime {
 public:
  static CaptureRuntime& instance();

  // Every attached device the monitor lists (cameras and microphones).
  std::vector<std::shared_ptr<CaptureDevice>> devices();
  // The one wrapper for a GStreamer device. Any thread.
  std::shared_ptr<CaptureDevice> wrap(GstDevice* device);

  enum class Event { Connected, Disconnected };
  // Queues a notification for the notification thread. Any thread, including
  // streaming threads and bus sync handlers: it never blocks on observers.
  void post(Event event, std::shared_ptr<CaptureDevice> device);

  uint64_t addObserver(Event event, CaptureDeviceObserver observer);
  // Guarded by mutex_; waits for a running delivery of this observer unless
  // called on the notification thread.
  void removeObserver(uint64_t id);

 private:
  CaptureRuntime();
  void startMonitor();
  static GstBusSyncReply onMonitorMessage(GstBus* bus, GstMessage* message, gpointer self);
  void deliverLoop();

  gst::ObjectPtr<GstDeviceMonitor> monitor_;
  bool monitorRunning_ = false;

  // Guards the wrappers, the known devices and the monitor's start.
  std::mutex devicesMutex_;
  std::map<GstDevice*, std::weak_ptr<CaptureDevice>> wrappers_;
  // What the monitor has reported attached, each held so that its address
  // is not handed to a new device while it is listed here.
  std::map<GstDevice*, gst::DevicePtr> present_;
  bool starting_ = false;

  // Guards observers, the queue and the delivery state.
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable delivered_;
  struct Observer {
    Event event;
    std::shared_ptr<CaptureDeviceObserver> call;
  };
  std::map<uint64_t, Observer> observers_;
  uint64_t nextObserverId_ = 1;
  uint64_t deliveringId_ = 0;  // the observer being called, 0 for none
  std::deque<std::pair<Event, std::shared_ptr<CaptureDevice>>> queue_;
  std::thread deliverer_;
};

}  // namespace orbelle
