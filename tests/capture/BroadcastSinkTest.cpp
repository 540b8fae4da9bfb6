// A broadcast fed by the capture layer alone: the built-in test sources'
// outputs have the broadcast as their sink, with no screen in between, and
// the broadcast is detached and destroyed while the capture goes on.

#include <gtest/gtest.h>

#include <memory>

#include "capture/BroadcastFixture.h"
#include "capture/CaptureSession.h"
#include "capture/CaptureTestSupport.h"
#include "capture/TestSources.h"
#include "engine/Broadcast.h"
#include "support/NginxRtmp.h"
#include "support/Recording.h"

namespace orbelle::test {
namespace {

constexpr std::chrono::seconds kSettle{30};

TEST(BroadcastSink, TakesTheCapturedFramesStraightFromTheOutputsAndMayGoOnceDetached) {
  ASSERT_TRUE(testsources::requested()) << "run with ORBELLE_TEST_SOURCES=1";
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  auto camera = deviceNamed(CaptureMediaType::Video, testsources::kTestPatternName);
  auto microphone = deviceNamed(CaptureMediaType::Sound, testsources::kTestToneName);
  ASSERT_TRUE(camera && microphone);
  std::string error;
  ASSERT_TRUE(camera->open(&error)) << error;
  ASSERT_TRUE(microphone->open(&error)) << error;

  auto broadcast = std::make_unique<Broadcast>(Broadcast::Events{
      [](bool, uint64_t) {}, [](uint64_t) {}, [](const StreamError&, uint64_t) {}});
  ASSERT_TRUE(broadcast->startStream(smallPlan(server.url("sunk"))));

  auto video = std::make_shared<CaptureDecompressedVideoOutput>();
  auto audio = std::make_shared<CaptureDecompressedAudioOutput>();
  video->setPixelBufferAttributes({320, 240, kCVPixelFormatType_422YpCbCr8});
  // What went to the broadcast, counted after each call, so the test can wait on it.
  Recorder<bool> pictures, sounds;
  Broadcast* target = broadcast.get();
  video->setSink([target, &pictures](PixelBuffer& picture, const SampleBuffer& times) {
    target->streamVideoFrame(picture, times);
    pictures.add(true);
  });
  audio->setSink([target, &sounds](const SampleBuffer& buffer) {
    target->streamAudioFrame(buffer);
    sounds.add(true);
  });
  Recorder<bool> delegated;  // the pictures' other consumer, to see them go on
  video->setDelegate([&](CaptureDecompressedVideoOutput&, PixelBuffer&, const SampleBuffer&,
                         CaptureConnection&) { delegated.add(true); });
  CaptureSession session;  // after what its sinks and delegate use: it stops first
  ASSERT_TRUE(session.addInput(std::make_shared<CaptureDeviceInput>(microphone), &error)) << error;
  ASSERT_TRUE(session.addInput(std::make_shared<CaptureDeviceInput>(camera), &error)) << error;
  ASSERT_TRUE(session.addOutput(audio, &error)) << error;
  ASSERT_TRUE(session.addOutput(video, &error)) << error;
  session.startRunning();

  ASSERT_TRUE(pictures.waitForCount(45));
  ASSERT_TRUE(sounds.waitForCount(45));
  EXPECT_TRUE(broadcast->isStreaming()) << "every frame went out";
  const Broadcast::Health health = broadcast->health();
  EXPECT_GT(health.engine.picturesEncoded, 0u);
  EXPECT_GT(health.engine.soundFramesEncoded, 0u);

  // The screen's way out: stop, detach while frames flow, and let it go.
  broadcast->stopStream();
  video->setSink({});
  audio->setSink({});
  ASSERT_TRUE(broadcast->waitUntilSettled(kSettle));
  broadcast.reset();
  const size_t sunkPictures = pictures.size(), sunkSounds = sounds.size();
  ASSERT_TRUE(delegated.waitForCount(delegated.size() + 15)) << "the capture goes on";
  EXPECT_EQ(pictures.size(), sunkPictures);
  EXPECT_EQ(sounds.size(), sunkSounds);
  session.stopRunning();
  camera->close();
  microphone->close();
  server.stop();

  const Recording rec = readRecording(server.recordingPath("sunk"));
  ASSERT_TRUE(rec.opened) << rec.error;
  const RecordedStream* v = rec.find("video");
  const RecordedStream* a = rec.find("audio");
  ASSERT_TRUE(v && a);
  EXPECT_EQ(v->width, 320);
  EXPECT_EQ(v->height, 240);
  EXPECT_FALSE(v->packets.empty());
  EXPECT_FALSE(a->packets.empty());
}

}  // namespace
}  // namespace orbelle::test
