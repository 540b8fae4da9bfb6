#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "capture/BroadcastFixture.h"
#include "capture/CaptureTestSupport.h"
#include "engine/Broadcast.h"
#include "engine/BroadcastReport.h"
#include "platform/TickCount.h"
#include "support/LogCapture.h"
#include "support/NginxRtmp.h"
#include "support/Recording.h"
#include "support/SetTicks.h"
#include "support/ThrottledRelay.h"
#include "tests/engine/HandClock.h"
#include "tools/synthetic/SyntheticSources.h"

namespace orbelle::test {
namespace {

constexpr int64_t kNs = 1'000'000'000;
// Bounds a wait for the broadcast's worker; never reached when all is well.
constexpr std::chrono::seconds kSettle{30};

// Capture until the server's loss shows, within a bounded number of frames.
bool captureUntilLost(BroadcastFixture& f) {
  for (int i = 0; i < 300 && f.losses == 0; ++i) f.capture();
  return f.losses > 0;
}

TEST(Broadcast, LossAndReconnectionAtLeast501TicksApart) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  SetTicks ticks(1000);
  LogCapture log;
  BroadcastFixture f;
  EXPECT_EQ(f.broadcast.state(), Broadcast::State::Idle);
  ASSERT_TRUE(f.broadcast.startStream(f.plan(server.url("chan"))));
  EXPECT_EQ(f.starts, 1);
  EXPECT_EQ(f.broadcast.state(), Broadcast::State::Live);
  for (int i = 0; i < 30; ++i) f.capture();

  server.stop();
  ASSERT_TRUE(captureUntilLost(f));
  EXPECT_FALSE(f.broadcast.isStreaming());
  EXPECT_TRUE(f.broadcast.isDisconnected());
  EXPECT_EQ(f.broadcast.state(), Broadcast::State::Lost);
  EXPECT_EQ(f.broadcast.disconnectedTime(), 1000u);
  EXPECT_EQ(log.count("Disconnected video") + log.count("Disconnected audio"), 1);
  EXPECT_NE(f.broadcast.session(), nullptr) << "the failed session is held until the retry";

  // Nothing before 501 ticks, whatever arrives.
  ticks.set(1500);
  f.capture();
  EXPECT_EQ(f.retries, 0);
  EXPECT_EQ(f.broadcast.disconnectedTime(), 1000u);

  // A retry at 501 ticks finds the server still down: it fails quietly and
  // the next one waits another 501 ticks.
  ticks.set(1501);
  f.capture();
  EXPECT_EQ(f.broadcast.disconnectedTime(), 1501u);
  EXPECT_NE(f.broadcast.session(), nullptr) << "the encoders go on through the outage";
  ASSERT_TRUE(f.broadcast.waitUntilSettled(kSettle));  // the retry connects on the worker
  EXPECT_TRUE(f.broadcast.isDisconnected());
  EXPECT_EQ(f.broadcast.state(), Broadcast::State::Lost);
  EXPECT_EQ(f.failures, 0) << "a retry's failure is not reported";
  ticks.set(2001);
  f.capture();
  EXPECT_EQ(f.broadcast.disconnectedTime(), 1501u);

  server.start();
  ticks.set(2002);
  f.capture();
  ASSERT_TRUE(f.broadcast.waitUntilSettled(kSettle));
  EXPECT_EQ(f.retries, 1);
  EXPECT_TRUE(f.broadcast.isStreaming());
  EXPECT_FALSE(f.broadcast.isDisconnected());
  EXPECT_EQ(f.broadcast.state(), Broadcast::State::Live);
  for (int i = 0; i < 60; ++i) f.capture();
  f.broadcast.stopStream();
  const Broadcast::State stopping = f.broadcast.state();
  EXPECT_TRUE(stopping == Broadcast::State::Stopping || stopping == Broadcast::State::Idle);
  ASSERT_TRUE(f.broadcast.waitUntilSettled(kSettle));  // the drain
  EXPECT_EQ(f.broadcast.state(), Broadcast::State::Idle);
  server.stop();

