#pragma once
// Timing and sample-format readers on a captured sample buffer. Stateless:
// each call reads the buffer afresh, on whichever thread calls it.

#include <cstdint>

#include "engine/CaptureBuffers.h"

namespace orbelle {

// Units of 1/timeBaseDen second from `start` to the buffer's presentation
// time, to the nearest unit. Whole seconds are kept exact however long the
// broadcast runs. A presentation time with scale 0 (indefinite) answers 0.
int64_t FFmpegPTSWithStartingPresentationTime(const SampleBuffer& buffer, QTTime start,
                                              int32_t timeBaseDen);

// The buffer's audio description; all zeros when it has none.
AudioStreamBasicDescription audioStreamBasicDescription(const SampleBuffer& buffer);
float sampleRate(const SampleBuffer& buffer);
int32_t bytesPerPacket(const SampleBuffer& buffer);
int32_t formatFlags(const SampleBuffer& buffer);
int32_t channelsPerFrame(const SampleBuffer& buffer);
int32_t framesPerPacket(const SampleBuffer& buffer);
int32_t bytesPerFrame(const SampleBuffer& buffer);
int32_t bitsPerChannel(const SampleBuffer& buffer);

bool isFloat(const SampleBuffer& buffer);
bool isBigEndian(const SampleBuffer& buffer);
bool isSignedInteger(const SampleBuffer& buffer);
bool isPacked(const SampleBuffer& buffer);
bool isAlignedHigh(const SampleBuffer& buffer);
bool isNonInterleaved(const SampleBuffer& buffer);
bool isNonMixable(const SampleBuffer& buffer);
bool isUnsignedInteger(const SampleBuffer& buffer);
bool isLittleEndian(const SampleBuffer& buffer);
bool isInterleaved(const SampleBuffer& buffer);

// Writes the buffer's format and times to the log, one field per line.
void logInfo(const SampleBuffer& buffer);

}  // namespace orbelle
