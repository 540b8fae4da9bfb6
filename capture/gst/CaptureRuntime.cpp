/*
 * Turns the device monitor's messages into calls on registered observers, and hands out shared
 * wrappers for devices. A message is handled on the thread that posts it: the handler updates the
 * known devices, wraps the device and queues an event, and one notification thread takes events
 * off the queue in order and calls the matching observers. One lock covers devices and wrappers,
 * another covers observers and the queue, and no function here takes one while holding the other.
 */
#include "capture/gst/CaptureRuntime.h"

#include <algorithm>

#include "capture/TestSources.h"
#include "capture/gst/CaptureDeviceImpl.h"
#include "platform/Log.h"

namespace orbelle {

namespace gst {

// Each GStreamer parse function accepts only its own message type, so the caller must pass a
// warning or an error: whatever is not a warning is parsed as an error.
std::string describeError(GstMessage* message) {
  GError* raw = nullptr;
  gchar* debug = nullptr;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING)
    gst_message_parse_warning(message, &raw, &debug);
  else
    gst_message_parse_error(message, &raw, &debug);
  ErrorPtr error(raw);
  std::string detail = take(debug);
  std::string reason = error ? error->message : "unknown error";
  return detail.empty() ? reason : reason + " (" + detail + ")";
}

}  // namespace gst

void ensureGStreamer() {
  static std::once_flag once;
  // Threads that arrive during the first call wait here until both steps are done. The provider
  // can only be registered once gst_init has run.
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    if (testsources::requested()) testsources::registerProvider();
  });
}

namespace {

CaptureMediaType typeOf(GstDevice* device) {
  // A device outside the video class counts as sound, which fits the two classes the monitor is
  // filtered to.
  return gst_device_has_classes(device, "Video/Source") ? CaptureMediaType::Video
                                                        : CaptureMediaType::Sound;
}

// A name that stays the same for one device across runs where the provider
// offers one: the server's source name, the camera node, or the provider's id.
std::string uniqueIdOf(GstDevice* device, const std::string& displayName) {
  // The property is looked up first because g_object_get warns about a property the class does not
  // have.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(device), "internal-name")) {
    gchar* name = nullptr;
    g_object_get(device, "internal-name", &name, nullptr);
    std::string s = gst::take(name);
    if (!s.empty()) return "pulse:" + s;
  }
  gst::StructurePtr props(gst_device_get_properties(device));
  if (props) {
    // The first key present wins, so the order is part of the id: reordering the keys could give
    // the same device another id.
    for (const char* key :
         {"device.path", "api.v4l2.path", "object.path", "node.name", "device.id"}) {
      if (const gchar* v = gst_structure_get_string(props.get(), key)) return v;
    }
  }
  // The last resort is not unique: two devices of one type with the same display name get the same
  // id.
  return std::string(mediaTypeName(typeOf(device))) + ":" + displayName;
}

}  // namespace

CaptureRuntime& CaptureRuntime::instance() {
  // Never destroyed: streaming and provider threads may still post while the
  // process exits, and GStreamer is not torn down.
  static CaptureRuntime* runtime = [] {
    ensureGStreamer();
    auto* r = new CaptureRuntime();
    r->startMonitor();
    return r;
  }();
  return *runtime;
}

CaptureRuntime::CaptureRuntime() {
  deliverer_ = std::thread([this] { deliverLoop(); });
}

void CaptureRuntime::startMonitor() {
  monitor_ = gst::adopt(gst_device_monitor_new());
  gst_device_monitor_add_filter(monitor_.get(), "Video/Source", nullptr);
  gst_device_monitor_add_filter(monitor_.get(), "Audio/Source", nullptr);
  gst::BusPtr bus(gst_device_monitor_get_bus(monitor_.get()));
  // Installed before the monitor starts, so that the devices announced during the start reach the
  // handler as well.
  gst_bus_set_sync_handler(bus.get(), &CaptureRuntime::onMonitorMessage, this, nullptr);

  {
    // The lock is released before the monitor starts, because the handler takes it too and may run
    // on this very thread during the start.
    std::lock_guard lock(devicesMutex_);
    starting_ = true;
  }
  // False when no provider could start (no server, no cameras): the lists stay empty.
  monitorRunning_ = gst_device_monitor_start(monitor_.get());
  gst::DeviceList attached(monitorRunning_ ? gst_device_monitor_get_devices(monitor_.get())
                                           : nullptr);
  std::lock_guard lock(devicesMutex_);
  starting_ = false;
  // Devices the handler has already recorded are left as they are. The rest are added silently, so
  // a later repeat of their announcement is not taken for a new connection.
  for (GList* l = attached.get(); l; l = l->next)
    present_.try_emplace(GST_DEVICE(l->data), gst::ref(GST_DEVICE(l->data)));
}

