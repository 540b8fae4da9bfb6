#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "engine/QAVStream.h"
#include "support/NginxRtmp.h"
#include "support/Recording.h"
#include "tests/engine/EngineTestUtil.h"

namespace orbelle::test {
namespace {

constexpr double kFrameMs = 1024 * 1000.0 / 44100;  // one AAC frame, 23.2 ms

struct Piece {
  int64_t pts;
  int samples;
};

// Every piece handed to the encoder but the last is a whole frame, and each
// starts where the one before ended.
void expectWholeFramesBackToBack(const std::vector<Piece>& pieces) {
  ASSERT_FALSE(pieces.empty());
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].samples, 1024) << "piece " << i;
    EXPECT_EQ(pieces[i + 1].pts, pieces[i].pts + pieces[i].samples) << "piece " << i + 1;
  }
  EXPECT_GT(pieces.back().samples, 0);
  EXPECT_LE(pieces.back().samples, 1024);
}

int64_t samplesOf(const std::vector<Piece>& pieces) {
  int64_t n = 0;
  for (const Piece& p : pieces) n += p.samples;
  return n;
}

// What a viewer and a recording get: AAC-LC, mono, 44100 Hz, frames one
// after another, as long as the sound fed.
void expectContinuousAac(const Recording& rec, double fedMs) {
  ASSERT_TRUE(rec.opened) << rec.error;
  const RecordedStream* audio = rec.find("audio");
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->codec, "aac");
  EXPECT_EQ(audio->profile, FF_PROFILE_AAC_LOW);
  EXPECT_EQ(audio->sampleRate, 44100);
  EXPECT_EQ(audio->channels, 1);
  const auto& packets = audio->packets;
  ASSERT_GT(packets.size(), 2u);
  // Times in whole milliseconds: each step is 23 or 24.
  for (size_t i = 1; i < packets.size(); ++i)
    EXPECT_NEAR(static_cast<double>(packets[i].pts - packets[i - 1].pts), kFrameMs, 1.0)
        << "packet " << i << " of " << packets.size();
  // The encoder starts one frame ahead of the first sample (its priming);
  // the last frame is short, padded to a whole one.
  const double spanMs = static_cast<double>(packets.back().pts - packets.front().pts) + kFrameMs;
  EXPECT_NEAR(spanMs - kFrameMs, fedMs, kFrameMs + 1);
}

// The publication on a real RTMP server and the Matroska recording both
// carry AAC-LC without a break, whatever size the capture's buffers have.
TEST(QAVStreamAac, PublicationAndRecordingCarryContinuousAacForAnyBufferSize) {
  struct Case {
    const char* name;
    int samples;  // per buffer, stereo at 48 kHz
  };
  const Case cases[] = {{"480 (10 ms)", 480}, {"1024 (PipeWire's quantum)", 1024}, {"4096", 4096}};
  const int64_t fedSamples = 5 * 48000;

  NginxRtmp server;
  ASSERT_TRUE(server.running());
  const std::string dir = makeTempDir("orbelle-aac-");
  std::vector<std::string> names;
  std::vector<double> fedMs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "aac" + std::to_string(c.samples);
    QAVStream s;
    configure(s, server.url(name), false, true);
    s.setAudioCodec(AudioCodec::AAC);
    s.setRecordingPath(dir + "/" + name + ".mkv");
    std::vector<Piece> pieces;
    s.setAudioPieceObserver([&](int64_t pts, int n) { pieces.push_back({pts, n}); });
    StreamError error;
    ASSERT_TRUE(s.startStream(&error)) << error.localizedDescription;
    int64_t first = 0;
    for (; first < fedSamples; first += c.samples) {
      const SampleBuffer b = makeToneBuffer(SampleFormat::Float32, 48000, 2, c.samples, first,
                                            QTTime{first * kNs / 48000, kNs, 1});
      ASSERT_TRUE(s.streamAudioFrame(b, &error)) << error.localizedDescription;
    }
    s.stopStream();
    EXPECT_EQ(s.recordingStatus().error, "");
    expectWholeFramesBackToBack(pieces);
    // All that was fed, resampled, reached the encoder.
    EXPECT_NEAR(static_cast<double>(samplesOf(pieces)), first * 44100.0 / 48000, 2);
    names.push_back(name);
    fedMs.push_back(static_cast<double>(first) * 1000 / 48000);
    SCOPED_TRACE("Matroska recording");
    expectContinuousAac(readRecording(dir + "/" + name + ".mkv"), fedMs.back());
  }
  server.stop();
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i] + " as the RTMP server recorded it");
    expectContinuousAac(readRecording(server.recordingPath(names[i])), fedMs[i]);
  }
  removeTree(dir);
}

// AAC's frames follow one another by their own count of samples; the capture
// clock brings the count back only when it stays away from it: late stamps
// change nothing, lost sound is filled with silence so that what follows
// plays at its time.
TEST(QAVStreamAac, FramesFollowTheCaptureClockOnlyWhenItStaysAway) {
  struct Case {
    const char* name;
    int lateFrom, lateTo;  // buffers stamped at the time of buffer lateTo
    int lostFrom, lostTo;  // buffers never delivered
    int64_t silence;       // samples of silence expected in their place
  };
  const int samples = 1024, buffers = 200;  // mono at 44100 Hz: 4.6 s
  const Case cases[] = {
      {"on time", -1, -1, -1, -1, 0},
      {"a quarter second stamped late", 10, 20, -1, -1, 0},
      {"half a second lost", -1, -1, 50, 72, 22 * samples},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = makeTempDir("orbelle-aac-");
    QAVStream s;
    configure(s, dir + "/aac.flv", false, true);
    s.setAudioCodec(AudioCodec::AAC);
    std::vector<Piece> pieces;
    s.setAudioPieceObserver([&](int64_t pts, int n) { pieces.push_back({pts, n}); });
    ASSERT_TRUE(s.startStream());
    int64_t fed = 0;
    for (int i = 0; i < buffers; ++i) {
      if (i >= c.lostFrom && i < c.lostTo) continue;
      const int64_t first = int64_t{i} * samples;
      const int64_t stampedAt =
          (i >= c.lateFrom && i < c.lateTo) ? int64_t{c.lateTo} * samples : first;
      const SampleBuffer b = makeToneBuffer(SampleFormat::Float32, 44100, 1, samples, first,
                                            QTTime{stampedAt * kNs / 44100, kNs, 1});
      StreamError error;
      ASSERT_TRUE(s.streamAudioFrame(b, &error)) << i << ": " << error.localizedDescription;
      fed += samples;
    }
    s.stopStream();
    expectWholeFramesBackToBack(pieces);
    EXPECT_EQ(pieces.front().pts, 0);
    EXPECT_EQ(samplesOf(pieces), fed + c.silence);
    // The last sound fed ends at its capture time.
    EXPECT_NEAR(static_cast<double>(pieces.back().pts + pieces.back().samples),
                int64_t{buffers} * samples, 1024);

    const Recording rec = readRecording(dir + "/aac.flv");
    expectContinuousAac(rec, static_cast<double>(fed + c.silence) * 1000 / 44100);
    removeTree(dir);
  }
}

}  // namespace
}  // namespace orbelle::test