  // The new publication is recorded (it replaced the earlier recording).
  const Recording rec = readRecording(server.recordingPath("chan"));
  ASSERT_TRUE(rec.opened) << rec.error;
  ASSERT_NE(rec.find("video"), nullptr);
  ASSERT_NE(rec.find("audio"), nullptr);
  EXPECT_GE(rec.find("video")->packets.size(), 50u);
}

TEST(Broadcast, TickCounterWrappingBetweenLossAndRetry) {
  struct Case {
    const char* name;
    uint32_t lossAt, retryAt;
    bool retries;
  } cases[] = {
      {"wrap, 500 ticks", 0xFFFFFF00u, 0xFFFFFF00u + 500u, false},
      {"wrap, 501 ticks", 0xFFFFFF00u, 0xFFFFFF00u + 501u, true},
      {"loss at the last tick", 0xFFFFFFFFu, 501u, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NginxRtmp server;
    ASSERT_TRUE(server.running());
    SetTicks ticks(c.lossAt);
    BroadcastFixture f;
    ASSERT_TRUE(f.broadcast.startStream(f.plan(server.url("wrap"))));
    server.stop();
    ASSERT_TRUE(captureUntilLost(f));
    server.start();
    ticks.set(c.retryAt);
    f.capture();
    ASSERT_TRUE(f.broadcast.waitUntilSettled(kSettle));
    EXPECT_EQ(f.broadcast.isStreaming(), c.retries);
    f.broadcast.stopStream();
  }
}

TEST(Broadcast, StopEndsAPendingReconnection) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  SetTicks ticks(100);
  BroadcastFixture f;
  ASSERT_TRUE(f.broadcast.startStream(f.plan(server.url("stop"))));
  server.stop();
  ASSERT_TRUE(captureUntilLost(f));
  f.broadcast.stopStream();
  EXPECT_FALSE(f.broadcast.isDisconnected());
  EXPECT_EQ(f.broadcast.session(), nullptr) << "the failed session is released";
  server.start();
  ticks.advance(10000);
  f.capture();
  EXPECT_EQ(f.retries, 0);
  EXPECT_FALSE(f.broadcast.isStreaming());
}

// The largest step between consecutive packet times, in milliseconds,
// ordered by presentation time (pictures arrive in decoding order).
int64_t largestStepMs(const RecordedStream& stream) {
  std::vector<int64_t> times;
  for (const RecordedPacket& p : stream.packets) times.push_back(p.pts);
  std::sort(times.begin(), times.end());
  int64_t largest = 0;
  for (size_t i = 1; i < times.size(); ++i) largest = std::max(largest, times[i] - times[i - 1]);
  return largest;
}

// Two outages of the publication: the recording holds every picture and
// every piece of sound the encoders made from start to stop, and each new
// publication begins with a key frame.
TEST(Broadcast, RecordingKeepsEverySecondThroughOutages) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  char folder[] = "/tmp/orbelle-recording-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string file = std::string(folder) + "/broadcast.mkv";
  SetTicks ticks(1000);
  BroadcastFixture f;
  Broadcast::Plan plan = f.plan(server.url("kept"));
  plan.recordingPath = file;
  ASSERT_TRUE(f.broadcast.startStream(std::move(plan)));
  for (int i = 0; i < 30; ++i) f.capture();

  for (int outage = 1; outage <= 2; ++outage) {
    SCOPED_TRACE(outage);
    server.stop();
    ASSERT_TRUE(captureUntilLost(f));
    for (int i = 0; i < 45; ++i) f.capture();  // 1.5 s with nowhere to publish
    server.start();
    ticks.advance(Broadcast::kRetrySpacingTicks);
    f.capture();
    ASSERT_TRUE(f.broadcast.waitUntilSettled(kSettle));
    ASSERT_TRUE(f.broadcast.isStreaming());
    EXPECT_EQ(f.retries, outage);
    const Broadcast::Health h = f.broadcast.health();
    EXPECT_TRUE(h.recording);
    EXPECT_GT(h.recordingBytes, 0u);
    for (int i = 0; i < 60; ++i) f.capture();
  }
  const uint64_t encoded = f.broadcast.health().engine.picturesEncoded;
  f.broadcast.stopStream();
  ASSERT_TRUE(f.broadcast.waitUntilSettled(kSettle));
  EXPECT_EQ(f.broadcast.lastRecordingError(), "");
  server.stop();

