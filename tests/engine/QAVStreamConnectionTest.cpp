// The session's connection under a stalled, slow or stopping link: where it
// connects, what it leaves out and asks for, what it keeps at a stop.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "engine/ConnectAddress.h"
#include "engine/QAVStream.h"
#include "support/LogCapture.h"
#include "support/NginxRtmp.h"
#include "support/Recording.h"
#include "support/SilentServer.h"
#include "support/ThrottledRelay.h"
#include "support/TlsRelay.h"
#include "tests/engine/EngineTestUtil.h"

namespace orbelle::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ConnectAddress, SplitsAsFFmpegAndKeepsTheHostWhereThePeerSeesIt) {
  struct Case {
    const char* name;
    const char* url;
    const char* whitelist;
    bool resolve;
    const char* tcUrl;    // for a name to resolve
    const char* numeric;  // the address with 192.0.2.7 (or ::1) in place of the host
  };
  const Case cases[] = {
      {"a name without a port", "rtmp://stream.example/live/name", "rtmp,tcp", true,
       "rtmp://stream.example:1935/live", "rtmp://192.0.2.7/live/name"},
      {"a name with a port", "rtmp://stream.example:19350/live/name", "rtmp,tcp", true,
       "rtmp://stream.example:19350/live", "rtmp://192.0.2.7:19350/live/name"},
      {"an instance: the application is two elements", "rtmp://w.example/live/inst1/name",
       "rtmp,tcp", true, "rtmp://w.example:1935/live/inst1", "rtmp://192.0.2.7/live/inst1/name"},
      {"a stream name holding a ':' and a '/'", "rtmp://w.example/vod/mp4:a/b", "rtmp,tcp", true,
       "rtmp://w.example:1935/vod", "rtmp://192.0.2.7/vod/mp4:a/b"},
      {"rtmps adds tls, default port 443", "rtmps://live.example/app/key", "rtmps,tls,tcp", true,
       "rtmps://live.example:443/app", "rtmps://192.0.2.7/app/key"},
      {"a numeric host is not resolved", "rtmp://127.0.0.1:1935/live/x", "rtmp,tcp", false, "", ""},
      {"an IPv6 literal is not resolved", "rtmp://[::1]:1935/live/x", "rtmp,tcp", false, "", ""},
      {"a file path", "/tmp/orbelle/cam.flv", "file", false, "", ""},
      {"a file path holding a ':'", "/tmp/a:b.flv", "file", false, "", ""},
      {"another scheme opens nothing", "tcp://127.0.0.1:9/x", "", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConnectAddress a = ConnectAddress::split(c.url);
    EXPECT_EQ(a.protocolWhitelist(), c.whitelist);
    EXPECT_EQ(a.needsResolution(), c.resolve);
    if (!c.resolve) continue;
    EXPECT_EQ(a.rtmpTcUrl(), c.tcUrl);
    EXPECT_EQ(a.withHost("192.0.2.7"), c.numeric);
  }
  EXPECT_EQ(ConnectAddress::split("rtmp://h.example:1/live/x").withHost("::1"),
            "rtmp://[::1]:1/live/x");
}

// A name is resolved by the session and the server is reached at the
// address found; a scheme the output does not need is refused before a
// byte goes out.
TEST(QAVStreamConnection, ResolvesNamesAndOpensOnlyItsOwnProtocols) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  {
    QAVStream s;
    configure(s, "rtmp://localhost:" + std::to_string(server.port()) + "/live/byname", true, false);
    ASSERT_TRUE(s.startStream());
    ASSERT_TRUE(feedPictures(s, 30));
    s.stopStream();
  }
  SilentServer silent;
  ASSERT_GT(silent.port(), 0);
  {
    QAVStream s;
    configure(s, "tcp://127.0.0.1:" + std::to_string(silent.port()) + "/x", true, false);
    s.setIsDisconnected(true);
    StreamError error;
    EXPECT_FALSE(s.startStream(&error));
    EXPECT_EQ(error.code, 400);
  }
  server.stop();
  EXPECT_EQ(readRecording(server.recordingPath("byname")).streams.at(0).packets.size(), 30u);
  EXPECT_EQ(silent.connections(), 0) << "a protocol the output does not need was opened";
}

