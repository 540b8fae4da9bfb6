// orbelle-publish broadcasting from capture devices: the built-in test
// sources (ORBELLE_TEST_SOURCES=1) to a local nginx-rtmp, recorded and read back.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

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
  const CommandResult run =
      runCommand({ORBELLE_PUBLISH_BIN, "--url", "rtmp://127.0.0.1:9/live/none", "--video",
                  "device:No Such", "--audio", "device:Test Tone", "--seconds", "1"},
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

// --audio-codec chooses the sound's codec, MP3 unless asked; a codec the tool
// does not know is a mistake on the command line.
TEST(PublishDevices, AudioCodecOptionChoosesTheSoundCodec) {
  struct Row {
    const char* name;
    std::vector<std::string> options;
    int exitCode;
    const char* codec;  // in the file published to; null: none written
  };
  const Row rows[] = {
      {"none given", {}, 0, "mp3"},
      {"mp3", {"--audio-codec", "mp3"}, 0, "mp3"},
      {"aac", {"--audio-codec", "aac"}, 0, "aac"},
      {"an unknown codec", {"--audio-codec", "opus"}, 2, nullptr},
  };
  const std::string dir = makeTempDir("orbelle-publish-codec-");
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string file = dir + "/" + std::to_string(++n) + ".flv";
    std::vector<std::string> command{
        ORBELLE_PUBLISH_BIN, "--url",    file, "--video",   "test", "--audio", "test", "--size",
        "160x120",           "--preset", "0",  "--seconds", "2"};
    command.insert(command.end(), r.options.begin(), r.options.end());
    const CommandResult run = runCommand(command, kTestSources);
    ASSERT_EQ(run.exitCode, r.exitCode) << run.output;
    if (!r.codec) {
      EXPECT_FALSE(std::ifstream(file).good()) << "refused before publishing";
      continue;
    }
    const Recording published = readRecording(file);
    ASSERT_TRUE(published.opened) << published.error;
    const RecordedStream* audio = published.find("audio");
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->codec, r.codec);
    EXPECT_EQ(audio->channels, 1);
    EXPECT_EQ(audio->sampleRate, 44100);
    EXPECT_GT(audio->durationMs(), 1500);
  }
  removeTree(dir);
}

// --stats: a line of figures a second on standard error, the log elsewhere.
TEST(PublishDevices, StatsPrintTheHealthOnceASecond) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  const std::string log = server.recordingPath("stats") + ".log";
  // Only standard error is kept, in place of standard output.
  const CommandResult run = runCommand(
      {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1 >/dev/null", ORBELLE_PUBLISH_BIN, "--url",
       server.url("stats"), "--video", "device:Test Pattern", "--audio", "device:Test Tone",
       "--seconds", "3.5", "--preset", "0", "--vbitrate", "800", "--stats", "--log", log},
      kTestSources);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::regex line(
      R"(time=00:00:([0-9][0-9]) rate=[0-9]+kbit/s fps=[0-9]+\.[0-9] drop=[0-9]+/[0-9]+/[0-9]+ reconnects=0)");
  std::istringstream lines(run.output);
  int figures = 0;
  for (std::string l; std::getline(lines, l);) {
    // The tool's own notes (the key on its command line) are not figures.
    if (l.rfind("orbelle-publish: ", 0) == 0) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    EXPECT_EQ(std::stoi(m[1].str()), ++figures) << "one line a second, in order";
  }
  // The capture ran 3.5 s at least, however slow the machine.
  EXPECT_GE(figures, 3) << run.output;
  std::ifstream logged(log);
  std::string first;
  EXPECT_TRUE(std::getline(logged, first)) << "the log went to its file";
}

}  // namespace
}  // namespace orbelle::test