  const Recording rec = readRecording(file);
  ASSERT_TRUE(rec.opened) << rec.error;
  const RecordedStream* video = rec.find("video");
  const RecordedStream* audio = rec.find("audio");
  ASSERT_NE(video, nullptr);
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(video->packets.size(), encoded);
  EXPECT_EQ(encoded, static_cast<uint64_t>(f.frame));
  EXPECT_LE(largestStepMs(*video), 2 * 1000 / 30 + 1) << "pictures are missing";
  EXPECT_LE(largestStepMs(*audio), 2 * 1152 * 1000 / 44100 + 1) << "sound is missing";
  EXPECT_GE(audio->durationMs(), video->durationMs() - 500);

  // The server's last publication began as a new one: a key frame first,
  // its clock from zero.
  const Recording last = readRecording(server.recordingPath("kept"));
  ASSERT_TRUE(last.opened) << last.error;
  ASSERT_NE(last.find("video"), nullptr);
  ASSERT_FALSE(last.find("video")->packets.empty());
  EXPECT_TRUE(last.find("video")->packets.front().key);
  EXPECT_LT(last.find("video")->packets.front().dts, 500);
  std::filesystem::remove_all(folder);
}

// Captures, a picture and its sound at a time, with a short pause between,
// until `done` holds or a bound is reached (which never happens when all is
// well).
template <class Done>
bool captureUntil(BroadcastFixture& f, Done done) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    f.capture();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A link that hangs with its connections left open: nothing moves, and
// neither end hears of it. The channel and a destination through it are
// taken as lost and their connections closed; once the link moves again both
// are published again. The server holds a stream name for as long as its
// publisher's connection lasts: a new connection opened before the old one
// is closed would be refused with "Already publishing" for as long as the old
// one stays.
TEST(Broadcast, ChannelAndDestinationComeBackAfterALinkThatHung) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  ThrottledRelay link(server.port());
  ASSERT_GT(link.port(), 0);
  SetTicks ticks(1000);
  LogCapture log;
  BroadcastFixture f;
  const std::string via = "rtmp://127.0.0.1:" + std::to_string(link.port()) + "/live";
  Broadcast::Plan plan = f.plan(via + "/chan");
  plan.destinations.push_back({"second", via, "dest"});
  ASSERT_TRUE(f.broadcast.startStream(std::move(plan)));
  using D = Publication::State;
  auto destination = [&] { return f.broadcast.health().destinations.at(0); };
  ASSERT_TRUE(captureUntil(f, [&] { return destination().state == D::Live; }));

  // Held still: a bit a second passes. Captured as fast as it comes, the
  // backlog grows past what either publication may hold.
  link.setRate(1);
  for (int i = 0; i < 6000 && f.losses == 0; ++i) f.capture();
  ASSERT_EQ(f.losses, 1) << "the channel was never taken as lost";
  EXPECT_EQ(f.broadcast.state(), Broadcast::State::Lost);
  ASSERT_TRUE(captureUntil(f, [&] { return destination().state != D::Live; }));

  link.setRate(0);
  // The channel tries again on its spacing: a captured frame at least 501
  // ticks after the last attempt begins one. A server may still be taking
  // the end of the old connection when the first comes.
  for (int attempt = 0; attempt < 5 && !f.broadcast.isStreaming(); ++attempt) {
    ticks.advance(Broadcast::kRetrySpacingTicks);
    f.capture();
    ASSERT_TRUE(f.broadcast.waitUntilSettled(kSettle));
  }
  ASSERT_TRUE(f.broadcast.isStreaming()) << f.broadcast.health().engine.bytesWritten;
  EXPECT_EQ(f.retries, 1);
  ASSERT_TRUE(captureUntil(f, [&] { return destination().state == D::Live; }))
      << destination().reason;
  const uint64_t encoded = f.broadcast.health().engine.picturesEncoded;
  ASSERT_TRUE(
      captureUntil(f, [&] { return f.broadcast.health().engine.picturesEncoded > encoded + 60; }));
  f.broadcast.stopStream();
  ASSERT_TRUE(f.broadcast.waitUntilSettled(kSettle));
  server.stop();

  // Each publication after the hang began as a new one: a key frame first,
  // its clock from zero.
  for (const char* name : {"chan", "dest"}) {
    SCOPED_TRACE(name);
    const Recording rec = readRecording(server.recordingPath(name));
    ASSERT_TRUE(rec.opened) << rec.error;
    const RecordedStream* video = rec.find("video");
    ASSERT_NE(video, nullptr);
    ASSERT_GE(video->packets.size(), 30u);
    EXPECT_TRUE(video->packets.front().key);
    EXPECT_LT(video->packets.front().dts, 500);
  }
}

