/*
 * Keeps a connection's volume and latest sound levels under one lock, and makes and links
 * GStreamer elements. Between attach and detach, volume changes reach the attached element and
 * updateLevels stores readings. The volume outlives detach, so the next element starts with it;
 * the levels do not.
 */
#include "capture/CaptureConnection.h"

#include <algorithm>

#include "capture/gst/CaptureInternals.h"

namespace orbelle {

CaptureConnection::CaptureConnection(CaptureMediaType type) : impl_(std::make_unique<Impl>()) {
  impl_->type = type;
}

// Defined here because unique_ptr needs the complete Impl to delete it.
CaptureConnection::~CaptureConnection() = default;

CaptureMediaType CaptureConnection::mediaType() const { return impl_->type; }

std::vector<float> CaptureConnection::audioAveragePowerLevels() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->levels;
}

void CaptureConnection::setAudioMasterVolume(float volume) {
  if (impl_->type != CaptureMediaType::Sound) return;
  std::lock_guard lock(impl_->mutex);
  // Kept even with no element attached, for attach to apply later; 1.5 becomes 1.0.
  impl_->volume = std::clamp(volume, 0.0f, 1.0f);
  if (impl_->volumeElement)
    g_object_set(impl_->volumeElement.get(), "volume", double(impl_->volume), nullptr);
}

float CaptureConnection::audioMasterVolume() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->volume;
}

void CaptureConnection::Impl::attach(GstElement* element) {
  std::lock_guard lock(mutex);
  volumeElement = gst::ref(element);
  g_object_set(element, "volume", double(volume), nullptr);
}

void CaptureConnection::Impl::detach() {
  std::lock_guard lock(mutex);
  volumeElement.reset();
  levels.clear();
}

void CaptureConnection::Impl::updateLevels(std::vector<float> dB) {
  // `level` reports digital silence as about -700 dB.
  for (float& v : dB) v = std::max(v, -160.0f);
  std::lock_guard lock(mutex);
  // A reading that arrives after detach is dropped, or it would refill the levels just cleared.
  if (volumeElement) levels = std::move(dB);
}

CaptureDeviceInput::CaptureDeviceInput(std::shared_ptr<CaptureDevice> device)
    : device_(std::move(device)) {
  // Reads device_ because the parameter was moved from; the device must not be null.
  connections_.push_back(std::make_shared<CaptureConnection>(device_->mediaType()));
}

gst::ElementPtr makeElement(const char* factory, std::string* error) {
  gst::ElementPtr element = gst::adopt(gst_element_factory_make(factory, nullptr));
  if (!element && error) *error = std::string("GStreamer has no element \"") + factory + "\"";
  return element;
}

// The byte and time limits are 0, which turns them off, so only `buffers` decides when the queue
// is full.
gst::ElementPtr makeNewestKeptQueue(guint buffers, std::string* error) {
  gst::ElementPtr queue = makeElement("queue", error);
  if (queue)
    g_object_set(queue.get(), "leaky", 2 /* downstream: drop the oldest */, "max-size-buffers",
                 buffers, "max-size-bytes", 0u, "max-size-time", guint64(0), nullptr);
  return queue;
}

bool linkChain(const std::vector<GstElement*>& chain, std::string* error) {
  // Three elements make two links; an empty chain or a single element makes none and succeeds.
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    if (!gst_element_link(chain[i], chain[i + 1])) {
      if (error)
        *error = "cannot link " + gst::take(gst_element_get_name(chain[i])) + " to " +
                 gst::take(gst_element_get_name(chain[i + 1]));
      // Links made before the failing pair stay in place.
      return false;
    }
  }
  return true;
}

}  // namespace orbelle
