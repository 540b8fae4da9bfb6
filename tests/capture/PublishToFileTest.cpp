// orbelle-publish writing its synthetic sources to a file as fast as the
// machine goes (no --realtime): no clock paces the pictures and the sound,
// which are fed from two threads, yet the file must hold the whole run of
// both, in the order the muxer can write.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/NginxRtmp.h"
#include "support/Process.h"
#include "support/Recording.h"

namespace orbelle::test {
namespace {

// Two minutes: long enough for unpaced sources to run apart by more than
// the muxer's interleaving window (10 s). The sound comes in small buffers,
// many more of them than pictures; the pictures at the session's usual size,
// where unpaced sound ran past that window before the first picture was
// written, but few of them a second, to keep the encode cheap.
TEST(PublishToFile, UnpacedSourcesFillTheWholeRunOfBothStreams) {
  const std::string dir = makeTempDir("orbelle-publish-unpaced-");
  const std::string file = dir + "/out.flv";
  // As fast as the machine goes: no --realtime.
  std::vector<std::string> command{ORBELLE_PUBLISH_BIN, "--url", file};
  std::istringstream options(
      "--seconds 120 --video test --size 1280x720 --fps 5 --audio test --audio-samples 1024 "
      "--preset 0 --vbitrate 300 --abitrate 64");
  for (std::string option; options >> option;) command.push_back(option);
  const CommandResult run = runCommand(command);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // 120 s at 5 fps; 120 s of 48 kHz sound in 1024-sample buffers.
  EXPECT_NE(run.output.find("published 600 video frames and 5625 audio buffers"), std::string::npos)
      << run.output;

  const Recording recording = readRecording(file);
  ASSERT_TRUE(recording.opened) << recording.error;
  const RecordedStream* video = recording.find("video");
  const RecordedStream* audio = recording.find("audio");
  ASSERT_TRUE(video && audio);
  EXPECT_EQ(video->packets.size(), 600u);
  // Each covers the run, to within a picture or a few sound frames.
  EXPECT_GE(video->durationMs(), 119'500);
  EXPECT_LE(video->durationMs(), 120'500);
  EXPECT_GE(audio->durationMs(), 119'500);
  EXPECT_LE(audio->durationMs(), 120'500);
  removeTree(dir);
}

}  // namespace
}  // namespace orbelle::test