GstBusSyncReply CaptureRuntime::onMonitorMessage(GstBus*, GstMessage* message, gpointer data) {
  auto* self = static_cast<CaptureRuntime*>(data);
  GstDevice* raw = nullptr;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_DEVICE_ADDED) {
    gst_message_parse_device_added(message, &raw);
    gst::DevicePtr device(raw);
    bool fresh;
    {
      std::lock_guard lock(self->devicesMutex_);
      // The monitor announces the devices already there as it starts.
      fresh = self->present_.try_emplace(device.get(), gst::ref(device.get())).second &&
              !self->starting_;
    }
    // Posted after the lock is released, since wrap() takes the same lock.
    if (fresh) self->post(Event::Connected, self->wrap(device.get()));
  } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_DEVICE_REMOVED) {
    gst_message_parse_device_removed(message, &raw);
    gst::DevicePtr device(raw);
    {
      std::lock_guard lock(self->devicesMutex_);
      // This gives up the reference held in the map. The local `device` still holds one, so wrap()
      // below can read the name and properties of a device that is gone.
      self->present_.erase(device.get());
    }
    self->post(Event::Disconnected, self->wrap(device.get()));
  }
  // Dropped here, so ours to release (with the device it holds).
  gst_message_unref(message);
  return GST_BUS_DROP;
}

std::vector<std::shared_ptr<CaptureDevice>> CaptureRuntime::devices() {
  std::vector<std::shared_ptr<CaptureDevice>> out;
  if (!monitorRunning_) return out;
  gst::DeviceList attached(gst_device_monitor_get_devices(monitor_.get()));
  for (GList* l = attached.get(); l; l = l->next) out.push_back(wrap(GST_DEVICE(l->data)));
  return out;
}

// While someone holds the wrapper for a device, each call returns that same object, so a
// disconnect event carries the pointer its users already have. The wrapper holds a reference to
// the device, so the address used as key cannot pass to another device while the wrapper lives.
std::shared_ptr<CaptureDevice> CaptureRuntime::wrap(GstDevice* device) {
  std::lock_guard lock(devicesMutex_);
  if (auto it = wrappers_.find(device); it != wrappers_.end()) {
    if (auto alive = it->second.lock()) return alive;
  }
  // Expired entries are swept whenever a wrapper is made, which keeps the map from growing as
  // devices come and go.
  std::erase_if(wrappers_, [](const auto& entry) { return entry.second.expired(); });
  auto impl = std::make_unique<CaptureDevice::Impl>();
  impl->device = gst::ref(device);
  impl->displayName = gst::take(gst_device_get_display_name(device));
  impl->type = typeOf(device);
  impl->uniqueID = uniqueIdOf(device, impl->displayName);
  auto wrapper = std::make_shared<CaptureDevice>(std::move(impl));
  wrappers_[device] = wrapper;
  return wrapper;
}

void CaptureRuntime::post(Event event, std::shared_ptr<CaptureDevice> device) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(event, std::move(device));
  }
  queued_.notify_one();
}

uint64_t CaptureRuntime::addObserver(Event event, CaptureDeviceObserver observer) {
  std::lock_guard lock(mutex_);
  const uint64_t id = nextObserverId_++;
  // The function is held by shared pointer so that a delivery can keep its own copy while the
  // entry is erased.
  observers_[id] = Observer{event, std::make_shared<CaptureDeviceObserver>(std::move(observer))};
  return id;
}

void CaptureRuntime::removeObserver(uint64_t id) {
  std::unique_lock lock(mutex_);
  // Erasing comes first, so no further delivery can start; the wait below then covers one already
  // running. On the notification thread that wait would be for itself, so an observer may remove
  // itself and return.
  observers_.erase(id);
  if (std::this_thread::get_id() == deliverer_.get_id()) return;
  delivered_.wait(lock, [&] { return deliveringId_ != id; });
}

void CaptureRuntime::deliverLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [&] { return !queue_.empty(); });
    auto [event, device] = std::move(queue_.front());
    queue_.pop_front();
    // Observers are called one by one without the lock, each looked up afresh
    // so one removed by an earlier observer is not called.
    std::vector<uint64_t> ids;
    // The ids are a snapshot: an observer added while this event is being delivered is not called
    // for it.
    for (const auto& [id, o] : observers_)
      if (o.event == event) ids.push_back(id);
    for (uint64_t id : ids) {
      auto it = observers_.find(id);
      if (it == observers_.end()) continue;
      auto call = it->second.call;
      // Set before the lock is released, so that a removeObserver() arriving during the call sees
      // that it has to wait.
      deliveringId_ = id;
      lock.unlock();
      (*call)(*device);
      lock.lock();
      deliveringId_ = 0;
      delivered_.notify_all();
    }
  }
}

// The notification centre is a face of the runtime.

ObserverRegistration& ObserverRegistration::operator=(ObserverRegistration&& other) noexcept {
  if (this != &other) {
    // Removes the observer held so far, which may wait for its running call. The other side's id
    // is then cleared so that only one registration removes the observer.
    reset();
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void ObserverRegistration::reset() {
  if (id_ == 0) return;
  CaptureRuntime::instance().removeObserver(id_);
  id_ = 0;
}

CaptureNotificationCenter& CaptureNotificationCenter::defaultCenter() {
  static CaptureNotificationCenter center;
  // Creates the runtime, so the monitor is already watching before the first observer is added.
  CaptureRuntime::instance();
  return center;
}

ObserverRegistration CaptureNotificationCenter::addDeviceWasDisconnectedObserver(
    CaptureDeviceObserver observer) {
  return ObserverRegistration(CaptureRuntime::instance().addObserver(
      CaptureRuntime::Event::Disconnected, std::move(observer)));
}

ObserverRegistration CaptureNotificationCenter::addDeviceWasConnectedObserver(
    CaptureDeviceObserver observer) {
  return ObserverRegistration(CaptureRuntime::instance().addObserver(
      CaptureRuntime::Event::Connected, std::move(observer)));
}

}  // namespace orbelle
