#include <gst/gst.h>

#include "capture/CaptureFramework.h"
#include "platform/Owned.h"

namespace orbelle {

// Asks the library, not its headers; GStreamer need not be initialised.
std::string captureFrameworkVersionText() {
  const Owned<gchar, g_free> text(gst_version_string());
  return text ? std::string(text.get()) : std::string("GStreamer");
}

}  // namespace orbelle
