// The capture screen's broadcast: the start and stop buttons and the capture
// outputs' delegate operations.

#include "capture/CaptureViewController.h"
#include "ui_CaptureViewController.h"

namespace orbelle {

void CaptureViewController::startBroadcast_btnClick() { startStream(); }

void CaptureViewController::stopBroadcast_btnClick() { stopStream(); }

// Broadcasting is not built yet: the controls stay in their idle state.
void CaptureViewController::startStream() {}

// Nothing is broadcast yet, so there is nothing to end. The device-removal
// handler calls this before it tears the preview down.
void CaptureViewController::stopStream() {}

// Streaming thread of the video output.
void CaptureViewController::captureOutput(CaptureDecompressedVideoOutput&, PixelBuffer&,
                                          const SampleBuffer&, CaptureConnection&) {
  previewDelivered(previewGeneration.load());
  // A running broadcast takes the picture here.
}

// Streaming thread of the sound output.
void CaptureViewController::captureOutput(CaptureDecompressedAudioOutput&, const SampleBuffer&,
                                          CaptureConnection&) {
  if (!previewHasVideo) previewDelivered(previewGeneration.load());
  // The level meter's update is posted here, and a running broadcast takes
  // the buffer.
}

}  // namespace orbelle
