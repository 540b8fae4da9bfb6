#pragma once
// Owners for GStreamer and GLib handles, so every reference taken is given
// back on every path.

#include "capture/gst/Private.h"
#include "platform/Owned.h"

#include <gst/gst.h>

#include <memory>
#include <string>

namespace orbelle::gst {

// What gst_caps_unref, gst_sample_unref and gst_message_unref do. Those are
// static inline in GStreamer's headers: an owner naming them would be a type
// of each source file's own, not one the library's classes can share.
template <typename T>
void miniObjectUnref(T* object) {
  gst_mini_object_unref(GST_MINI_OBJECT_CAST(object));
}

// A list of devices with a reference to each, as the monitor hands it out.
inline void freeDeviceList(GList* list) { g_list_free_full(list, gst_object_unref); }

template <typename T>
using ObjectPtr = Owned<T, gst_object_unref>;
using ElementPtr = ObjectPtr<GstElement>;
using BusPtr = ObjectPtr<GstBus>;
using PadPtr = ObjectPtr<GstPad>;
using DevicePtr = ObjectPtr<GstDevice>;
using CapsPtr = Owned<GstCaps, miniObjectUnref<GstCaps>>;
using SamplePtr = Owned<GstSample, miniObjectUnref<GstSample>>;
using MessagePtr = Owned<GstMessage, miniObjectUnref<GstMessage>>;
using ErrorPtr = Owned<GError, g_error_free>;
using CharPtr = Owned<gchar, g_free>;
using StructurePtr = Owned<GstStructure, gst_structure_free>;
using DeviceList = Owned<GList, freeDeviceList>;

// Takes a new reference (for objects we were lent).
template <typename T>
ObjectPtr<T> ref(T* object) {
  return ObjectPtr<T>(object ? static_cast<T*>(gst_object_ref(object)) : nullptr);
}

// Owns a new or floating object: sinks a floating reference, adopts a full one.
template <typename T>
ObjectPtr<T> adopt(T* object) {
  return ObjectPtr<T>(object ? static_cast<T*>(gst_object_ref_sink(object)) : nullptr);
}

// Text of an owned C string, empty for null.
inline std::string text(const gchar* s) { return s ? std::string(s) : std::string(); }
inline std::string take(gchar* s) {
  CharPtr owner(s);
  return text(s);
}

// The reason an error message carries, with its debug detail when there is one.
std::string describeError(GstMessage* errorMessage);

}  // namespace orbelle::gst
