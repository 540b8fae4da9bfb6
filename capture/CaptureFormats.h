#pragma once
// What a camera's offered formats come to: the sizes the screens list and the
// mode the camera is asked to capture in. The capture layer reads them from
// the device; these forms take the offer as GStreamer caps text
// ("video/x-raw, width=640, height=480; image/jpeg, ...") for tools and
// tests that have no device at hand.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/CaptureDevice.h"

namespace orbelle {

// The mode a camera is asked to capture in: the caps its source is held to
// (empty: whatever it offers) and whether its pictures come as JPEG and need
// decoding. `exact` when the mode gives the asked size itself.
struct VideoCaptureMode {
  std::string caps;
  bool decode = false;
  bool exact = false;
};

// The picture sizes in an offer, smallest first, each size once. Fixed sizes
// and lists of sizes count; ranges count only when nothing else names a size
// (then their largest end). Nothing when the text is not caps. Any thread.
std::optional<std::vector<CaptureFormatDescription>> videoFormatDescriptions(std::string_view caps);

// Of the offered modes, the one giving width x height (0 x 0: the largest
// size) at the highest rate, up to `fps` (0: 30): raw pictures where they
// reach that rate, else JPEG ones (most webcams give their large sizes at
// full rate only so). A size not offered gives raw pictures at any size (JPEG
// ones when there is no raw), scaled afterwards. Nothing when the text is not
// caps. Any thread.
std::optional<VideoCaptureMode> chooseVideoCaptureMode(std::string_view caps, int width, int height,
                                                       double fps);

}  // namespace orbelle
