#pragma once
// What the capture layer runs on, for the About window and bug reports.

#include <string>

namespace orbelle {

// "GStreamer 1.22.0", as the library loaded says (gst_version_string).
// Any thread.
std::string captureFrameworkVersionText();

}  // namespace orbelle
