/*
 * Turns a captured buffer's presentation time into a count of encoder time units, and answers
 * questions about its audio format. The format readers all go through
 * audioStreamBasicDescription(), so a buffer without a description is dealt with in one place and
 * the callers need no check of their own. logInfo() prints the same answers together with the
 * buffer's raw times. Nothing here keeps state or changes the buffer.
 */
#include "engine/SampleBufferUtils.h"

#include <cmath>

#include "platform/Log.h"

namespace orbelle {

int64_t FFmpegPTSWithStartingPresentationTime(const SampleBuffer& buffer, QTTime start,
                                              int32_t timeBaseDen) {
  const QTTime& p = buffer.presentationTime;
  const int64_t scale = p.timeScale;
  // Guards the divisions below; a buffer without a time scale lands on 0, the slot of the first
  // picture.
  if (scale == 0) return 0;
  // The start's own scale is not consulted, so both times must be in the same scale for the
  // difference to mean anything.
  const int64_t delta = p.timeValue - start.timeValue;
  // Whole seconds are multiplied as integers and just the remainder goes through floating point,
  // which keeps long sessions exact. With a nanosecond clock, a time base of 30 and a delta of
  // 2033333333, q is 2 and r is 33333333: 60 plus 0.99999999 rounds to 61, where cutting would
  // give 60.
  const int64_t q = delta / scale;
  // Division truncates toward zero, so the remainder takes the sign of the delta and a time before
  // the start comes out negative: -1500 at scale 1000 gives -30 and -15, that is -45.
  const int64_t r = delta % scale;
  const double result = static_cast<double>(r) * (static_cast<double>(timeBaseDen) / scale) +
                        static_cast<double>(static_cast<int64_t>(timeBaseDen) * q);
  // Nearest, not cut toward zero: a nanosecond capture clock cannot express a
  // frame period exactly (1/30 s is 33333333 ns), and cutting would put a
  // picture captured one period after another into the same slot.
  return std::llround(result);
}

// Returned by value, so a caller can read a field straight from the result even when the buffer
// has no description.
AudioStreamBasicDescription audioStreamBasicDescription(const SampleBuffer& buffer) {
  return buffer.hasAudioDescription ? buffer.audioDescription : AudioStreamBasicDescription{};
}

float sampleRate(const SampleBuffer& b) {
  return static_cast<float>(audioStreamBasicDescription(b).mSampleRate);
}
int32_t bytesPerPacket(const SampleBuffer& b) {
  return static_cast<int32_t>(audioStreamBasicDescription(b).mBytesPerPacket);
}
int32_t formatFlags(const SampleBuffer& b) {
  return static_cast<int32_t>(audioStreamBasicDescription(b).mFormatFlags);
}
int32_t channelsPerFrame(const SampleBuffer& b) {
  return static_cast<int32_t>(audioStreamBasicDescription(b).mChannelsPerFrame);
}
int32_t framesPerPacket(const SampleBuffer& b) {
  return static_cast<int32_t>(audioStreamBasicDescription(b).mFramesPerPacket);
}
int32_t bytesPerFrame(const SampleBuffer& b) {
  return static_cast<int32_t>(audioStreamBasicDescription(b).mBytesPerFrame);
}
int32_t bitsPerChannel(const SampleBuffer& b) {
  return static_cast<int32_t>(audioStreamBasicDescription(b).mBitsPerChannel);
}

namespace {
// Answers true if the bit is set in the format flags; the positive questions below differ just in
// the bit they pass.
bool flag(const SampleBuffer& b, uint32_t bit) {
  return (audioStreamBasicDescription(b).mFormatFlags & bit) != 0;
}
const char* yesNo(bool v) { return v ? "YES" : "NO"; }
}  // namespace

bool isFloat(const SampleBuffer& b) { return flag(b, kAudioFormatFlagIsFloat); }
bool isBigEndian(const SampleBuffer& b) { return flag(b, kAudioFormatFlagIsBigEndian); }
bool isSignedInteger(const SampleBuffer& b) { return flag(b, kAudioFormatFlagIsSignedInteger); }
bool isPacked(const SampleBuffer& b) { return flag(b, kAudioFormatFlagIsPacked); }
bool isAlignedHigh(const SampleBuffer& b) { return flag(b, kAudioFormatFlagIsAlignedHigh); }
bool isNonInterleaved(const SampleBuffer& b) { return flag(b, kAudioFormatFlagIsNonInterleaved); }
bool isNonMixable(const SampleBuffer& b) { return flag(b, kAudioFormatFlagIsNonMixable); }
// Inferred from two absent flags, since the format has no flag for unsigned. With no flags set at
// all, this answers true, as do isLittleEndian() and isInterleaved().
bool isUnsignedInteger(const SampleBuffer& b) { return !isFloat(b) && !isSignedInteger(b); }
bool isLittleEndian(const SampleBuffer& b) { return !isBigEndian(b); }
bool isInterleaved(const SampleBuffer& b) { return !isNonInterleaved(b); }

void logInfo(const SampleBuffer& b) {
  // The summary is passed as an argument, not as the format, so a percent sign in it is printed as
  // it stands.
  logf("Sample buffer: %s", b.formatSummary.c_str());
  logf("Sample buffer: Sample rate:  %f", static_cast<double>(sampleRate(b)));
  logf("Sample buffer: Bytes per packet:  %d", bytesPerPacket(b));
  logf("Sample buffer: Frames per packet:  %d", framesPerPacket(b));
  logf("Sample buffer: Bytes per frame:  %d", bytesPerFrame(b));
  logf("Sample buffer: Channels per frame: %d", channelsPerFrame(b));
  logf("Sample buffer: Bits per channel: %d", bitsPerChannel(b));
  // The casts here and below make the argument match its conversion, as the width of long differs
  // between platforms.
  logf("Sample buffer: Number of samples: %ld", static_cast<long>(b.numberOfSamples));
  logf("Sample buffer: Is float? %s", yesNo(isFloat(b)));
  logf("Sample buffer: Is big endian? %s", yesNo(isBigEndian(b)));
  logf("Sample buffer: Is little endian? %s", yesNo(isLittleEndian(b)));
  logf("Sample buffer: Is non-mixable? %s", yesNo(isNonMixable(b)));
  logf("Sample buffer: Is aligned high? %s", yesNo(isAlignedHigh(b)));
  logf("Sample buffer: Is packed? %s", yesNo(isPacked(b)));
  logf("Sample buffer: Is non-interleaved? %s", yesNo(isNonInterleaved(b)));
  logf("Sample buffer: Is interleaved? %s", yesNo(isInterleaved(b)));
  logf("Sample buffer: Is signed integer? %s", yesNo(isSignedInteger(b)));
  logf("Sample buffer: Is unsigned integer? %s", yesNo(isUnsignedInteger(b)));
  // Times are logged as raw value and scale, not as seconds: a value of 90000 at scale 30000 means
  // 3 s.
  logf("Sample buffer: Decode time: %lld", static_cast<long long>(b.decodeTime.timeValue));
  logf("Sample buffer: Decode time scale: %ld", static_cast<long>(b.decodeTime.timeScale));
  logf("Sample buffer: Presentation time: %lld",
       static_cast<long long>(b.presentationTime.timeValue));
  logf("Sample buffer: Presentation time scale: %ld",
       static_cast<long>(b.presentationTime.timeScale));
  logf("Sample buffer: Duration time: %lld", static_cast<long long>(b.duration.timeValue));
  logf("Sample buffer: Duration time scale: %ld", static_cast<long>(b.duration.timeScale));
}

}  // namespace orbelle
