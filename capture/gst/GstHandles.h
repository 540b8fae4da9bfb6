#pragma once
// Owners for GStreamer and GLib handles, so every reference taken is given
// back on every path.

#include "capture/gst/Private.h"

#include <gst/gst.h>

#include <memory>
#include <string>

namespace orbelle::gst {

struct ObjectUnref {
  void operator()(gpointer object) const {
    if (object) gst_object_unref(object);
  }
};
struct CapsUnref {
  void operator()(GstCaps* caps) const {
    if (caps) gst_caps_unref(caps);
  }
};
struct SampleUnref {
  void operator()(GstSample* sample) const {
    if (sample) gst_sample_unref(sample);
  }
};
struct MessageUnref {
  void operator()(GstMessage* message) const {
    if (message) gst_message_unref(message);
  }
};
struct ErrorFree {
  void operator()(GError* error) const {
    if (error) g_error_free(error);
  }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
struct StructureFree {
  void operator()(GstStructure* s) const {
    if (s) gst_structure_free(s);
  }
};
struct DeviceListFree {
  void operator()(GList* list) const { g_list_free_full(list, gst_object_unref); }
};

template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;
using ElementPtr = ObjectPtr<GstElement>;
using BusPtr = ObjectPtr<GstBus>;
using PadPtr = ObjectPtr<GstPad>;
using DevicePtr = ObjectPtr<GstDevice>;
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;
using SamplePtr = std::unique_ptr<GstSample, SampleUnref>;
using MessagePtr = std::unique_ptr<GstMessage, MessageUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using CharPtr = std::unique_ptr<gchar, GFree>;
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;
using DeviceList = std::unique_ptr<GList, DeviceListFree>;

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
