/*
 * Computes test pictures and tones purely from a position, the picture index or first sample
 * number. Nothing is kept between calls, so the caller makes a sequence continuous by advancing
 * that position. Pictures go into the caller's buffer; tones are returned in a new one.
 */
#include "tools/synthetic/SyntheticSources.h"

#include <cmath>
#include <cstring>

namespace orbelle {

void drawTestPicture(MemoryPixelBuffer& buffer, int64_t index) {
  const int w = buffer.width(), h = buffer.height(), pitch = buffer.bytesPerRow();
  uint8_t* base = buffer.mutableBaseAddress();
  const int shift = static_cast<int>(index * 3);
  const int side = std::max(8, h / 6);
  // The square moves 7 pixels right and 5 down per picture, wrapping separately on each axis. A
  // picture no larger than the square gives modulus 1, which pins it at 0.
  const int sx = static_cast<int>((index * 7) % std::max(1, w - side));
  const int sy = static_cast<int>((index * 5) % std::max(1, h - side));
  for (int y = 0; y < h; ++y) {
    uint8_t* row = base + static_cast<size_t>(y) * pitch;
    const bool inRows = y >= sy && y < sy + side;
    for (int x = 0; x < w; x += 2) {
      // Stays within 16 to 235: with w = 640, x = 320, shift = 0 and y = 200, 109 + 200 = 309
      // wraps to 89, giving 105.
      uint8_t luma = static_cast<uint8_t>(16 + ((x + shift) * 219 / std::max(1, w) + y) % 220);
      uint8_t u = static_cast<uint8_t>(64 + (y * 128 / std::max(1, h)));
      uint8_t v = static_cast<uint8_t>(64 + ((x + shift) * 128 / std::max(1, w)) % 128);
      if (inRows && x >= sx && x < sx + side) {
        luma = 235;
        u = 128;
        v = 200;
      }
      uint8_t* p = row + x * 2;
      p[0] = u;
      p[1] = luma;
      p[2] = v;
      p[3] = static_cast<uint8_t>(std::min(235, luma + 4));
    }
  }
}

SampleBuffer makeToneBuffer(SampleFormat format, int sampleRate, int channels, int samples,
                            int64_t firstSample, QTTime presentationTime, double frequency) {
  // Unsigned samples set neither the float nor the signed flag; that absence is what marks them.
  uint32_t flags = kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
  if (format == SampleFormat::Float32) flags |= kAudioFormatFlagIsFloat;
  if (format == SampleFormat::Signed32) flags |= kAudioFormatFlagIsSignedInteger;
  SampleBuffer b = SampleBuffer::withOwnedPlanes(
      planar32BitDescription(sampleRate, channels, flags), samples, presentationTime);
  b.formatSummary = std::to_string(channels) + " ch, " + std::to_string(sampleRate) + " Hz, " +
                    (format == SampleFormat::Float32    ? "F32"
                     : format == SampleFormat::Signed32 ? "S32"
                                                        : "U32") +
                    ", non-interleaved";
  constexpr double kTwoPi = 6.283185307179586;
  for (int c = 0; c < channels; ++c) {
    auto* plane = static_cast<uint8_t*>(b.mutablePlane(c));
    for (int i = 0; i < samples; ++i) {
      // Phase follows the absolute sample number, so adjoining buffers meet without a jump. Plane
      // c sounds at (c + 1) times the frequency: 440, then 880.
      const double s =
          0.5 * std::sin(kTwoPi * frequency * (c + 1) * (firstSample + i) / sampleRate);
      uint32_t bits;
      if (format == SampleFormat::Float32) {
        const float f = static_cast<float>(s);
        std::memcpy(&bits, &f, 4);
      } else if (format == SampleFormat::Signed32) {
        bits = static_cast<uint32_t>(static_cast<int32_t>(s * 2147483647.0));
      } else {
        // Silence sits at mid-scale, 2147483647; the half amplitude keeps results between about
        // 1.07 and 3.22 billion, inside 32 bits.
        bits = static_cast<uint32_t>((s + 1.0) * 2147483647.0);
      }
      std::memcpy(plane + i * 4, &bits, 4);
    }
  }
  return b;
}

}  // namespace orbelle