// With a key frame only every 33 s, a link that stalls long enough for
// pictures to be left out must not leave viewers with a frozen picture until
// the next one: the encoder is asked for a key frame once the backlog is
// short, and pictures flow again. Asked once: the encoder's look-ahead still
// holds the pictures made before the request, and a request raised again for
// each of them would force a key frame each, megabytes at the moment the
// link has just come back.
TEST(QAVStreamConnection, AfterPicturesWereLeftOutAKeyFrameIsAskedForAndPicturesFlowAgain) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  QAVStream s;
  configure(s, server.url("stall"), true, false);
  s.setKeyframe_interval(33);
  s.setAdaptiveBitrate(true);
  std::atomic<int64_t> lastWritten{-1};
  s.setVideoPacketWrittenObserver([&](int64_t pts) { lastWritten = pts; });
  ASSERT_TRUE(s.startStream());
  PacedCamera camera(s, 30);

  ASSERT_TRUE(waitFor([&] { return lastWritten >= 60; }));
  server.pause();
  ASSERT_TRUE(waitFor([&] { return s.counters().picturesNotSent > 30; }))
      << "the stall never made the connection leave pictures out";
  const int64_t fedBeforeReturn = camera.latest();
  server.resume();

  // Flowing again: a picture captured after the link came back was written.
  ASSERT_TRUE(waitFor([&] { return lastWritten > fedBeforeReturn; }))
      << "no picture reached the server after the link came back";
  const uint64_t notSentOnceFlowing = s.counters().picturesNotSent;
  const int64_t flowingFrom = camera.latest();
  ASSERT_TRUE(waitFor([&] { return lastWritten > flowingFrom + 60; }));
  EXPECT_EQ(s.counters().picturesNotSent, notSentOnceFlowing) << "pictures still left out";
  camera.stop();
  s.stopStream();
  server.stop();

  const Recording rec = readRecording(server.recordingPath("stall"));
  ASSERT_TRUE(rec.opened) << rec.error;
  const RecordedStream* video = rec.find("video");
  ASSERT_TRUE(video);
  // The first picture after the gap is a key frame; the spacing alone would
  // give none before 33 s.
  size_t gapEnd = 0;
  for (size_t i = 1; i < video->packets.size(); ++i)
    if (video->packets[i].dts - video->packets[i - 1].dts > 1000) gapEnd = i;
  ASSERT_GT(gapEnd, 0u) << "no pictures were left out";
  EXPECT_TRUE(video->packets[gapEnd].key);
  EXPECT_LT(video->packets[gapEnd].dts, 33000);
  size_t inARow = 0;
  while (gapEnd + inARow < video->packets.size() && video->packets[gapEnd + inARow].key) ++inARow;
  EXPECT_EQ(inARow, 1u) << "key frames in a row after the link caught up";
}

// Audio only over a link slower than the sound's rate: the queue does not
// grow without end; the publication is reported lost once it runs far
// behind.
TEST(QAVStreamConnection, SoundThatOutrunsTheLinkEndsThePublicationInsteadOfPilingUp) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  ThrottledRelay relay(server.port());
  ASSERT_GT(relay.port(), 0);
  relay.setRate(32'000);  // a quarter of the sound's 128 kbit/s
  LogCapture log;
  QAVStream s;
  configure(s, "rtmp://127.0.0.1:" + std::to_string(relay.port()) + "/live/slow", false, true);
  s.setAdaptiveBitrate(true);
  ASSERT_TRUE(s.startStream());

  // Fed faster than it is captured, as a backlog of a minute would be: what
  // counts is the sound's own time, not the clock's.
  StreamError error;
  int64_t fed = 0;
  constexpr int64_t kMinute = 60 * 48000;
  for (; fed < kMinute; fed += 1024) {
    const SampleBuffer b = makeToneBuffer(SampleFormat::Float32, 48000, 2, 1024, fed,
                                          QTTime{fed * kNs / 48000, kNs, 1});
    if (!s.streamAudioFrame(b, &error)) break;
  }
  EXPECT_LT(fed, kMinute) << "a minute of sound queued for a link that carries a quarter of it";
  EXPECT_EQ(error.code, 400);
  EXPECT_EQ(log.countPrefix("The connection is "), 1);
  EXPECT_FALSE(s.isStreaming());
  s.stopStream();
}

