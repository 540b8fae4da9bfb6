#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include "engine/QAVStream.h"
#include "support/LogCapture.h"
#include "support/NginxRtmp.h"
#include "support/Recording.h"
#include "tests/engine/EngineTestUtil.h"

namespace orbelle::test {
namespace {

struct Piece {
  int64_t pts;
  int samples;
  bool operator==(const Piece&) const = default;
};

class AudioSession {
 public:
  explicit AudioSession(bool video = false) : dir_(makeTempDir("orbelle-audio-")) {
    configure(session, path(), video, true);
    session.setAudioPieceObserver([this](int64_t pts, int n) { pieces.push_back({pts, n}); });
  }
  ~AudioSession() {
    session.stopStream();
    removeTree(dir_);
  }
  std::string path() const { return dir_ + "/audio.flv"; }

  // One buffer starting at sample `first` of a capture at `rate`.
  bool feed(int channels, int rate, int samples, int64_t first,
            SampleFormat format = SampleFormat::Float32, StreamError* error = nullptr) {
    const SampleBuffer b =
        makeToneBuffer(format, rate, channels, samples, first, QTTime{first * kNs / rate, kNs, 1});
    return session.streamAudioFrame(b, error);
  }

  QAVStream session;
  std::vector<Piece> pieces;

 private:
  std::string dir_;
};

TEST(QAVStreamAudio, PiecesOfAtMostOneEncoderFrame) {
  {
    SCOPED_TRACE("mono float 44100 Hz in buffers of 512");
    AudioSession a;
    ASSERT_TRUE(a.session.startStream());
    ASSERT_TRUE(a.feed(1, 44100, 512, 0));
    ASSERT_TRUE(a.feed(1, 44100, 512, 512));
    EXPECT_EQ(a.pieces, (std::vector<Piece>{{0, 512}, {512, 512}}));
    const auto st = a.session.audioConversionState();
    EXPECT_EQ(st.destinationNumberOfSamples, 512);
    EXPECT_EQ(st.sourceNumberOfChannels, 1);
  }
  {
    SCOPED_TRACE("4096 samples at 44100 Hz");
    AudioSession a;
    ASSERT_TRUE(a.session.startStream());
    ASSERT_TRUE(a.feed(1, 44100, 4096, 0));
    ASSERT_TRUE(a.feed(1, 44100, 4096, 4096));
    const int64_t T = 4096;
    EXPECT_EQ(std::vector<Piece>(a.pieces.begin() + 4, a.pieces.end()),
              (std::vector<Piece>{{T, 1152}, {T + 1152, 1152}, {T + 2304, 1152}, {T + 3456, 640}}));
  }
}

TEST(QAVStreamAudio, StereoAt48kIsMixedDownToMonoAt44k) {
  AudioSession a;
  ASSERT_TRUE(a.session.startStream());
  int64_t given = 0;
  for (int i = 0; i < 20; ++i) {
    const size_t before = a.pieces.size();
    ASSERT_TRUE(a.feed(2, 48000, 1024, i * 1024));
    int64_t fromThisBuffer = 0;
    for (size_t p = before; p < a.pieces.size(); ++p) fromThisBuffer += a.pieces[p].samples;
    // 1024 x 44100 / 48000 = 940.8: once the filter is primed, each buffer
    // gives all the resampler has, 940 or 941, and nothing piles up.
    if (i > 0) {
      EXPECT_TRUE(fromThisBuffer == 940 || fromThisBuffer == 941) << fromThisBuffer;
    }
    if (fromThisBuffer > 0) {
      EXPECT_EQ(a.pieces[before].pts, std::llround(i * 1024 * 44100.0 / 48000)) << "buffer " << i;
    }
    given += fromThisBuffer;
  }
  const auto st = a.session.audioConversionState();
  EXPECT_EQ(st.sourceNumberOfChannels, 2);
  EXPECT_EQ(st.sourceSampleRate, 48000);
  EXPECT_EQ(st.sourceSampleFormat, AV_SAMPLE_FMT_FLTP);
  EXPECT_EQ(st.destinationNumberOfChannels, 1);
  EXPECT_EQ(st.destinationSampleRate, 44100);
  EXPECT_EQ(st.destinationSampleFormat, AV_SAMPLE_FMT_FLTP);
  EXPECT_GE(st.destinationNumberOfSamples, 941);
  // What the resampler gave, give or take its filter's delay.
  EXPECT_NEAR(given, 20 * 1024 * 44100 / 48000, 64);
}

TEST(QAVStreamAudio, SampleFormatsAndConversionSetUpAgainOnChange) {
  AudioSession a;
  ASSERT_TRUE(a.session.startStream());
  ASSERT_TRUE(a.feed(1, 44100, 512, 0, SampleFormat::Signed32));
  EXPECT_EQ(a.session.audioConversionState().sourceSampleFormat, AV_SAMPLE_FMT_S32P);

  StreamError error;
  EXPECT_FALSE(a.feed(1, 44100, 512, 512, SampleFormat::Unsigned32, &error));
  EXPECT_EQ(error.domain, "myDomain");
  EXPECT_EQ(error.code, 400);
  EXPECT_EQ(error.localizedDescription, "Incompatible input sample format.");
  EXPECT_FALSE(error.connection);
  EXPECT_EQ(a.session.audioConversionState().sourceSampleFormat, AV_SAMPLE_FMT_S32P)
      << "the state is kept";
  // Sound it cannot convert is the session's failure, not a lost
  // connection: it encodes no more, and its owner starts a fresh one.
  EXPECT_FALSE(a.session.isEncoding());
  EXPECT_TRUE(a.feed(1, 44100, 512, 1024, SampleFormat::Unsigned32)) << "nothing more is taken";

  AudioSession fresh;
  ASSERT_TRUE(fresh.session.startStream());
  ASSERT_TRUE(fresh.feed(1, 44100, 512, 0, SampleFormat::Signed32));
  LogCapture log;
  ASSERT_TRUE(fresh.feed(1, 44100, 1024, 1024));
  EXPECT_EQ(fresh.session.audioConversionState().sourceNumberOfSamples, 1024);
  EXPECT_EQ(fresh.session.audioConversionState().sourceSampleFormat, AV_SAMPLE_FMT_FLTP);
  ASSERT_TRUE(fresh.feed(1, 44100, 1024, 2048));
  ASSERT_TRUE(fresh.feed(1, 22050, 1024, 4096));
  EXPECT_EQ(fresh.session.audioConversionState().sourceSampleRate, 22050);
  // Room for all the resampler gives: twice the samples, and its filter's share.
  EXPECT_GE(fresh.session.audioConversionState().destinationNumberOfSamples, 2048);
  // One format dump per set-up: the format change and the rate change. The
  // size change from 512 to 1024 came with the format change; on its own a
  // size is not a new format.
  ASSERT_TRUE(fresh.feed(1, 22050, 333, 5120));
  EXPECT_EQ(fresh.session.audioConversionState().sourceNumberOfSamples, 333);
  EXPECT_EQ(log.count("Sample buffer: Channels per frame: 1"), 2);
}

// Over a long run the sound must stay where its timestamps say, whatever size
// the capture's buffers have, also when the size changes from one buffer to
// the next as PipeWire's do.
TEST(QAVStreamAudio, SoundStaysInSyncWithItsTimestampsForAnyBufferSize) {
  struct Case {
    const char* name;
    std::vector<int> sizes;  // used in turn
  };
  const Case cases[] = {
      {"1024 (PipeWire's quantum)", {1024}},
      {"480 (10 ms)", {480}},
      {"4096", {4096}},
      {"varying", {1024, 256, 4096, 333, 1000, 2048, 512}},
  };
  const int64_t fedSamples = 30 * 48000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioSession a;
    ASSERT_TRUE(a.session.startStream());
    LogCapture log;
    int64_t first = 0;
    for (size_t i = 0; first < fedSamples; ++i) {
      const int n = c.sizes[i % c.sizes.size()];
      ASSERT_TRUE(a.feed(2, 48000, n, first));
      first += n;
    }
    EXPECT_EQ(log.count("Sample buffer: Channels per frame: 2"), 1)
        << "the conversion is set up once, whatever the buffer sizes";
    a.session.stopStream();

    const Recording rec = readRecording(a.path());
    ASSERT_TRUE(rec.opened) << rec.error;
    const RecordedStream* audio = rec.find("audio");
    ASSERT_NE(audio, nullptr);
    const auto& packets = audio->packets;
    ASSERT_GT(packets.size(), 2u);
    // Every MP3 frame holds 1152 samples: the last packet's time is where the
    // sound before it ends.
    const double precedingMs = (packets.size() - 1) * 1152 * 1000.0 / 44100;
    EXPECT_NEAR(static_cast<double>(packets.back().pts - packets.front().pts), precedingMs, 5.0);
    // And nothing fed is lost at stop: the recording holds what was fed, past
    // LAME's delay, to within the padding of its last frame.
    const int64_t fedMs = first * 1000 / 48000;
    const int64_t encoderDelayMs = 1105 * 1000 / 44100;
    EXPECT_NEAR(audio->durationMs() - encoderDelayMs, fedMs, 1152 * 1000 / 44100 + 1);
  }
}

TEST(QAVStreamAudio, StopDrainsTheEncoder) {
  AudioSession a;
  ASSERT_TRUE(a.session.startStream());
  const int buffers = 200, samples = 1024;  // 4.64 s
  for (int i = 0; i < buffers; ++i) ASSERT_TRUE(a.feed(1, 44100, samples, i * samples));
  a.session.stopStream();
  const Recording rec = readRecording(a.path());
  ASSERT_TRUE(rec.opened) << rec.error;
  const RecordedStream* audio = rec.find("audio");
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->codec, "mp3");
  const int64_t fedMs = int64_t{buffers} * samples * 1000 / 44100;
  // The first packet starts with LAME's delay (529 + 576 samples) ahead of
  // the first sample fed; from there on the recording holds what was fed.
  const int64_t encoderDelayMs = 1105 * 1000 / 44100;
  EXPECT_NEAR(audio->durationMs() - encoderDelayMs, fedMs, 1152 * 1000 / 44100 + 1);
}

