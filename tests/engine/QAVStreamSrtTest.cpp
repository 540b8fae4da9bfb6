#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/ConnectAddress.h"
#include "engine/QAVStream.h"
#include "engine/Refusal.h"
#include "engine/SrtLog.h"
#include "support/LogCapture.h"
#include "support/LossyUdpRelay.h"
#include "support/NginxRtmp.h"
#include "support/Recording.h"
#include "support/SrtListener.h"
#include "tests/engine/EngineTestUtil.h"

namespace orbelle::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using State = Publication::State;

template <class Condition>
bool waitFor(Condition condition, std::chrono::seconds limit = 60s) {
  for (const auto giveUp = Clock::now() + limit; !condition();) {
    if (Clock::now() > giveUp) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Pictures and sound at their own pace, as a camera and a microphone give
// them: SRT's live mode sends at the pace it is given.
class PacedCapture {
 public:
  explicit PacedCapture(QAVStream& s) : session_(s) {
    thread_ = std::thread([this] { run(); });
  }
  ~PacedCapture() { stop(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int64_t latest() const { return latest_; }
  // Waits until `count` more pictures were handed in.
  bool more(int64_t count) {
    const int64_t from = latest_;
    return waitFor([&] { return latest_ >= from + count; });
  }

 private:
  static constexpr int kFps = 30;
  void run() {
    MemoryPixelBuffer picture(session_.pWidth(), session_.pHeight());
    const auto start = Clock::now();
    for (int64_t i = 0; !stopping_; ++i) {
      std::this_thread::sleep_until(start + i * 1000ms / kFps);
      drawTestPicture(picture, i);
      const SampleBuffer t = videoTimes(i, kFps);
      session_.streamVideoFrame(&picture, &t, nullptr);
      const SampleBuffer sound = makeToneBuffer(SampleFormat::Float32, 48000, 2, 1600, i * 1600,
                                                QTTime{i * kNs / kFps, kNs, 1});
      session_.streamAudioFrame(sound, nullptr);
      latest_ = i;
    }
  }
  QAVStream& session_;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> latest_{-1};
  std::thread thread_;
};

std::vector<std::vector<uint8_t>> picturesOf(const Recording& r) {
  std::vector<std::vector<uint8_t>> pictures;
  if (const RecordedStream* v = r.find("video"))
    for (const RecordedPacket& p : v->packets) pictures.push_back(pictureSlices(*v, p));
  return pictures;
}

// `got` is an unbroken run of the channel's pictures, from a key frame on,
// up to the channel's last: no picture missing between.
void expectTheChannelsLastPictures(const Recording& channel, const Recording& got, size_t least) {
  ASSERT_TRUE(channel.opened) << channel.error;
  ASSERT_TRUE(got.opened) << got.error;
  const std::vector<std::vector<uint8_t>> all = picturesOf(channel);
  const std::vector<std::vector<uint8_t>> run = picturesOf(got);
  ASSERT_GE(run.size(), least);
  ASSERT_LE(run.size(), all.size());
  ASSERT_TRUE(got.find("video")->packets.front().key) << "it starts at a key frame";
  const size_t skipped = all.size() - run.size();
  for (size_t i = 0; i < run.size(); ++i)
    ASSERT_EQ(run[i], all[skipped + i]) << "picture " << i << " of " << run.size();
}

std::string srtAddress(int port) { return "srt://127.0.0.1:" + std::to_string(port); }

// An SRT listener's address opens libsrt's protocol alone; a name is
// resolved aside, as an RTMP server's (FFmpeg's srt resolves it with a
// getaddrinfo nothing interrupts).
TEST(ConnectAddress, AnSrtListenerOpensSrtAloneAndItsNameIsResolvedAside) {
  const ConnectAddress byNumber = ConnectAddress::split("srt://127.0.0.1:9000");
  EXPECT_EQ(byNumber.protocolWhitelist(), "srt");
  EXPECT_FALSE(byNumber.needsResolution());
  const ConnectAddress byName = ConnectAddress::split("srt://venue.example:9000");
  EXPECT_EQ(byName.protocolWhitelist(), "srt");
  EXPECT_TRUE(byName.needsResolution());
  EXPECT_EQ(byName.withHost("192.0.2.7"), "srt://192.0.2.7:9000");
}

// libsrt's refusals as its log names them, in words for the line, and
// whether only a person can mend them.
TEST(SrtLog, RefusalsAreReadFromLibsrtsLogAndWeighed) {
  const struct {
    const char* line;
    const char* reason;  // empty: the line reports no refusal
    const char* words;
    bool needsTheUser;
  } cases[] = {
      {"!W:SRT.cn: processAsyncConnectRequest: REJECT reported from HS processing: Incorrect "
       "passphrase - not processing further",
       "Incorrect passphrase", "wrong passphrase", true},
      {"processAsyncConnectRequest: REJECT reported from HS processing: Password required or "
       "unexpected - not processing further",
       "Password required or unexpected", "a passphrase is required, or none is expected", true},
      {"REJECT reported from HS processing: Application-defined rejection reason - not "
       "processing further",
       "Application-defined rejection reason", "the stream id is not taken", true},
      {"REJECT reported from HS processing: Peer rejected connection - not processing further",
       "Peer rejected connection", "the stream id or the access is not taken", true},
      {"REJECT reported from HS processing: Listener's backlog exceeded - not processing further",
       "Listener's backlog exceeded", "listener's backlog exceeded", false},
      {"REJECT reported from HS processing: Socket is being closed - not processing further",
       "Socket is being closed", "socket is being closed", false},
      {"!W:SRT.cn: @123: connection timed out", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<std::string> reason = srtRefusalIn(c.line);
    ASSERT_EQ(reason.value_or(""), c.reason);
    if (!reason) continue;
    const Refusal refusal = srtRefusal(*reason);
    EXPECT_EQ(refusal.words, c.words);
    EXPECT_EQ(refusal.needsTheUser, c.needsTheUser);
  }
}

// A refusal is a connection's own only when no other was being made at any
// moment of it: libsrt's lines name none.
TEST(SrtLog, ARefusalSeenWhileTwoConnectBelongsToNeither) {
  const std::string line =
      "REJECT reported from HS processing: Incorrect passphrase - not processing further";
  {
    SrtConnectWatch alone;
    SrtConnectWatch::take(line);
    EXPECT_EQ(alone.refusal(), "Incorrect passphrase");
  }
  {
    SrtConnectWatch first;
    {
      SrtConnectWatch second;
      SrtConnectWatch::take(line);
      EXPECT_EQ(second.refusal(), "");
    }
    EXPECT_EQ(first.refusal(), "") << "the other was being made meanwhile";
  }
  SrtConnectWatch later;
  EXPECT_EQ(later.refusal(), "");
}

// One broadcast to the channel over RTMP and to an SRT listener that asks
// for a passphrase: the listener's MPEG-TS holds the channel's pictures
// from the key frame it started at to the last, and the destination's own
// sound, AAC-LC; the channel keeps its MP3.
TEST(QAVStreamSrt, TheListenerGetsThePicturesFromItsKeyFrameOnAndItsOwnSound) {
  NginxRtmp channel;
  ASSERT_TRUE(channel.running());
  const std::string passphrase = "orbelle-test-passphrase";
  SrtListener listener(passphrase);
  QAVStream s;
  configure(s, channel.url("chan"), true, true);
  s.addDestination({"venue", listener.address(), passphrase, AudioCodec::AAC,
                    "#!::r=live/venue,m=publish", 120});
  ASSERT_TRUE(s.startStream());
  PacedCapture capture(s);
  ASSERT_TRUE(waitFor([&] { return s.destinationStatus().at(0).state == State::Live; }))
      << s.destinationStatus().at(0).reason << "\n"
      << listener.log();
  ASSERT_TRUE(capture.more(90));
  capture.stop();
  s.stopStream();
  const uint64_t encoded = s.counters().picturesEncoded;
  channel.stop();
  // The caller's leaving ends the listener's run, its file complete.
  ASSERT_TRUE(waitFor([&] { return !listener.running(); })) << listener.log();

  const Recording published = readRecording(channel.recordingPath("chan"));
  const Recording received = readRecording(listener.recordingPath(0));
  ASSERT_TRUE(received.opened) << received.error << "\n" << listener.log();
  EXPECT_EQ(picturesOf(published).size(), encoded);
  expectTheChannelsLastPictures(published, received, 60);
  const RecordedStream* sound = received.find("audio");
  ASSERT_NE(sound, nullptr);
  EXPECT_EQ(sound->codec, "aac");
  EXPECT_EQ(sound->sampleRate, 44100);
  EXPECT_EQ(sound->channels, 1);
  EXPECT_GE(sound->packets.size(), 60u);
  ASSERT_NE(published.find("audio"), nullptr);
  EXPECT_EQ(published.find("audio")->codec, "mp3");
  EXPECT_EQ(s.destinationStatus().at(0).state, State::Stopped);
}

// The listener goes away and comes back: the destination notices, waits,
// calls again and starts the new run at a key frame, while the channel
// holds every picture throughout.
TEST(QAVStreamSrt, AListenerThatWasGoneIsCalledAgain) {
  NginxRtmp channel;
  ASSERT_TRUE(channel.running());
  SrtListener listener;
  QAVStream s;
  configure(s, channel.url("chan"), true, true);
  s.addDestination({"production", listener.address(), ""});
  ASSERT_TRUE(s.startStream());
  PacedCapture capture(s);
  auto state = [&] { return s.destinationStatus().at(0).state; };
  ASSERT_TRUE(waitFor([&] { return state() == State::Live; })) << listener.log();
  ASSERT_TRUE(capture.more(30));
  listener.stop();
  ASSERT_TRUE(waitFor([&] { return state() == State::Reconnecting; }));
  listener.start();
  ASSERT_TRUE(waitFor([&] { return state() == State::Live; }))
      << s.destinationStatus().at(0).reason;
  ASSERT_TRUE(capture.more(60));
  capture.stop();
  s.stopStream();
  const QAVStream::Counters c = s.counters();
  const Publication::Status status = s.destinationStatus().at(0);
  channel.stop();
  ASSERT_TRUE(waitFor([&] { return !listener.running(); })) << listener.log();

  EXPECT_EQ(status.reconnections, 1u);
  EXPECT_NE(status.state, State::Refused);
  const Recording published = readRecording(channel.recordingPath("chan"));
  EXPECT_EQ(picturesOf(published).size(), c.picturesEncoded);
  EXPECT_EQ(c.picturesNotSent, 0u);
  expectTheChannelsLastPictures(published, readRecording(listener.recordingPath(1)), 30);
}

// A passphrase the listener does not take is a refusal only the user can
// mend: said as such, not asked again by itself (the first wait would be
// 2 s), asked again when the user says so; the channel goes on untouched,
// and the passphrase is written nowhere.
TEST(QAVStreamSrt, AWrongPassphraseIsRefusedUntilTheUserAsksAgain) {
  NginxRtmp channel;
  ASSERT_TRUE(channel.running());
  SrtListener listener("the-listeners-passphrase");
  const std::string wrong = "not-the-passphrase-7f3a";
  LogCapture log;
  QAVStream s;
  configure(s, channel.url("chan"), true, true);
  s.addDestination({"venue", listener.address(), wrong});
  ASSERT_TRUE(s.startStream());
  PacedCapture capture(s);
  auto status = [&] { return s.destinationStatus().at(0); };
  ASSERT_TRUE(waitFor([&] { return status().state != State::Connecting; }));
  EXPECT_EQ(status().state, State::Refused) << status().reason;
  EXPECT_NE(status().reason.find("wrong passphrase"), std::string::npos) << status().reason;
  // Five seconds of pictures, and no second attempt.
  ASSERT_TRUE(capture.more(150));
  EXPECT_EQ(status().state, State::Refused);
  EXPECT_EQ(status().attempts, 0u);
  EXPECT_EQ(status().secondsToRetry, 0);
  s.reconnectDestinationNow(0);
  ASSERT_TRUE(waitFor([&] { return status().attempts == 1 && status().state == State::Refused; }))
      << status().reason;
  EXPECT_TRUE(listener.running()) << "a refused caller leaves the listener listening";
  capture.stop();
  s.stopStream();
  const QAVStream::Counters c = s.counters();
  channel.stop();

  EXPECT_EQ(picturesOf(readRecording(channel.recordingPath("chan"))).size(), c.picturesEncoded);
  EXPECT_EQ(c.picturesNotSent, 0u);
  EXPECT_GT(log.countPrefix("Destination \"venue\""), 0);
  for (const std::string& line : log.lines())
    ASSERT_EQ(line.find(wrong), std::string::npos) << "the passphrase was logged: " << line;
  EXPECT_EQ(status().reason.find(wrong), std::string::npos);
}

// A link that loses 2 % of its datagrams each way (a relay standing in for
// a mobile link): SRT resends what was lost within its latency, and the
// listener gets every picture all the same.
TEST(QAVStreamSrt, ALinkThatLosesPacketsStillDeliversEveryPicture) {
  NginxRtmp channel;
  ASSERT_TRUE(channel.running());
  // Loopback answers at once: a latency far above its round trip leaves
  // each loss several chances, however busy the machine.
  constexpr int kLatencyMs = 1000;
  SrtListener listener({}, kLatencyMs);
  LossyUdpRelay link(listener.port(), 2.0, 20240517);
  ASSERT_NE(link.port(), 0);
  QAVStream s;
  configure(s, channel.url("chan"), true, true);
  s.addDestination({"mobile", srtAddress(link.port()), "", AudioCodec::AAC, "", kLatencyMs});
  ASSERT_TRUE(s.startStream());
  PacedCapture capture(s);
  ASSERT_TRUE(waitFor([&] { return s.destinationStatus().at(0).state == State::Live; }))
      << s.destinationStatus().at(0).reason;
  ASSERT_TRUE(capture.more(150));
  capture.stop();
  s.stopStream();
  channel.stop();
  ASSERT_TRUE(waitFor([&] { return !listener.running(); })) << listener.log();

  // About one in fifty, whatever the run's length.
  EXPECT_GE(link.lost() * 100, link.passed())
      << link.lost() << " lost, " << link.passed() << " passed";
  expectTheChannelsLastPictures(readRecording(channel.recordingPath("chan")),
                                readRecording(listener.recordingPath(0)), 120);
}

}  // namespace
}  // namespace orbelle::test
