/*
 * Checks how a sample buffer's presentation time becomes an FFmpeg timestamp, and how the readers
 * of its audio description and its log dump report what the buffer holds. Each test builds its
 * buffers by hand, either field by field or from a planar description with owned planes, and
 * passes them straight to the functions, so the tests share no state. The timestamp and flag tests
 * run over tables, where a new case is one more row.
 */
#include <gtest/gtest.h>

#include "engine/SampleBufferUtils.h"
#include "support/LogCapture.h"

namespace orbelle {
namespace {

SampleBuffer at(int64_t value, int64_t scale) {
  SampleBuffer b;
  b.presentationTime = QTTime{value, scale, 0};
  return b;
}

TEST(FFmpegPTS, CountsTimeBaseUnitsSinceStart) {
  struct Case {
    const char* name;
    int64_t start, value, scale;
    int32_t den;
    // Elapsed ticks times den over scale, rounded to the nearest unit: 900 ticks at 600 a second
    // and 30 fps give 45. One period of 33,333,333 ns gives 0.99999999, which truncation would put
    // in slot 0 with the picture before it.
    int64_t expected;
  } cases[] = {
      {"same time", 1000, 1000, 600, 30, 0},
      {"one tick before start", 1000, 999, 600, 30, 0},
      {"1.5 s at 30 fps", 600, 600 + 900, 600, 30, 45},
      {"2.5 s at 44100", 0, 1500, 600, 44100, 110250},
      {"3.2 s at 25 fps", 7, 7 + 1920, 600, 25, 80},
      {"nanosecond clock, 30 fps", 0, 1'500'000'000, 1'000'000'000, 30, 45},
      {"a day of nanoseconds stays exact", 0, 86'400'000'000'000 + 33'333'334, 1'000'000'000, 30,
       86'400 * 30 + 1},
      {"indefinite time", 0, 5, 0, 30, 0},
      // GStreamer stamps the n-th picture at n x 33333333 ns: each must get its own slot.
      {"one frame period in nanoseconds", 0, 33'333'333, 1'000'000'000, 30, 1},
      {"two frame periods in nanoseconds", 0, 66'666'666, 1'000'000'000, 30, 2},
      {"half a period rounds to the nearer slot", 0, 10, 600, 30, 1},
      {"less than half a period", 0, 9, 600, 30, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FFmpegPTSWithStartingPresentationTime(at(c.value, c.scale),
                                                    QTTime{c.start, c.scale, 0}, c.den),
              c.expected)
        << c.name;
  }
}

TEST(FormatFlags, ReadsEachFlagAndItsComplement) {
  struct Case {
    uint32_t flags;
    // Unsigned is not just the lack of the signed bit: 9 is 1 + 8, float and packed, and reads as
    // neither signed nor unsigned. 44 is 4 + 8 + 32: signed, packed and non-interleaved.
    bool isFloat, isSigned, isUnsigned, isPacked, isNonInterleaved, isInterleaved, isBig, isLittle;
  } cases[] = {
      {9, true, false, false, true, false, true, false, true},
      {44, false, true, false, true, true, false, false, true},
      {0, false, false, true, false, false, true, false, true},
      {2 | 16 | 64, false, false, true, false, false, true, true, false},
  };
  for (const auto& c : cases) {
    SampleBuffer b;
    b.hasAudioDescription = true;
    b.audioDescription.mFormatFlags = c.flags;
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(isFloat(b), c.isFloat);
    EXPECT_EQ(isSignedInteger(b), c.isSigned);
    EXPECT_EQ(isUnsignedInteger(b), c.isUnsigned);
    EXPECT_EQ(isPacked(b), c.isPacked);
    EXPECT_EQ(isNonInterleaved(b), c.isNonInterleaved);
    EXPECT_EQ(isInterleaved(b), c.isInterleaved);
    EXPECT_EQ(isBigEndian(b), c.isBig);
    EXPECT_EQ(isLittleEndian(b), c.isLittle);
    EXPECT_EQ(isAlignedHigh(b), (c.flags & 16) != 0);
    EXPECT_EQ(isNonMixable(b), (c.flags & 64) != 0);
  }
}

TEST(FormatReaders, MissingDescriptionReadsAsZeros) {
  SampleBuffer b;
  EXPECT_EQ(sampleRate(b), 0.0f);
  EXPECT_EQ(channelsPerFrame(b), 0);
  // With no flag set, the readers that report the absence of a bit answer true.
  EXPECT_TRUE(isUnsignedInteger(b));
  EXPECT_TRUE(isLittleEndian(b));
  EXPECT_TRUE(isInterleaved(b));
}

TEST(FormatReaders, ReadFieldsOfThePlanarDescription) {
  auto b = SampleBuffer::withOwnedPlanes(
      planar32BitDescription(
          44100, 2,
          kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved),
      512, QTTime{0, 1'000'000'000, 0});
  EXPECT_EQ(sampleRate(b), 44100.0f);
  EXPECT_EQ(static_cast<int>(sampleRate(b)), 44100);
  EXPECT_EQ(channelsPerFrame(b), 2);
  EXPECT_EQ(bitsPerChannel(b), 32);
  // Four bytes, not eight: the planes are not interleaved, so a frame in one plane holds a single
  // 32-bit channel.
  EXPECT_EQ(bytesPerFrame(b), 4);
  EXPECT_EQ(framesPerPacket(b), 1);
  EXPECT_EQ(bytesPerPacket(b), 4);
  // 1 + 8 + 32: float, packed and non-interleaved.
  EXPECT_EQ(formatFlags(b), 41);
  ASSERT_EQ(b.planes.size(), 2u);
}

TEST(LogInfo, WritesTheDumpInOrder) {
  test::LogCapture log;
  auto b = SampleBuffer::withOwnedPlanes(planar32BitDescription(48000, 2, 9), 1024,
                                         QTTime{123, 1'000'000'000, 0});
  b.formatSummary = "2 ch, 48000 Hz, F32";
  logInfo(b);
  const auto lines = log.lines();
  // Stops the test on a short dump, since the lines below are read by index.
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[0], "Sample buffer: 2 ch, 48000 Hz, F32");
  EXPECT_EQ(lines[1], "Sample buffer: Sample rate:  48000.000000");
  EXPECT_EQ(lines[5], "Sample buffer: Channels per frame: 2");
  EXPECT_EQ(lines[7], "Sample buffer: Number of samples: 1024");
  EXPECT_EQ(lines[8], "Sample buffer: Is float? YES");
  EXPECT_EQ(lines[17], "Sample buffer: Is unsigned integer? NO");
  EXPECT_EQ(lines[20], "Sample buffer: Presentation time: 123");
  EXPECT_EQ(lines[21], "Sample buffer: Presentation time scale: 1000000000");
}

}  // namespace
}  // namespace orbelle
