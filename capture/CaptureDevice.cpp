/*
 * Opens and closes the GStreamer source of a camera or microphone, and turns the caps a device
 * offers into picture sizes, a capture mode or a sound rate. Opening stores a ready source in Impl
 * under its mutex; openedSource hands out references to it and close takes it out again. The
 * format functions keep no state: videoFormatDescriptions gathers and sorts the sizes, and
 * chooseVideoCaptureMode takes the last of them when no size is asked, then weighs raw against
 * JPEG modes by rate. The overloads that take text parse it and pass the caps to the same
 * functions.
 */
#include "capture/CaptureDevice.h"

#include <algorithm>

#include "capture/gst/CaptureDeviceImpl.h"
#include "capture/gst/CaptureRuntime.h"
#include "platform/Log.h"

namespace orbelle {

std::string_view mediaTypeName(CaptureMediaType type) {
  return type == CaptureMediaType::Video ? "video" : "sound";
}

CaptureDevice::CaptureDevice(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CaptureDevice::~CaptureDevice() { close(); }

std::vector<std::shared_ptr<CaptureDevice>> CaptureDevice::inputDevicesWithMediaType(
    CaptureMediaType type) {
  auto all = CaptureRuntime::instance().devices();
  std::erase_if(all, [type](const auto& d) { return !d->hasMediaType(type); });
  return all;
}

std::vector<std::shared_ptr<CaptureDevice>> CaptureDevice::inputDevices() {
  return CaptureRuntime::instance().devices();
}

const std::string& CaptureDevice::localizedDisplayName() const { return impl_->displayName; }
const std::string& CaptureDevice::uniqueID() const { return impl_->uniqueID; }
CaptureMediaType CaptureDevice::mediaType() const { return impl_->type; }

bool CaptureDevice::open(std::string* error) {
  // Held through the state change, so two calls cannot both make a source; isOpen, openedSource
  // and close wait until the attempt ends.
  std::lock_guard lock(impl_->mutex);
  if (impl_->source) return true;
  gst::ElementPtr source = gst::adopt(gst_device_create_element(impl_->device.get(), nullptr));
  if (!source) {
    if (error) *error = "the device " + impl_->displayName + " cannot make a source";
    return false;
  }
  // A lone element has no bus of its own; lend it one so a refusal keeps its reason.
  gst::BusPtr bus(gst_bus_new());
  gst_element_set_bus(source.get(), bus.get());
  const GstStateChangeReturn result = gst_element_set_state(source.get(), GST_STATE_READY);
  // Only an outright failure counts as a refusal; any other result keeps the source.
  if (result == GST_STATE_CHANGE_FAILURE) {
    // The pop does not wait, so it gives null when the element posted no error, and the fallback
    // text is used.
    gst::MessagePtr message(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
    std::string reason = message ? gst::describeError(message.get()) : "it refused to start";
    // GStreamer requires an element to be back in the null state before its last reference goes.
    gst_element_set_state(source.get(), GST_STATE_NULL);
    gst_element_set_bus(source.get(), nullptr);
    logLine("Unable to open capture device " + impl_->displayName + ": " + reason);
    if (error) *error = reason;
    return false;
  }
  // The lent bus serves only this attempt; a bin gives the source its own bus when the source is
  // added to it.
  gst_element_set_bus(source.get(), nullptr);
  impl_->source = std::move(source);
  return true;
}

void CaptureDevice::close() {
  gst::ElementPtr source;
  {
    // The lock covers only the hand-over. The state change below can take time and runs without
    // it, so isOpen and openedSource are not held up.
    std::lock_guard lock(impl_->mutex);
    source = std::move(impl_->source);
  }
  // A source still inside a session's pipeline belongs to that pipeline's state.
  if (source && !GST_OBJECT_PARENT(source.get()))
    gst_element_set_state(source.get(), GST_STATE_NULL);
}

bool CaptureDevice::isOpen() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->source != nullptr;
}

std::vector<CaptureFormatDescription> CaptureDevice::formatDescriptions() const {
  if (impl_->type != CaptureMediaType::Video) return {};
  gst::CapsPtr caps(gst_device_get_caps(impl_->device.get()));
  return caps ? videoFormatDescriptions(caps.get()) : std::vector<CaptureFormatDescription>{};
}

gst::ElementPtr CaptureDevice::Impl::openedSource() const {
  // The reference is taken under the lock, so close cannot drop the source between reading the
  // pointer and counting the new reference.
  std::lock_guard lock(mutex);
  return gst::ref(source.get());
}

namespace {

// Every integer a caps field names: one value, each of a list, or a range's ends.
void collectInts(const GValue* value, std::vector<int>& fixed, int& rangeMax) {
  if (!value) return;
  if (G_VALUE_HOLDS_INT(value)) {
    fixed.push_back(g_value_get_int(value));
  } else if (GST_VALUE_HOLDS_LIST(value)) {
    // Entries may themselves be ranges, so each goes through the same cases and can raise
    // rangeMax.
    for (guint i = 0; i < gst_value_list_get_size(value); ++i)
      collectInts(gst_value_list_get_value(value, i), fixed, rangeMax);
  } else if (GST_VALUE_HOLDS_INT_RANGE(value)) {
    // Only the upper end is kept, apart from the fixed values, so the caller can prefer sizes that
    // are named outright.
    rangeMax = std::max(rangeMax, gst_value_get_int_range_max(value));
  }
}

}  // namespace

std::vector<CaptureFormatDescription> videoFormatDescriptions(const GstCaps* caps) {
  std::vector<PixelSize> sizes;
  PixelSize largestRange;
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    const GstStructure* s = gst_caps_get_structure(caps, i);
    if (!gst_structure_has_name(s, "video/x-raw") && !gst_structure_has_name(s, "image/jpeg"))
      continue;
    // Fresh for each structure, so a width from one is not paired with a height from another.
    std::vector<int> widths, heights;
    int widthMax = 0, heightMax = 0;
    collectInts(gst_structure_get_value(s, "width"), widths, widthMax);
    collectInts(gst_structure_get_value(s, "height"), heights, heightMax);
    // Lists in one structure offer every pairing of their values.
    for (int w : widths)
      for (int h : heights) sizes.push_back({double(w), double(h)});
    // The product is taken in double because range ends can be near the int limit. It is above
    // zero only when both sides gave a range.
    if (widthMax * double(heightMax) > largestRange.width * largestRange.height)
      largestRange = {double(widthMax), double(heightMax)};
  }
  if (sizes.empty() && largestRange.width > 0) sizes.push_back(largestRange);
  // Area decides and width breaks ties: 800 x 600 and 1000 x 480 both have 480000 pixels, and 800
  // x 600 goes first. Equal sizes end up side by side, which std::unique needs, and the largest is
  // last, which chooseVideoCaptureMode relies on.
  std::sort(sizes.begin(), sizes.end(), [](const PixelSize& a, const PixelSize& b) {
    const double areaA = a.width * a.height, areaB = b.width * b.height;
    return areaA != areaB ? areaA < areaB : a.width < b.width;
  });
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  std::vector<CaptureFormatDescription> out;
  for (const auto& s : sizes) out.push_back({s});
  return out;
}

namespace {

// Tells whether a caps field admits the wanted number; a missing field or one of another type
// admits none.
bool offers(const GValue* value, int wanted) {
  if (!value) return false;
  if (G_VALUE_HOLDS_INT(value)) return g_value_get_int(value) == wanted;
  if (GST_VALUE_HOLDS_INT_RANGE(value))
    return wanted >= gst_value_get_int_range_min(value) &&
           wanted <= gst_value_get_int_range_max(value);
  if (GST_VALUE_HOLDS_LIST(value)) {
    for (guint i = 0; i < gst_value_list_get_size(value); ++i)
      if (offers(gst_value_list_get_value(value, i), wanted)) return true;
  }
  return false;
}

// The highest frame rate a caps field names, as a fraction; 0/1 for none.
std::pair<int, int> highestRate(const GValue* value) {
  // The denominator starts at 1 so that the first comparison never divides by zero.
  std::pair<int, int> best{0, 1};
  auto consider = [&](int n, int d) {
    // Strictly greater, so the first of equal rates stays. For the list 15/1, 30000/1001, 30/1 the
    // best moves from 15 to about 29.97 to 30.
    if (d > 0 && double(n) / d > double(best.first) / best.second) best = {n, d};
  };
  if (!value) return best;
  if (GST_VALUE_HOLDS_FRACTION(value)) {
    consider(gst_value_get_fraction_numerator(value), gst_value_get_fraction_denominator(value));
  } else if (GST_VALUE_HOLDS_FRACTION_RANGE(value)) {
    const GValue* max = gst_value_get_fraction_range_max(value);
    consider(gst_value_get_fraction_numerator(max), gst_value_get_fraction_denominator(max));
  } else if (GST_VALUE_HOLDS_LIST(value)) {
    for (guint i = 0; i < gst_value_list_get_size(value); ++i) {
      const auto r = highestRate(gst_value_list_get_value(value, i));
      consider(r.first, r.second);
    }
  }
  return best;
}

}  // namespace

VideoCaptureMode chooseVideoCaptureMode(const GstCaps* caps, int width, int height, double fps) {
  // An empty mode puts no limit on the source, as nothing is known of what it offers.
  if (!caps || gst_caps_is_any(caps)) return {};
  // One missing side is enough to replace both with the largest size.
  if (width <= 0 || height <= 0) {
    const auto sizes = videoFormatDescriptions(caps);
    if (sizes.empty()) return {};
    width = int(sizes.back().videoEncodedPixelsSize.width);
    height = int(sizes.back().videoEncodedPixelsSize.height);
  }
  // The fastest mode of the asked size found so far, kept separately for raw and JPEG.
  struct Candidate {
    bool found = false;
    std::pair<int, int> rate{0, 1};
    double perSecond() const { return double(rate.first) / rate.second; }
  } raw, jpeg;
  bool anyRaw = false, anyJpeg = false;
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    const GstStructure* s = gst_caps_get_structure(caps, i);
    const bool isRaw = gst_structure_has_name(s, "video/x-raw");
    const bool isJpeg = gst_structure_has_name(s, "image/jpeg");
    // Noted before the size check, since the fallback below needs to know which kinds exist at any
    // size.
    anyRaw |= isRaw;
    anyJpeg |= isJpeg;
    if ((!isRaw && !isJpeg) || !offers(gst_structure_get_value(s, "width"), width) ||
        !offers(gst_structure_get_value(s, "height"), height))
      continue;
    Candidate& c = isRaw ? raw : jpeg;
    const auto rate = highestRate(gst_structure_get_value(s, "framerate"));
    // The first match is taken even when it names no rate; a later one replaces it only when
    // faster.
    if (!c.found || double(rate.first) / rate.second > c.perSecond()) c.rate = rate;
    c.found = true;
  }
  const double wanted = fps > 0 ? fps : 30.0;
  // Raw wins when it reaches the wanted rate or is no slower than JPEG. With 30 wanted, raw at 10
  // against JPEG at 30 gives JPEG; raw at 30 against JPEG at 60 gives raw, as min(30, 60) is 30;
  // raw and JPEG both at 5 give raw. The rate asked for matters only here: a chosen 60/1 mode
  // stays at 60/1.
  const bool useRaw =
      raw.found && (!jpeg.found || raw.perSecond() >= std::min(wanted, jpeg.perSecond()));
  if (!useRaw && !jpeg.found) {
    if (anyRaw) return {"video/x-raw", false, false};
    if (anyJpeg) return {"image/jpeg", true, false};
    return {};
  }
  const Candidate& chosen = useRaw ? raw : jpeg;
  gst::CapsPtr mode(gst_caps_new_simple(useRaw ? "video/x-raw" : "image/jpeg", "width", G_TYPE_INT,
                                        width, "height", G_TYPE_INT, height, nullptr));
  // A rate of 0/1 means none was found; it is left out so the source is not held to it.
  if (chosen.rate.first > 0)
    gst_caps_set_simple(mode.get(), "framerate", GST_TYPE_FRACTION, chosen.rate.first,
                        chosen.rate.second, nullptr);
  return {gst::take(gst_caps_to_string(mode.get())), !useRaw, true};
}

