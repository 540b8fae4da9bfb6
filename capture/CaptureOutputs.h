#pragma once
// The decompressed outputs of a capture session. Each output's frames or
// buffers come one by one on a streaming thread of its own (never the UI
// thread): video on one, sound on another, the preview on a third. Each goes
// first to the output's sink (the broadcast, which encodes and sends it) and
// then to its delegate (what a screen shows of it), so a frame reaches the
// broadcast without passing through any screen. A sink or delegate that takes
// long (a frame call waiting on the network) holds up only its own output:
// its bounded queue keeps the newest buffers, drops the oldest and counts
// them, while the preview and the other kind keep flowing.
//
// Neither may stop, start or rebuild the session it is called from (that
// waits for the very thread it runs on).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "capture/CaptureConnection.h"
#include "engine/CaptureBuffers.h"

namespace orbelle {

// Packed 4:2:2 Y'CbCr, bytes Cb Y0 Cr Y1 ('2vuy'); the only format offered.
inline constexpr uint32_t kCVPixelFormatType_422YpCbCr8 = 846624121;

struct PixelBufferAttributes {
  int64_t width = 0;  // 0 with height 0: the camera's own size
  int64_t height = 0;
  uint32_t pixelFormatType = kCVPixelFormatType_422YpCbCr8;
};

class CaptureOutput {
 public:
  struct Impl;
  virtual ~CaptureOutput();
  CaptureOutput(const CaptureOutput&) = delete;
  CaptureOutput& operator=(const CaptureOutput&) = delete;

  virtual CaptureMediaType mediaType() const = 0;
  // Buffers its queue dropped because the delegate fell behind. Any thread.
  uint64_t droppedBufferCount() const;

  Impl& impl() const { return *impl_; }

 protected:
  explicit CaptureOutput(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

class CaptureDecompressedVideoOutput final : public CaptureOutput {
 public:
  // Called once per picture on the video streaming thread. The pixel buffer
  // and sample buffer are valid until the call returns.
  using Delegate =
      std::function<void(CaptureDecompressedVideoOutput& output, PixelBuffer& videoFrame,
                         const SampleBuffer& sampleBuffer, CaptureConnection& connection)>;

  CaptureDecompressedVideoOutput();
  CaptureMediaType mediaType() const override { return CaptureMediaType::Video; }

  // UI thread. Takes effect from the next picture; a running call finishes
  // with the delegate it began with.
  void setDelegate(Delegate delegate);

  // Called once per picture on the video streaming thread, before the
  // delegate, with the same picture and times (valid until the call returns).
  using Sink = std::function<void(PixelBuffer& videoFrame, const SampleBuffer& sampleBuffer)>;
  // Attaches a sink, replaces it, or (with none) detaches it. Takes effect
  // from the next picture; on return the sink it replaced is not running and
  // will never be called again, so what it points at may go. No lock of the
  // output is held while a sink runs. Any thread but the sink's own (it would
  // wait for itself), typically the UI thread.
  void setSink(Sink sink);

  // Pictures come in this size. The session captures in the camera's own
  // mode of that size where it has one (restarting its pipeline when that
  // mode differs from the running one), else scales inside the pipeline,
  // renegotiating at the next picture without a restart. UI thread.
  void setPixelBufferAttributes(const PixelBufferAttributes& attributes);
  PixelBufferAttributes pixelBufferAttributes() const;

  // A floor on the spacing of delivered pictures, in seconds (0: every
  // picture). Pictures closer than this to the last one delivered are left
  // out, keeping the long-run rate at most 1 / interval. Any thread.
  void setMinimumVideoFrameInterval(double seconds);
  double minimumVideoFrameInterval() const;
};

class CaptureDecompressedAudioOutput final : public CaptureOutput {
 public:
  // Called once per buffer on the sound streaming thread: one plane of
  // 32-bit float samples per channel at the device's own rate and channel
  // count. The sample buffer may be kept (its keepAlive holds the samples).
  using Delegate =
      std::function<void(CaptureDecompressedAudioOutput& output, const SampleBuffer& sampleBuffer,
                         CaptureConnection& connection)>;

  CaptureDecompressedAudioOutput();
  CaptureMediaType mediaType() const override { return CaptureMediaType::Sound; }
  void setDelegate(Delegate delegate);

  // Called once per buffer on the sound streaming thread, before the
  // delegate, with the same buffer. As the video output's sink: on return
  // from setSink the replaced sink is not running and never runs again.
  using Sink = std::function<void(const SampleBuffer& sampleBuffer)>;
  void setSink(Sink sink);
};

}  // namespace orbelle
