#pragma once
// Every header in capture/gst/ includes this one first. They are how the
// capture library is built on GStreamer, not what it offers: only the
// library's own sources (built with ORBELLE_CAPTURE_INTERNALS) may read them,
// and everyone else uses the headers in capture/.

#ifndef ORBELLE_CAPTURE_INTERNALS
#error "capture/gst/ is private to the capture library: include the headers in capture/ instead"
#endif
