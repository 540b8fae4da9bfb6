/*
 * Builds captured media in plain memory: the format record for planar 32-bit sound, a picture
 * buffer that owns its bytes, and a sound buffer whose channel planes share one allocation.
 */
#include "engine/CaptureBuffers.h"

namespace orbelle {

AudioStreamBasicDescription planar32BitDescription(double sampleRate, uint32_t channels,
                                                   uint32_t formatFlags) {
  AudioStreamBasicDescription d;
  d.mSampleRate = sampleRate;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = formatFlags;
  // Planar sound counts one channel's sample as a frame, so the sizes stay 4 bytes whatever the
  // channel count.
  d.mBytesPerPacket = 4;
  d.mFramesPerPacket = 1;
  d.mBytesPerFrame = 4;
  d.mChannelsPerFrame = channels;
  d.mBitsPerChannel = 32;
  return d;
}

// bytes_ is sized from bytesPerRow_, which must stay declared before it. 640 x 480 unpadded gives
// 1280 x 480 bytes.
MemoryPixelBuffer::MemoryPixelBuffer(int width, int height, int bytesPerRow)
    : width_(width),
      height_(height),
      bytesPerRow_(bytesPerRow > 0 ? bytesPerRow : 2 * width),
      bytes_(static_cast<size_t>(bytesPerRow_) * height) {}

SampleBuffer SampleBuffer::withOwnedPlanes(const AudioStreamBasicDescription& description,
                                           int64_t samples, QTTime presentation) {
  SampleBuffer b;
  b.presentationTime = presentation;
  b.decodeTime = presentation;
  b.duration = QTTime{samples, static_cast<int64_t>(description.mSampleRate), 0};
  b.numberOfSamples = samples;
  b.hasAudioDescription = true;
  b.audioDescription = description;
  const size_t channels = description.mChannelsPerFrame;
  // Two channels of 1024 samples make 2048 zeroed values, with plane 1 starting at 1024.
  auto storage = std::make_shared<std::vector<uint32_t>>(channels * samples);
  for (size_t c = 0; c < channels; ++c) b.planes.push_back(storage->data() + c * samples);
  b.keepAlive = std::shared_ptr<const void>(storage, storage.get());
  return b;
}

}  // namespace orbelle