// A capture clock that jitters: a buffer stamped a little before the end of
// the one before must not end the broadcast.
TEST(QAVStreamAudio, JitteryCaptureClockKeepsStreaming) {
  AudioSession a;
  ASSERT_TRUE(a.session.startStream());
  // Stamped at wake-up: a thread held up for a quarter of a second wakes late
  // and the buffers that queued up meanwhile all get nearly the same stamp.
  for (int i = 0; i < 60; ++i) {
    const int64_t first = int64_t{i} * 1024;
    const int64_t stampedAt = (i >= 10 && i <= 20) ? 20 * 1024 : first;
    const SampleBuffer b = makeToneBuffer(SampleFormat::Float32, 48000, 2, 1024, first,
                                          QTTime{stampedAt * kNs / 48000 + i, kNs, 1});
    StreamError error;
    ASSERT_TRUE(a.session.streamAudioFrame(b, &error)) << i << ": " << error.localizedDescription;
  }
  a.session.stopStream();
  const Recording rec = readRecording(a.path());
  const RecordedStream* audio = rec.find("audio");
  ASSERT_NE(audio, nullptr);
  for (size_t i = 1; i < audio->packets.size(); ++i)
    EXPECT_GE(audio->packets[i].dts, audio->packets[i - 1].dts);
}

