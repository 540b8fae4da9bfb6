#pragma once
// The picture's way through a session: captured pictures (packed UYVY 4:2:2)
// converted to planar 4:2:0 by libswscale, stamped from the capture clock,
// encoded as H.264 by libx264, and each packet handed on (the session's
// fan-out). It never reaches into the outputs: they ask it for a key frame
// (keyFrameRequester), and, when the bit rate follows the link, it reads the
// channel's link through the function it is given.
//
// Threads: everything but the readings and the key frame requests under the
// session's video lock; those from any thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "engine/BitrateController.h"
#include "engine/CaptureBuffers.h"
#include "engine/FFmpegUtil.h"
#include "engine/Output.h"
#include "engine/SessionTypes.h"

namespace orbelle {

class VideoEncoder {
 public:
  // Hands a packet on; answers the channel's error (see FanOut::deliver).
  using Write = std::function<int(AVPacket*)>;
  // The channel's live connection, whose queue the bit rate follows; null
  // when none.
  using Link = std::function<std::shared_ptr<Output>()>;

  VideoEncoder(Write write, Link link);

  // Opens the encoder for `settings` (createVideoStream's work but for the
  // stream, which the session adds to its outputs from parameters()).
  bool open(const SessionSettings& settings, StreamError* error);
  const AVCodecParameters* parameters() const { return parameters_.get(); }
  AVRational timeBase() const { return timeBase_; }
  // The index the outputs gave the stream; its packets carry it.
  void setStreamIndex(int index) { index_ = index; }

  // One captured picture: stamped, converted, encoded, its packets written.
  // False with the reason when it could not; `error->connection` when only
  // the channel's connection failed.
  bool encode(PixelBuffer* pixelBuffer, const SampleBuffer* sampleBuffer, StreamError* error);
  // What the encoder still holds (look-ahead, B-frames), written.
  void drain();
  // Gives back what it holds of the libraries; the readings stay.
  void close();

  // The next picture is to be a key frame. The function may outlive the
  // encoder (a recording that ends on its own holds it).
  std::function<void()> keyFrameRequester() const {
    return [wanted = keyFrameWanted_] { *wanted = true; };
  }

  // Readings, any thread.
  uint64_t picturesEncoded() const { return picturesEncoded_.load(std::memory_order_relaxed); }
  uint64_t picturesDropped() const { return picturesDropped_.load(std::memory_order_relaxed); }
  int32_t bitrate() const { return bitrate_.load(std::memory_order_relaxed); }
  // When the picture stamped `pts` entered its frame call (steady clock,
  // ns), for the delay to its writing; 0 when no longer known.
  int64_t enteredNs(int64_t pts) const {
    return enteredNs_[static_cast<size_t>(pts) % kPictureTimes].load(std::memory_order_relaxed);
  }

  // A frame owning an unpadded picture buffer; null when none can be made.
  static FramePtr videoFrameWithPixelFormat(int32_t pixelFormat, int32_t width, int32_t height);

 private:
  // The picture's steps: its time from the capture clock (`dropped` when it
  // does not advance), its conversion into the encoder's frame, its encoding
  // and the packets handed on.
  bool stampPicture(const SampleBuffer* sampleBuffer, bool* dropped, StreamError* error);
  bool convertPicture(PixelBuffer& pixelBuffer, StreamError* error);
  bool encodeAndWritePicture(StreamError* error);
  bool encodingFailed(int code, StreamError* error);
  // Moves the bit rate toward what the channel's link carries.
  void adaptVideoBitrate();

  const Write write_;
  const Link link_;
  SessionSettings settings_;
  int index_ = -1;
  PacketPtr packet_;  // what the encoder gives, one at a time
  CodecContextPtr videoCodecCtx;
  CodecParametersPtr parameters_;
  AVRational timeBase_{0, 1};
  FramePtr inputVideoFrame;
  FramePtr outputVideoFrame;
  SwsContextPtr imgConvertCtx;  // replaced by sws_getCachedContext when the picture changes
  bool hasFirstSampleBufferVideoFrame = false;
  QTTime firstSampleBufferVideoFramePresentationTime;
  int64_t capturedVideoFramePts = -1;
  int64_t lastEncodedVideoPts = -1;
  // The bit rate, when it follows the link.
  std::optional<BitrateController> controller_;

  const std::shared_ptr<std::atomic<bool>> keyFrameWanted_ =
      std::make_shared<std::atomic<bool>>(false);
  std::atomic<uint64_t> picturesEncoded_{0}, picturesDropped_{0};
  std::atomic<int32_t> bitrate_{0};
  // When each recent picture entered its frame call, by encoder timestamp.
  static constexpr int kPictureTimes = 256;
  std::array<std::atomic<int64_t>, kPictureTimes> enteredNs_{};
};

}  // namespace orbelle
