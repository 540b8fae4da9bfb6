#pragma once
// What a CaptureDevice wraps, for the rest of the capture layer. Internal.

#include "capture/gst/Private.h"

#include <gst/gst.h>

#include <mutex>
#include <string>
#include <vector>

#include "capture/CaptureDevice.h"
#include "capture/CaptureFormats.h"
#include "capture/gst/GstHandles.h"

namespace orbelle {

struct CaptureDevice::Impl {
  gst::DevicePtr device;
  std::string displayName;
  std::string uniqueID;
  CaptureMediaType type = CaptureMediaType::Video;

  // Guards source.
  mutable std::mutex mutex;
  gst::ElementPtr source;  // the opened source, held in the ready state

  // A new reference to the opened source, null when closed. Any thread.
  gst::ElementPtr openedSource() const;
};

// The picture sizes in a device's caps, as videoFormatDescriptions() of
// their text.
std::vector<CaptureFormatDescription> videoFormatDescriptions(const GstCaps* caps);

// The mode a camera with these caps is asked for, as chooseVideoCaptureMode()
// of their text.
VideoCaptureMode chooseVideoCaptureMode(const GstCaps* caps, int width, int height, double fps);

// The rate and channel count a microphone works at, 0 where its caps do not
// fix one.
struct NativeAudioFormat {
  int rate = 0;
  int channels = 0;
};
NativeAudioFormat nativeAudioFormat(const GstCaps* caps);

}  // namespace orbelle