// Sound the session cannot convert is the session's failure, not the
// connection's: the broadcast is never left "lost" over a live channel. It
// starts the session afresh once, and when that fails again at once it ends,
// saying why.
TEST(Broadcast, ASessionThatCannotTakeTheSoundEndsWithTheReason) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  SetTicks ticks(1000);
  LogCapture log;
  std::atomic<int> losses{0}, starts{0}, retries{0};
  std::mutex mutex;
  std::string ended;
  Broadcast broadcast(Broadcast::Events{[&](bool retry, uint64_t) { (retry ? retries : starts)++; },
                                        [&](uint64_t) { losses++; },
                                        [&](const StreamError& e, uint64_t) {
                                          std::lock_guard lock(mutex);
                                          ended = e.localizedDescription + " / " + e.reason;
                                        }});
  BroadcastFixture plans;
  ASSERT_TRUE(broadcast.startStream(plans.plan(server.url("unconvertible"))));
  MemoryPixelBuffer picture(320, 240);
  bool over = false;
  for (int64_t frame = 0; frame < 300 && !over; ++frame) {
    drawTestPicture(picture, frame);
    SampleBuffer t;
    t.presentationTime = QTTime{frame * kNs / 30, kNs, 1};
    broadcast.streamVideoFrame(picture, t);
    broadcast.streamAudioFrame(makeToneBuffer(SampleFormat::Unsigned32, 48000, 2, 1600,
                                              frame * 1600, QTTime{frame * kNs / 30, kNs, 1}));
    ASSERT_TRUE(broadcast.waitUntilSettled(kSettle));
    std::lock_guard lock(mutex);
    over = !ended.empty();
  }
  ASSERT_TRUE(over) << "the broadcast went on failing";
  ASSERT_TRUE(broadcast.waitUntilSettled(kSettle));  // the failed session's drain
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(retries, 1) << "started afresh once";
  EXPECT_EQ(losses, 1);
  EXPECT_NE(ended.find("Incompatible input sample format."), std::string::npos) << ended;
  EXPECT_NE(ended.find("failed again"), std::string::npos) << ended;
  EXPECT_EQ(broadcast.state(), Broadcast::State::Idle);
  EXPECT_FALSE(broadcast.isDisconnected()) << "never lost over a live channel";
  EXPECT_EQ(log.count("Disconnected video") + log.count("Disconnected audio"), 0)
      << "the channel itself was never lost";
}

TEST(Broadcast, FailedFirstStartLeavesNothing) {
  SetTicks ticks(5);
  BroadcastFixture f;
  const std::string refused = "rtmp://127.0.0.1:" + std::to_string(freeTcpPort()) + "/live/x";
  EXPECT_FALSE(f.broadcast.startStream(f.plan(refused)));
  EXPECT_EQ(f.failures, 1);
  EXPECT_EQ(f.broadcast.session(), nullptr);
  EXPECT_FALSE(f.broadcast.isStreaming());
  EXPECT_FALSE(f.broadcast.isDisconnected());
  EXPECT_EQ(f.broadcast.state(), Broadcast::State::Idle);
  f.capture();
  EXPECT_EQ(f.retries, 0);
}