namespace {
gst::CapsPtr capsFromText(std::string_view text) {
  // GStreamer has to be initialised before it can parse caps.
  ensureGStreamer();
  // Copied to a string because the parser needs a terminating zero, which a string_view does not
  // promise.
  return gst::CapsPtr(gst_caps_from_string(std::string(text).c_str()));
}
}  // namespace

std::optional<std::vector<CaptureFormatDescription>> videoFormatDescriptions(
    std::string_view caps) {
  const gst::CapsPtr parsed = capsFromText(caps);
  // Kept apart from an empty list, which means valid caps that name no usable size.
  if (!parsed) return std::nullopt;
  return videoFormatDescriptions(parsed.get());
}

std::optional<VideoCaptureMode> chooseVideoCaptureMode(std::string_view caps, int width, int height,
                                                       double fps) {
  const gst::CapsPtr parsed = capsFromText(caps);
  if (!parsed) return std::nullopt;
  return chooseVideoCaptureMode(parsed.get(), width, height, fps);
}

NativeAudioFormat nativeAudioFormat(const GstCaps* caps) {
  NativeAudioFormat f;
  // Empty and ANY caps have no first structure to read.
  if (!caps || gst_caps_is_empty(caps) || gst_caps_is_any(caps)) return f;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  // Succeeds only for a single fixed integer; a range or list leaves the field at its default of
  // 0. Only the first structure is consulted.
  gst_structure_get_int(s, "rate", &f.rate);
  gst_structure_get_int(s, "channels", &f.channels);
  return f;
}

}  // namespace orbelle
