// The capture screen's audio level meter and input volume slider.

#include "capture/CaptureViewController.h"
#include "ui_CaptureViewController.h"

namespace orbelle {

// The meter's segments live in left_volume_box; not built yet, so the box
// stays empty and the updates below have nothing to show.
void CaptureViewController::createAudioLevels() {}

void CaptureViewController::updateAudioLevels() {}

void CaptureViewController::setSignal(int64_t) {}

void CaptureViewController::onVolumeChange() {}

}  // namespace orbelle
