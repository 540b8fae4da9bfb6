// A broadcast of the built-in test pattern through the capture layer and the
// engine to nginx-rtmp over a link that is slowed to a third of the chosen
// rate for a while and then given back.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "engine/QAVStream.h"
#include "support/NginxRtmp.h"
#include "support/TestPatternCapture.h"
#include "support/ThrottledRelay.h"

namespace orbelle::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kChosenKbps = 1500;

struct SlowLinkRun {
  int32_t lowestRate = 0;    // the encoder's, while the link was slow
  QAVStream::Counters slow;  // at the end of the slow spell
  QAVStream::Counters last;  // when the run ended
};

// Broadcasts for `fullBefore`, then `slowFor` at a third of the chosen rate,
// then until `recovered` answers true of the counters (at most 90 s).
SlowLinkRun broadcast(bool adaptive, std::chrono::seconds fullBefore, std::chrono::seconds slowFor,
                      const std::function<bool(const QAVStream::Counters&)>& recovered) {
  SlowLinkRun run;
  NginxRtmp server;
  EXPECT_TRUE(server.running());
  ThrottledRelay relay(server.port());
  EXPECT_GT(relay.port(), 0);

  auto session = std::make_shared<QAVStream>();
  session->setHasVideo(true);
  session->setPFps(30), session->setPWidth(1280), session->setPHeight(720);
  session->setVideoBitrate(kChosenKbps);
  // ultrafast keeps the encoder's own cost small: only the link may hold it back.
  session->setPreset(0), session->setTune(0), session->setProfile(0), session->setLevel(12);
  session->setBframes(0), session->setRef_frames(1), session->setKeyframe_interval(2);
  session->setParallel(1);
  session->setAdaptiveBitrate(adaptive);
  session->setCStreamName("rtmp://127.0.0.1:" + std::to_string(relay.port()) + "/live/slow");
  EXPECT_TRUE(session->startStream());

  TestPatternCapture camera(1280, 720, 30, [&](PixelBuffer& picture, const SampleBuffer& times) {
    session->streamVideoFrame(&picture, &times, nullptr);
  });
  if (!camera.ok()) {
    ADD_FAILURE() << camera.error();
    return run;
  }
  camera.start();

  std::this_thread::sleep_for(fullBefore);
  relay.setRate(int64_t{kChosenKbps} * 1000 / 3);
  run.lowestRate = kChosenKbps;
  for (const auto until = Clock::now() + slowFor; Clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    run.lowestRate = std::min(run.lowestRate, session->counters().videoBitrate);
  }
  run.slow = session->counters();
  relay.setRate(0);
  for (const auto giveUp = Clock::now() + 90s;
       !recovered(session->counters()) && Clock::now() < giveUp;)
    std::this_thread::sleep_for(100ms);
  run.last = session->counters();

  camera.stop();
  session->stopStream();
  return run;
}

TEST(AdaptiveBitrate, FollowsASlowLinkDownAndBackWithoutDroppingPictures) {
  const SlowLinkRun off =
      broadcast(false, 4s, 10s, [](const QAVStream::Counters&) { return true; });
  // Off, the rate stays the chosen one; what the link cannot take waits in
  // the publication's queue, never in front of the encoder.
  EXPECT_EQ(off.lowestRate, kChosenKbps) << "off, the rate is the chosen one";

  const SlowLinkRun on = broadcast(
      true, 4s, 20s, [](const QAVStream::Counters& c) { return c.videoBitrate >= kChosenKbps; });
  // It fell below what the link carries, never below a quarter, and went on
  // trying a little higher now and then.
  EXPECT_LE(on.lowestRate, kChosenKbps / 3);
  EXPECT_GE(on.lowestRate, kChosenKbps / 4);
  EXPECT_EQ(on.last.videoBitrate, kChosenKbps) << "and came back once the link did";
  EXPECT_EQ(on.slow.picturesNotSent, 0u);
}

}  // namespace
}  // namespace orbelle::test