TEST(QAVStreamAudio, ReleasedStateReadsMinusOne) {
  AudioSession a;
  ASSERT_TRUE(a.session.startStream());
  a.session.releaseAudioMemory();
  const auto st = a.session.audioConversionState();
  EXPECT_EQ(st.sourceNumberOfChannels, -1);
  EXPECT_EQ(st.sourceChannelLayout, -1);
  EXPECT_EQ(st.destinationNumberOfSamples, -1);
  EXPECT_EQ(st.destinationChannelLayout, -1);
  // A released state never matches: the next buffer sets the conversion up.
  EXPECT_TRUE(a.feed(1, 44100, 512, 0));
  EXPECT_EQ(a.session.audioConversionState().sourceNumberOfSamples, 512);
}

// Two capture threads feeding one session 10 s of pictures and sound, paced by
// the clock as capture is. Each buffer carries the time it was due, not the
// time the thread got to it: a busy machine delays the calls, never the
// capture times.
TEST(QAVStreamAudio, VideoAndAudioFromTwoThreadsToRtmpKeepEverythingFed) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  QAVStream s;
  configure(s, server.url("both"), true, true, 320, 240, 30);
  s.setAudioBitrate(96);
  ASSERT_TRUE(s.startStream());

  using Clock = std::chrono::steady_clock;
  const auto origin = Clock::now() + std::chrono::milliseconds(50);
  const int pictures = 300;                 // 10 s at 30 per second
  const int64_t soundSamples = 10 * 48000;  // 10 s, in buffers of 1024
  std::atomic<bool> ok{true};
  std::thread video([&] {
    MemoryPixelBuffer picture(320, 240);
    for (int64_t i = 0; i < pictures && ok; ++i) {
      std::this_thread::sleep_until(origin + std::chrono::nanoseconds(i * kNs / 30));
      drawTestPicture(picture, i);
      const SampleBuffer t = videoTimes(i, 30);
      if (!s.streamVideoFrame(&picture, &t, nullptr)) ok = false;
    }
  });
  std::thread audio([&] {
    for (int64_t first = 0; first < soundSamples && ok; first += 1024) {
      std::this_thread::sleep_until(origin +
                                    std::chrono::nanoseconds((first + 1024) * kNs / 48000));
      const SampleBuffer b = makeToneBuffer(SampleFormat::Float32, 48000, 2, 1024, first,
                                            QTTime{first * kNs / 48000, kNs, 1});
      if (!s.streamAudioFrame(b, nullptr)) ok = false;
    }
  });
  video.join();
  audio.join();
  ASSERT_TRUE(ok);
  s.stopStream();
  server.stop();

  const Recording rec = readRecording(server.recordingPath("both"));
  ASSERT_TRUE(rec.opened) << rec.error;
  const RecordedStream* v = rec.find("video");
  const RecordedStream* a = rec.find("audio");
  ASSERT_TRUE(v && a);
  EXPECT_EQ(v->codec, "h264");
  EXPECT_EQ(a->codec, "mp3");
  EXPECT_EQ(a->channels, 1);
  EXPECT_EQ(a->sampleRate, 44100);
  EXPECT_EQ(a->bitRate, 96000);
  auto firstPts = [](const RecordedStream& st) {
    int64_t first = st.packets.front().pts;
    for (const auto& p : st.packets) first = std::min(first, p.pts);
    return first;
  };
  EXPECT_LE(std::abs(firstPts(*v) - firstPts(*a)), 34);
  // Stopped normally, the publication holds every picture and all the sound:
  // what the encoders still held at stop reached the server.
  EXPECT_EQ(v->packets.size(), static_cast<size_t>(pictures));
  EXPECT_NEAR(v->durationMs(), 10000, 34);
  const int64_t fedMs = (soundSamples + 1023) / 1024 * 1024 * 1000 / 48000;
  const int64_t encoderDelayMs = 1105 * 1000 / 44100;
  EXPECT_NEAR(a->durationMs() - encoderDelayMs, fedMs, 1152 * 1000 / 44100 + 1)
      << "video " << v->durationMs() << " ms, audio " << a->durationMs() << " ms";
}

}  // namespace
}  // namespace orbelle::test
