#include <gtest/gtest.h>

#include <filesystem>

#include "engine/QAVStream.h"
#include "support/NginxRtmp.h"
#include "support/Recording.h"
#include "tests/engine/EngineTestUtil.h"

namespace orbelle::test {
namespace {

// What the session says it did is what the server recorded, whether the
// frame calls write their own packets or the connection has a thread of its
// own (the adaptive bit rate).
TEST(QAVStreamCounters, MatchTheRecording) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  const int pictures = 90;
  std::vector<QAVStream::Counters> counted;
  for (bool adaptive : {false, true}) {
    QAVStream s;
    configure(s, server.url(adaptive ? "adaptive" : "fixed"), true, true);
    s.setAdaptiveBitrate(adaptive);
    ASSERT_TRUE(s.startStream());
    EXPECT_EQ(s.counters().videoBitrate, 800);

    MemoryPixelBuffer picture(320, 240);
    int64_t sound = 0;
    for (int i = 0; i < pictures; ++i) {
      drawTestPicture(picture, i);
      const SampleBuffer t = videoTimes(i, 30);
      ASSERT_TRUE(s.streamVideoFrame(&picture, &t, nullptr));
      if (i == 40) {
        ASSERT_TRUE(s.streamVideoFrame(&picture, &t, nullptr)) << "a repeat is dropped, not fatal";
      }
      // The sound of this frame period, in buffers of 1600 samples at 48 kHz.
      for (; sound < (i + 1) * 1600; sound += 1600) {
        const SampleBuffer b = makeToneBuffer(SampleFormat::Float32, 48000, 2, 1600, sound,
                                              QTTime{sound * kNs / 48000, kNs, 1});
        ASSERT_TRUE(s.streamAudioFrame(b, nullptr));
      }
    }
    s.stopStream();
    counted.push_back(s.counters());
  }
  server.stop();

  for (bool adaptive : {false, true}) {
    SCOPED_TRACE(adaptive ? "adaptive bit rate" : "fixed bit rate");
    const QAVStream::Counters& c = counted[adaptive ? 1 : 0];
    const std::string path = server.recordingPath(adaptive ? "adaptive" : "fixed");
    const Recording rec = readRecording(path);
    ASSERT_TRUE(rec.opened) << rec.error;
    const RecordedStream* v = rec.find("video");
    const RecordedStream* a = rec.find("audio");
    ASSERT_TRUE(v && a);
    EXPECT_EQ(c.picturesEncoded, static_cast<uint64_t>(pictures));
    EXPECT_EQ(v->packets.size(), static_cast<size_t>(pictures));
    EXPECT_EQ(c.picturesDropped, 1u);
    EXPECT_EQ(c.picturesNotSent, 0u);
    EXPECT_EQ(c.soundFramesEncoded, a->packets.size());
    EXPECT_EQ(c.videoBitrate, 800) << "a link that keeps up keeps the chosen rate";
    // The server's file holds the same tags, give or take its own header and
    // metadata.
    const auto recorded = std::filesystem::file_size(path);
    EXPECT_NEAR(static_cast<double>(c.bytesWritten), static_cast<double>(recorded),
                0.02 * static_cast<double>(recorded) + 1024);
    EXPECT_GT(c.pictureDelayUs, 0);
  }
}

}  // namespace
}  // namespace orbelle::test
