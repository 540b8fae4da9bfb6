#pragma once
// The captured picture and sound as the engine receives them. The capture
// layer fills these from GStreamer; tools and tests fill them from memory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orbelle {

// A capture clock time: value / scale seconds.
struct QTTime {
  int64_t timeValue = 0;
  int64_t timeScale = 0;
  int32_t flags = 0;
};

// Linear-PCM format flags (the CoreAudio values the engine's readers expect).
enum : uint32_t {
  kAudioFormatFlagIsFloat = 1u << 0,
  kAudioFormatFlagIsBigEndian = 1u << 1,
  kAudioFormatFlagIsSignedInteger = 1u << 2,
  kAudioFormatFlagIsPacked = 1u << 3,
  kAudioFormatFlagIsAlignedHigh = 1u << 4,
  kAudioFormatFlagIsNonInterleaved = 1u << 5,
  kAudioFormatFlagIsNonMixable = 1u << 6,
};
constexpr uint32_t kAudioFormatLinearPCM = 0x6c70636d;  // 'lpcm'

struct AudioStreamBasicDescription {
  double mSampleRate = 0;
  uint32_t mFormatID = 0;
  uint32_t mFormatFlags = 0;
  uint32_t mBytesPerPacket = 0;
  uint32_t mFramesPerPacket = 0;
  uint32_t mBytesPerFrame = 0;
  uint32_t mChannelsPerFrame = 0;
  uint32_t mBitsPerChannel = 0;
  uint32_t mReserved = 0;
};

// A description of planar 32-bit audio as the capture layer delivers it.
AudioStreamBasicDescription planar32BitDescription(double sampleRate, uint32_t channels,
                                                   uint32_t formatFlags);

// One captured picture: packed UYVY 4:2:2 (bytes Cb Y0 Cr Y1), rows
// bytesPerRow() apart, which may be more than 2 x width when the producer pads.
// Lock before reading the base address and unlock when done.
class PixelBuffer {
 public:
  virtual ~PixelBuffer() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual int bytesPerRow() const = 0;
  virtual void lockBaseAddress() {}
  virtual void unlockBaseAddress() {}
  // Valid between lockBaseAddress and unlockBaseAddress.
  virtual const uint8_t* baseAddress() const = 0;
};

// A picture in memory the buffer owns (tools, tests, benchmarks).
class MemoryPixelBuffer final : public PixelBuffer {
 public:
  // bytesPerRow 0 means unpadded rows (2 x width).
  MemoryPixelBuffer(int width, int height, int bytesPerRow = 0);
  int width() const override { return width_; }
  int height() const override { return height_; }
  int bytesPerRow() const override { return bytesPerRow_; }
  const uint8_t* baseAddress() const override { return bytes_.data(); }
  uint8_t* mutableBaseAddress() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  int width_;
  int height_;
  int bytesPerRow_;
  std::vector<uint8_t> bytes_;
};

// One captured buffer: its times, and for sound its format and one plane of
// numberOfSamples 32-bit samples per channel. A video frame's sample buffer
// carries only the times.
struct SampleBuffer {
  QTTime presentationTime;
  QTTime decodeTime;
  QTTime duration;
  int64_t numberOfSamples = 0;

  bool hasAudioDescription = false;
  AudioStreamBasicDescription audioDescription;
  std::string formatSummary;  // a one-line human description of the format

  // planes[c] points at channel c's samples. keepAlive owns whatever the
  // planes point into (a mapped GStreamer buffer, a vector, ...).
  std::vector<const void*> planes;
  std::shared_ptr<const void> keepAlive;

  // A buffer owning zero-filled planes of `samples` 32-bit values per channel.
  static SampleBuffer withOwnedPlanes(const AudioStreamBasicDescription& description,
                                      int64_t samples, QTTime presentation);
  // Writable access to an owned plane (only for buffers made by withOwnedPlanes).
  void* mutablePlane(size_t channel) const { return const_cast<void*>(planes[channel]); }
};

}  // namespace orbelle
