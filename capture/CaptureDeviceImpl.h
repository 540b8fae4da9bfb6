#pragma once
// What a CaptureDevice wraps, for the rest of the capture layer. Internal.

#include <gst/gst.h>

#include <mutex>
#include <string>
#include <vector>

#include "capture/CaptureDevice.h"
#include "capture/GstHandles.h"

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

// The picture sizes in a device's caps, smallest first, each size once.
// Fixed sizes and lists of sizes count; ranges count only when nothing else
// names a size (then their largest end).
std::vector<CaptureFormatDescription> videoFormatDescriptions(const GstCaps* caps);

// The mode a camera is asked to capture in: the caps its source is held to
// (empty: whatever it offers) and whether its pictures come as JPEG and need
// decoding. `exact` when the mode gives the asked size itself.
struct VideoCaptureMode {
  std::string caps;
  bool decode = false;
  bool exact = false;
};
// Of the camera's modes, the one giving width x height (0 x 0: its largest
// size) at the highest rate, up to `fps` (0: 30): raw pictures where they
// reach that rate, else JPEG ones (most webcams give their large sizes at
// full rate only so). A size the camera does not offer gives its raw
// pictures at any size (JPEG ones when it has no raw), scaled afterwards.
VideoCaptureMode chooseVideoCaptureMode(const GstCaps* caps, int width, int height, double fps);

// The rate and channel count a microphone works at, 0 where its caps do not
// fix one.
struct NativeAudioFormat {
  int rate = 0;
  int channels = 0;
};
NativeAudioFormat nativeAudioFormat(const GstCaps* caps);

}  // namespace orbelle