// The report of a broadcast with known losses, against a real server
// stopped and started again: the journal reads the broadcast's health on a
// clock moved by hand, so every time in it is known exactly.
TEST(BroadcastReport, SaysEachLossWithItsReasonAndLengthAndWhatTheRecordingHolds) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  char folder[] = "/tmp/orbelle-report-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string file = std::string(folder) + "/Show.mkv";
  SetTicks ticks(1000);
  HandClock hand;
  BroadcastJournal journal(hand.clock());
  BroadcastFixture f;
  Broadcast::Plan plan = f.plan(server.url("report"));
  plan.recordingPath = file;
  journal.begin("Demo Channel", {}, "2027-01-04 20:00");
  ASSERT_TRUE(f.broadcast.startStream(std::move(plan)));
  for (int i = 0; i < 30; ++i) f.capture();
  const auto readAt = [&](int second) {
    hand.at = PolicyTime{} + std::chrono::hours(1) + std::chrono::seconds(second);
    journal.add(f.broadcast.health());
  };
  readAt(1);  // live

  // The first outage: found at 0:00:03, back at 0:00:15.
  server.stop();
  ASSERT_TRUE(captureUntilLost(f));
  readAt(3);
  readAt(10);
  server.start();
  ticks.advance(Broadcast::kRetrySpacingTicks);
  f.capture();
  ASSERT_TRUE(f.broadcast.waitUntilSettled(kSettle));
  ASSERT_TRUE(f.broadcast.isStreaming());
  for (int i = 0; i < 30; ++i) f.capture();
  readAt(15);

  // The second: found at 0:00:20 and still lost at the stop, at 0:00:30.
  server.stop();
  for (int i = 0; i < 300 && f.losses < 2; ++i) f.capture();
  ASSERT_EQ(f.losses, 2);
  readAt(20);
  readAt(29);
  hand.at += std::chrono::seconds(1);
  f.broadcast.stopStream();
  ASSERT_TRUE(f.broadcast.waitUntilSettled(kSettle));
  journal.finish(f.broadcast.lastRecordingPath(), f.broadcast.lastRecordingError());

  const std::vector<std::string> lines = journal.lines();
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  SCOPED_TRACE(all);
  // Each row: how the line begins, and words it holds besides.
  struct Row {
    const char* begins;
    std::vector<std::string> holds;
  };
  const Row rows[] = {
      {"Broadcast report: Demo Channel", {}},
      // On the air from the first reading (0:00:01) to the first loss
      // (0:00:03), and from the comeback (0:00:15) to the second (0:00:20).
      {"Started 2027-01-04 20:00, ran 0:00:30, on the air 0:00:07 of it", {}},
      {"Pictures: ", {" encoded at 320x240, 30 fps asked", " sound frames encoded"}},
      {"Dropped: 0 pictures by the capture (the computer was behind), 0 sound buffers",
       {" by the encoder (repeated or backwards capture times)", " not sent ("}},
      {"Demo Channel (the channel): lost 2 times, 1 reconnection", {}},
      {"  at 0:00:03: lost for 0:00:12 \u2014 ", {}},
      {"  at 0:00:20: still lost at the stop", {" \u2014 "}},
      {"Recording: Show.mkv", {}},
      {"  it holds the whole broadcast (0:00:30), the time the channel was lost included", {}},
  };
  ASSERT_EQ(lines.size(), std::size(rows));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(rows[i].begins);
    EXPECT_EQ(lines[i].rfind(rows[i].begins, 0), 0u) << lines[i];
    for (const std::string& words : rows[i].holds)
      EXPECT_NE(lines[i].find(words), std::string::npos) << words << " in " << lines[i];
  }
  EXPECT_EQ(journal.text(), all);
  EXPECT_EQ(reportPathBeside(file), std::string(folder) + "/Show report.txt");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace orbelle::test