// Stop with a write blocked on a link that all but stopped and comes back a
// moment later, with pictures still waiting for it: the write, the queue, the
// drained tail and the muxer's flush all reach the server.
TEST(QAVStreamConnection, StopKeepsTheTailOfASlowLink) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  ThrottledRelay relay(server.port());
  ASSERT_GT(relay.port(), 0);
  QAVStream s;
  configure(s, "rtmp://127.0.0.1:" + std::to_string(relay.port()) + "/live/tail", true, false, 640,
            480);
  s.setPreset(0);
  s.setVideoBitrate(6000);
  ASSERT_TRUE(s.startStream());
  ASSERT_TRUE(feedPictures(s, 10));
  relay.setRate(8000);

  // Feed until pictures wait for the link, and stay under the backlog at
  // which pictures would be left out.
  MemoryPixelBuffer picture(640, 480);
  for (int64_t i = 10; i < 10 + 165 && s.counters().queuedUs < 300'000; ++i) {
    drawTestPicture(picture, i * 37);
    const SampleBuffer t = videoTimes(i, 30);
    ASSERT_TRUE(s.streamVideoFrame(&picture, &t, nullptr));
  }
  ASSERT_GT(s.counters().queuedUs, 0) << "the link took everything";
  auto stop = std::async(std::launch::async, [&] { s.stopStream(); });
  std::this_thread::sleep_for(150ms);  // the stop waits for the link
  relay.setRate(0);
  stop.get();
  const QAVStream::Counters c = s.counters();
  EXPECT_EQ(c.picturesNotSent, 0u);
  // The relay and nginx pass on and write what the session sent; a picture
  // lost at the stop never arrives, and the wait runs out.
  size_t recorded = 0;
  const bool all = waitFor(
      [&] {
        const Recording rec = readRecording(server.recordingPath("tail"));
        recorded = rec.opened && !rec.streams.empty() ? rec.streams.at(0).packets.size() : 0;
        return recorded == c.picturesEncoded;
      },
      30s);
  server.stop();
  EXPECT_TRUE(all) << recorded << " of " << c.picturesEncoded
                   << " pictures the encoder made, the drained ones included, reached the server";
}

// A first start that fails says which server and why, in words, beside the
// session's own description: a server that is not running, one that
// accepts and never answers, one that refuses the stream.
TEST(QAVStreamConnection, AFailedStartSaysWhichServerAndWhy) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  SilentServer silent;
  ASSERT_GT(silent.port(), 0);
  QAVStream occupant;  // holds the name the last case asks for
  configure(occupant, server.url("taken"), true, false);
  ASSERT_TRUE(occupant.startStream());
  ASSERT_TRUE(feedPictures(occupant, 5));
  const int refusing = freeTcpPort();
  const auto at = [](int port) { return "127.0.0.1:" + std::to_string(port); };
  const struct {
    const char* name;
    std::string url;
    std::string reason;
  } cases[] = {
      {"nothing listens", "rtmp://" + at(refusing) + "/live/x",
       at(refusing) + " refused the connection: is the stream server running?"},
      {"accepted, never answered", "rtmp://" + at(silent.port()) + "/live/x",
       at(silent.port()) + " did not answer within 1 s"},
      {"the name is held", server.url("taken"),
       at(server.port()) + " refused the stream (Already publishing)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QAVStream s;
    configure(s, c.url, true, false);
    s.setIoTimeout(std::chrono::seconds(1));
    s.setIsDisconnected(true);  // no alert
    StreamError error;
    EXPECT_FALSE(s.startStream(&error));
    EXPECT_EQ(error.reason, c.reason) << error.localizedDescription;
  }
  occupant.stopStream();
}

