// orbelle-publish broadcasting from capture devices: the built-in test
// sources (ORBELLE_TEST_SOURCES=1) to a local nginx-rtmp, recorded and read back.

#include <gtest/gtest.h>

#include "support/NginxRtmp.h"
#include "support/Process.h"
#include "support/Recording.h"

namespace orbelle::test {
namespace {

const Environment kTestSources{{"ORBELLE_TEST_SOURCES", "1"}};

TEST(PublishDevices, ListsTheTestSourcesByKind) {
  const CommandResult listed = runCommand({ORBELLE_PUBLISH_BIN, "--list-devices"}, kTestSources);
  ASSERT_EQ(listed.exitCode, 0);
  EXPECT_NE(listed.output.find("video\tTest Pattern\n"), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("sound\tTest Tone\n"), std::string::npos) << listed.output;
}

TEST(PublishDevices, UnknownDeviceIsRefusedBeforeConnecting) {
  const CommandResult run = runCommand(
      {ORBELLE_PUBLISH_BIN, "--url", "rtmp://127.0.0.1:9/live/none", "--video", "device:No Such",
       "--audio", "device:Test Tone", "--seconds", "1"},
      kTestSources);
  EXPECT_EQ(run.exitCode, 1);
}

// Five seconds of both test sources: the picture at the camera's own size
// whatever --size asks, the sound as mono MP3.
TEST(PublishDevices, BothTestSourcesPublishAtTheCamerasOwnSize) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  const CommandResult run = runCommand(
      {ORBELLE_PUBLISH_BIN, "--url", server.url("devices"), "--video", "device:Test Pattern",
       "--audio", "device:Test Tone", "--size", "320x240", "--fps", "30", "--seconds", "5",
       "--preset", "0", "--vbitrate", "800", "--abitrate", "64"},
      kTestSources);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("(1280x720)"), std::string::npos) << run.output;
  server.stop();

  const Recording recording = readRecording(server.recordingPath("devices"));
  ASSERT_TRUE(recording.opened) << recording.error;
  const RecordedStream* video = recording.find("video");
  const RecordedStream* audio = recording.find("audio");
  ASSERT_TRUE(video && audio);
  EXPECT_EQ(video->codec, "h264");
  EXPECT_EQ(video->width, 1280);
  EXPECT_EQ(video->height, 720);
  EXPECT_FALSE(video->packets.empty());
  EXPECT_EQ(audio->codec, "mp3");
  EXPECT_EQ(audio->channels, 1);
  EXPECT_EQ(audio->sampleRate, 44100);
  EXPECT_GT(audio->durationMs(), 3000);
  EXPECT_GT(video->durationMs(), 3000);
}

}  // namespace
}  // namespace orbelle::test
