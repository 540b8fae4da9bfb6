#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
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

// One broadcast, the channel in MP3 (the service's) and destinations in
// AAC-LC (what the big platforms take) and in MP3: the picture is encoded
// once, the sound once per codec; each server records the codec it was
// given and the same pictures, and the recording keeps the channel's sound.
TEST(QAVStreamAac, EachOutputGetsTheSoundCodecItTakes) {
  NginxRtmp channel, other;
  ASSERT_TRUE(channel.running() && other.running());
  const std::string dir = makeTempDir("orbelle-codecs-");
  QAVStream s;
  configure(s, channel.url("chan"), true, true);
  s.setRecordingPath(dir + "/all.mkv");
  const std::string live = "rtmp://127.0.0.1:" + std::to_string(other.port()) + "/live";
  s.addDestination({"platform", live, "aac"});
  s.addDestination({"service", live, "mp3", AudioCodec::MP3});
  ASSERT_TRUE(s.startStream());
  int64_t fed = 0;
  auto feed = [&] {
    ASSERT_TRUE(feedPictures(s, 1, 30, fed));
    const SampleBuffer sound = makeToneBuffer(SampleFormat::Float32, 48000, 2, 1600, fed * 1600,
                                              QTTime{fed * kNs / 30, kNs, 1});
    ASSERT_TRUE(s.streamAudioFrame(sound, nullptr));
    ++fed;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  auto allLive = [&] {
    for (const Publication::Status& d : s.destinationStatus())
      if (d.state != Publication::State::Live) return false;
    return true;
  };
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!allLive() && std::chrono::steady_clock::now() < giveUp) feed();
  ASSERT_TRUE(allLive());
  for (int i = 0; i < 90; ++i) feed();
  s.stopStream();
  channel.stop();
  other.stop();

  const struct {
    const char* name;
    Recording recording;
    const char* codec;
    bool published;
  } outputs[] = {
      {"the channel", readRecording(channel.recordingPath("chan")), "mp3", true},
      {"the recording", readRecording(dir + "/all.mkv"), "mp3", false},
      {"the AAC destination", readRecording(other.recordingPath("aac")), "aac", true},
      {"the MP3 destination", readRecording(other.recordingPath("mp3")), "mp3", true},
  };
  const RecordedStream* pictures = outputs[0].recording.find("video");
  ASSERT_NE(pictures, nullptr);
  for (const auto& o : outputs) {
    SCOPED_TRACE(o.name);
    ASSERT_TRUE(o.recording.opened) << o.recording.error;
    const RecordedStream* audio = o.recording.find("audio");
    const RecordedStream* video = o.recording.find("video");
    ASSERT_NE(audio, nullptr);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(audio->codec, o.codec);
    EXPECT_GE(audio->packets.size(), 60u);
    // The same pictures: the recording has every one, a destination the
    // channel's last ones, byte for byte.
    ASSERT_GE(video->packets.size(), 60u);
    if (!o.published) {
      EXPECT_EQ(video->packets.size(), pictures->packets.size());
      continue;
    }
    ASSERT_LE(video->packets.size(), pictures->packets.size());
    const size_t skipped = pictures->packets.size() - video->packets.size();
    for (size_t i = 0; i < video->packets.size(); ++i)
      ASSERT_EQ(video->packets[i].data, pictures->packets[skipped + i].data) << "picture " << i;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orbelle::test
