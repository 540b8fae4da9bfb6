#pragma once
// Moving pictures and a tone, so the encoders have real work to do.

#include <cstdint>

#include "engine/CaptureBuffers.h"

namespace orbelle {

// Draws picture number `index` into a UYVY buffer: a gradient that scrolls
// and a bright square that travels, so no two consecutive pictures are equal.
void drawTestPicture(MemoryPixelBuffer& buffer, int64_t index);

// A sine tone of `channels` planes of 32-bit samples in the given format
// (float, signed or unsigned integer), continuing from sample `firstSample`.
enum class SampleFormat { Float32, Signed32, Unsigned32 };
SampleBuffer makeToneBuffer(SampleFormat format, int sampleRate, int channels, int samples,
                            int64_t firstSample, QTTime presentationTime, double frequency = 440.0);

}  // namespace orbelle
