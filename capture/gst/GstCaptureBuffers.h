#pragma once
// The engine's buffer types filled from GStreamer samples without copying:
// the picture or sound stays in the mapped GstBuffer for as long as the
// pixel or sample buffer lives. Internal.

#include "capture/gst/Private.h"

#include <gst/gst.h>
#include <gst/video/video.h>

#include <memory>
#include <optional>

#include "capture/gst/GstHandles.h"
#include "engine/CaptureBuffers.h"

namespace orbelle {

inline constexpr int64_t kNanosecondScale = 1'000'000'000;

// A mapped UYVY picture. Rows are bytesPerRow apart, as GStreamer laid them out.
class GstPixelBuffer final : public PixelBuffer {
 public:
  // Null when the sample is not a mappable raw picture.
  static std::unique_ptr<GstPixelBuffer> fromSample(GstSample* sample);
  ~GstPixelBuffer() override;

  int width() const override { return GST_VIDEO_FRAME_WIDTH(&frame_); }
  int height() const override { return GST_VIDEO_FRAME_HEIGHT(&frame_); }
  int bytesPerRow() const override { return GST_VIDEO_FRAME_PLANE_STRIDE(&frame_, 0); }
  const uint8_t* baseAddress() const override {
    return static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame_, 0));
  }

 private:
  GstPixelBuffer() = default;
  gst::SamplePtr sample_;
  GstVideoFrame frame_{};
};

// The times of a captured buffer on the pipeline's clock: running time in
// nanoseconds, scale 1000000000. Buffers without a time answer scale 0.
SampleBuffer timedSampleBuffer(GstSample* sample);

// A sound buffer of one plane of 32-bit float samples per channel, from a
// non-interleaved F32LE sample. Nothing when the sample is not that.
std::optional<SampleBuffer> planarAudioSampleBuffer(GstSample* sample);

}  // namespace orbelle