// The waits between a lost destination's attempts, a row per attempt, with
// the spread the real generator draws.
TEST(RetryWaits, GrowByHalfFromTwoSecondsUpToTwentySecondsWithATenthOfSpread) {
  const struct {
    const char* name;
    int64_t ms;
  } rows[] = {{"first", 2000},    {"second", 3000},  {"third", 4500},
              {"fourth", 6750},   {"fifth", 10125},  {"sixth", 15188},
              {"seventh", 20000}, {"eighth", 20000}, {"ninth", 20000}};
  for (uint32_t seed : {1u, 7u, 12345u}) {
    RetryWaits waits(seed);
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", seed " + std::to_string(seed));
      const int64_t wait = waits.next().count();
      EXPECT_GE(wait, row.ms * 9 / 10 - 1);
      EXPECT_LE(wait, row.ms * 11 / 10 + 1);
    }
  }
}

// One encode, three places: the service's channel, a second server that goes
// away and comes back, and a destination whose name another publisher still
// holds. The channel and the recording get every picture and never wait; the
// second server is published to again by itself; the held name is asked
// again on the destination's own waits, saying the server's words, and
// published to once the other publisher left; the stream key is in no log
// line.
TEST(QAVStreamDestinations, EachConnectsFailsAndComesBackOnItsOwn) {
  NginxRtmp channel, second;
  ASSERT_TRUE(channel.running());
  ASSERT_TRUE(second.running());
  const std::string dir = makeTempDir("orbelle-destinations-");
  const std::string recording = dir + "/all.mkv";
  const std::string key = "sk-live-4f1d9c0b7e";
  LogCapture log;
  // Someone already publishes under the name the refused destination uses.
  QAVStream occupant;
  configure(occupant, channel.url("taken", "open"), true, false, 320, 240);
  ASSERT_TRUE(occupant.startStream());
  ASSERT_TRUE(feedPictures(occupant, 5));
  QAVStream s;
  configure(s, channel.url("chan"), true, false, 320, 240);
  s.setRecordingPath(recording);
  s.addDestination({"second", "rtmp://127.0.0.1:" + std::to_string(second.port()) + "/live", key});
  s.addDestination(
      {"taken", "rtmp://127.0.0.1:" + std::to_string(channel.port()) + "/open/", "taken"});
  ASSERT_TRUE(s.startStream());
  PacedCamera camera(s, 30);
  using State = Publication::State;
  auto state = [&](size_t i) { return s.destinationStatus().at(i).state; };

  ASSERT_TRUE(waitFor([&] {
    return state(0) == State::Live &&
           s.destinationStatus()[1].reason.find("Already publishing") != std::string::npos;
  })) << s.destinationStatus()[1].reason;
  EXPECT_NE(state(1), State::Refused) << "a name held for a while is no refusal for good";
  second.stop();
  ASSERT_TRUE(waitFor([&] { return state(0) == State::Reconnecting; }));
  second.start();
  ASSERT_TRUE(waitFor([&] { return state(0) == State::Live; }));
  const int64_t back = camera.latest();
  ASSERT_TRUE(waitFor([&] { return camera.latest() > back + 30; }));
  EXPECT_EQ(s.destinationStatus()[0].reconnections, 1u);
  EXPECT_EQ(s.destinationStatus()[0].attempts, 0u) << "counted from the last time it was live";
  occupant.stopStream();
  ASSERT_TRUE(waitFor([&] { return state(1) == State::Live; })) << s.destinationStatus()[1].reason;
  const int64_t taken = camera.latest();
  ASSERT_TRUE(waitFor([&] { return camera.latest() > taken + 30; }));
  camera.stop();
  s.stopStream();
  const QAVStream::Counters c = s.counters();
  channel.stop();
  second.stop();

  EXPECT_EQ(c.picturesNotSent, 0u);
  const Recording published = readRecording(channel.recordingPath("chan"));
  const Recording kept = readRecording(recording);
  const Recording again = readRecording(second.recordingPath(key));
  ASSERT_TRUE(published.opened) << published.error;
  ASSERT_TRUE(kept.opened) << kept.error;
  ASSERT_TRUE(again.opened) << again.error;
  EXPECT_EQ(published.streams.at(0).packets.size(), c.picturesEncoded);
  EXPECT_EQ(kept.streams.at(0).packets.size(), c.picturesEncoded);
  ASSERT_GE(again.streams.at(0).packets.size(), 30u);
  EXPECT_TRUE(again.streams.at(0).packets.front().key);
  EXPECT_LT(again.streams.at(0).packets.front().dts, 500);
  for (const std::string& line : log.lines())
    ASSERT_EQ(line.find(key), std::string::npos) << "the stream key was logged: " << line;
  EXPECT_GT(log.countPrefix("Destination \"second\""), 0);
  std::filesystem::remove_all(dir);
}

// The times, in milliseconds, of a recording's pictures in presentation order.
std::vector<int64_t> pictureTimes(const Recording& r) {
  std::vector<int64_t> times;
  if (const RecordedStream* v = r.find("video"))
    for (const RecordedPacket& p : v->packets) times.push_back(p.pts);
  std::sort(times.begin(), times.end());
  return times;
}

// The service's channel, a second server over RTMP that freezes for a while,
// a third over RTMPS, and the recording, all from one encode: the channel
// and the recording hold every picture; each destination holds an unbroken
// run of them from the key frame it started at, however the others fared.
TEST(QAVStreamDestinations, OneEncodeReachesEveryOutputWithTheSamePictures) {
  NginxRtmp channel, second, third;
  ASSERT_TRUE(channel.running() && second.running() && third.running());
  TestAuthority authority;
  TlsRelay tls(third.port(), authority.issue("localhost", true));
  ASSERT_TRUE(tls.running());
  const std::string dir = makeTempDir("orbelle-outputs-");
  QAVStream s;
  configure(s, channel.url("chan"), true, false, 320, 240);
  s.setCaFile(authority.caFile());
  s.setRecordingPath(dir + "/all.mkv");
  s.addDestination({"second", "rtmp://127.0.0.1:" + std::to_string(second.port()) + "/live", "k2"});
  s.addDestination({"secure", "rtmps://localhost:" + std::to_string(tls.port()) + "/live", "k3"});
  ASSERT_TRUE(s.startStream());
  PacedCamera camera(s, 30);
  using State = Publication::State;
  auto live = [&](size_t i) { return s.destinationStatus().at(i).state == State::Live; };
  ASSERT_TRUE(waitFor([&] { return live(0) && live(1); })) << tls.log();

  // The second server freezes for a second and a half of pictures.
  int64_t from = camera.latest();
  ASSERT_TRUE(waitFor([&] { return camera.latest() > from + 15; }));
  second.pause();
  from = camera.latest();
  ASSERT_TRUE(waitFor([&] { return camera.latest() > from + 45; }));
  second.resume();
  from = camera.latest();
  ASSERT_TRUE(waitFor([&] { return camera.latest() > from + 30; }));
  camera.stop();
  s.stopStream();
  const QAVStream::Counters c = s.counters();
  const std::vector<Publication::Status> states = s.destinationStatus();
  channel.stop();
  second.stop();
  third.stop();

  EXPECT_EQ(c.picturesNotSent, 0u);
  const std::vector<int64_t> all = pictureTimes(readRecording(channel.recordingPath("chan")));
  EXPECT_EQ(all.size(), c.picturesEncoded);
  // The muxers start and round their clocks their own ways: the same
  // pictures are the same steps from the first, to the millisecond.
  const std::vector<int64_t> kept = pictureTimes(readRecording(dir + "/all.mkv"));
  ASSERT_EQ(kept.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i)
    ASSERT_NEAR(kept[i] - kept[0], all[i] - all[0], 1) << "picture " << i;
  for (const auto& [name, path] : {std::pair{"second", second.recordingPath("k2")},
                                   std::pair{"secure", third.recordingPath("k3")}}) {
    SCOPED_TRACE(name);
    const std::vector<int64_t> got = pictureTimes(readRecording(path));
    ASSERT_GE(got.size(), 60u);
    // Each picture one period after the one before, as in the channel.
    for (size_t i = 1; i < got.size(); ++i)
      ASSERT_LE(got[i] - got[i - 1], 1000 / 30 + 1) << "picture " << i << " missing";
    EXPECT_LE(got.size(), all.size());
  }
  for (const Publication::Status& st : states) EXPECT_NE(st.state, State::Refused) << st.reason;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orbelle::test
