// orbelle-publish losing its publication: the server goes away once in the
// middle of a run and comes back; the tool retries as the window does, goes
// on to the end of its run and ends well. The retry spacing is the real one
// (501 ticks, 8.35 s): the tool runs 25 s. What is no lost publication (a
// refused first start, a file that cannot be written, a device unplugged)
// still ends the run with failure.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "support/NginxRtmp.h"
#include "support/Process.h"
#include "support/PulseAudioFixture.h"
#include "support/Recording.h"

namespace orbelle::test {
namespace {

// Bounds the waits on the tool and the server; never reached when all is well.
constexpr std::chrono::seconds kBound{60};

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Looks at `ready` every few milliseconds until it holds or `kBound` passed:
// what is awaited happens in another process.
bool waitFor(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Whether the recording the server is still writing holds some sound and,
// when `pictures`, a second of pictures already.
bool publishedMedia(const std::string& path, bool pictures = true) {
  if (!std::filesystem::exists(path)) return false;
  const Recording rec = readRecording(path);
  const RecordedStream* video = rec.find("video");
  const RecordedStream* audio = rec.find("audio");
  return (!pictures || (video && video->packets.size() >= 15)) && audio &&
         audio->packets.size() >= 10;
}

// "HH:MM:SS" in seconds.
int seconds(const std::string& clock) {
  return std::stoi(clock.substr(0, 2)) * 3600 + std::stoi(clock.substr(3, 2)) * 60 +
         std::stoi(clock.substr(6, 2));
}

// Both kinds of source go through the broadcast: pictures and sound made by
// the tool's own threads, and capture devices (the built-in test sources)
// fed by the capture layer's threads.
struct Case {
  const char* name;
  std::vector<std::string> sources;
  Environment environment;
};

TEST(PublishReconnection, ALostPublicationIsRetriedAndTheRunEndsWell) {
  const Case cases[] = {
      {"synthetic sources", {"--video", "test", "--audio", "test", "--realtime"}, {}},
      {"capture devices",
       {"--video", "device:Test Pattern", "--audio", "device:Test Tone"},
       {{"ORBELLE_TEST_SOURCES", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NginxRtmp server;
    ASSERT_TRUE(server.running());
    const std::string recording = server.recordingPath("again");
    const std::string firstRecording = server.directory() + "/first.flv";
    const std::string output = server.directory() + "/publish.out";
    const std::string log = server.directory() + "/publish.log";
    std::vector<std::string> argv = {ORBELLE_PUBLISH_BIN,     "--url=" + server.url("again"),
                                     "--size=320x240",        "--fps=15",
                                     "--seconds=25",          "--preset=0",
                                     "--vbitrate=500",        "--abitrate=64",
                                     "--keyframe-interval=1", "--stats",
                                     "--log=" + log};
    argv.insert(argv.end(), c.sources.begin(), c.sources.end());
    const pid_t tool = spawnProcess(argv, c.environment, output);
    ASSERT_GT(tool, 0);

    // The first publication is under way: the server has recorded a second
    // of pictures and some sound (a camera may start after the microphone).
    if (!waitFor([&] { return publishedMedia(recording); })) {
      stopProcess(tool);
      FAIL() << "nothing published\n" << readAll(output);
    }
    // The server goes away; its recording of the first publication is kept
    // aside, as the second publication would replace it.
    server.stop();
    std::filesystem::rename(recording, firstRecording);
    const bool lost = waitFor(
        [&] { return readAll(output).find("the publication was lost") != std::string::npos; });
    server.start();
    if (!lost) {
      stopProcess(tool);
      FAIL() << "the loss was not noticed\n" << readAll(output);
    }

    const int exitCode = waitProcess(tool, static_cast<int>(kBound.count() * 1000));
    if (exitCode == -2) stopProcess(tool);
    const std::string text = readAll(output);
    ASSERT_EQ(exitCode, 0) << text;
    server.stop();

    // The figures count the reconnection from the moment it happened; the
    // tool says the loss and the reconnection, at least 8.35 s apart.
    const std::regex statsLine(
        R"(time=[0-9:]+ rate=[0-9]+kbit/s fps=[0-9]+\.[0-9] drop=[0-9]+/[0-9]+/[0-9]+ reconnects=([0-9]+))");
    const std::regex lostLine(
        R"(orbelle-publish: ([0-9]{2}:[0-9]{2}:[0-9]{2}) the publication was lost; retrying at least 8\.35 s apart)");
    const std::regex againLine(
        R"(orbelle-publish: ([0-9]{2}:[0-9]{2}:[0-9]{2}) published again \(reconnection 1\))");
    std::vector<int> reconnects;
    std::vector<std::string> lostAt, againAt;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
      std::smatch m;
      if (std::regex_match(l, m, statsLine)) reconnects.push_back(std::stoi(m[1].str()));
      if (std::regex_match(l, m, lostLine)) lostAt.push_back(m[1].str());
      if (std::regex_match(l, m, againLine)) againAt.push_back(m[1].str());
    }
    ASSERT_FALSE(reconnects.empty()) << text;
    EXPECT_EQ(reconnects.front(), 0) << text;
    EXPECT_EQ(reconnects.back(), 1) << text;
    EXPECT_TRUE(std::is_sorted(reconnects.begin(), reconnects.end())) << text;
    ASSERT_EQ(lostAt.size(), 1u) << text;
    ASSERT_EQ(againAt.size(), 1u) << text;
    EXPECT_GE(seconds(againAt[0]) - seconds(lostAt[0]), 8) << text;
    EXPECT_NE(text.find("orbelle-publish: the publication was lost 1 time and published again "
                        "1 time; what was captured while it was lost was not published"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("captured "), std::string::npos) << text;

    // The log tells of the one loss as the window's does.
    const std::string logged = readAll(log);
    size_t disconnected = 0;
    for (const char* what : {"Disconnected video\n", "Disconnected audio\n"})
      for (size_t at = logged.find(what); at != std::string::npos; at = logged.find(what, at + 1))
        ++disconnected;
    EXPECT_EQ(disconnected, 1u) << logged;
    EXPECT_NE(logged.find("published again (reconnection 1)"), std::string::npos) << logged;

    // The server recorded both publications; each is an ordinary one that
    // opens with a key frame, and the second runs to the end of the run.
    for (const std::string& path : {firstRecording, recording}) {
      SCOPED_TRACE(path);
      const Recording rec = readRecording(path);
      ASSERT_TRUE(rec.opened) << rec.error;
      const RecordedStream* video = rec.find("video");
      const RecordedStream* audio = rec.find("audio");
      ASSERT_TRUE(video && audio) << rec.streams.size() << " streams";
      EXPECT_EQ(video->codec, "h264");
      EXPECT_EQ(audio->codec, "mp3");
      ASSERT_FALSE(video->packets.empty());
      EXPECT_TRUE(video->packets.front().key);
      EXPECT_FALSE(audio->packets.empty());
    }
    const Recording second = readRecording(recording);
    ASSERT_NE(second.find("video"), nullptr);
    EXPECT_GT(second.find("video")->durationMs(), 3000);
  }
}

// Only standard error, in place of standard output.
CommandResult runForErrors(std::vector<std::string> argv, const Environment& environment) {
  argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1 >/dev/null"});
  return runCommand(argv, environment);
}

// What still ends a run with failure, whatever the source: a first start the
// server refuses (the engine's reason is said), and a file that cannot be
// written (not written again from its start by a retry).
TEST(PublishReconnection, WhatStillEndsTheRunWithFailure) {
  const std::string refused = "rtmp://127.0.0.1:" + std::to_string(freeTcpPort()) + "/live/x";
  const Case sources[] = {
      {"synthetic sources", {"--video", "test", "--audio", "test"}, {}},
      {"capture devices",
       {"--video", "device:Test Pattern", "--audio", "device:Test Tone"},
       {{"ORBELLE_TEST_SOURCES", "1"}}},
  };
  char folder[] = "/tmp/orbelle-ends-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string cut = std::string(folder) + "/cut.flv";
  const struct {
    const char* name;
    std::string address;
    std::string said;
    std::vector<std::string> wrapper;
  } ends[] = {
      {"a refused first start", refused, "Unable to open the stream output: error: ", {}},
      {"a full disk", "/dev/full", "orbelle-publish: cannot write /dev/full: ", {}},
      // Wherever the limit falls, the last writes at the stop included.
      {"a file cut by a size limit",
       cut,
       "orbelle-publish: cannot write " + cut,
       {"prlimit", "--fsize=65536", "--"}},
  };
  for (const Case& c : sources) {
    for (const auto& end : ends) {
      SCOPED_TRACE(std::string(c.name) + ", " + end.name);
      std::remove(cut.c_str());
      std::vector<std::string> argv = end.wrapper;
      for (const std::string& a :
           {std::string(ORBELLE_PUBLISH_BIN), "--url=" + end.address, std::string("--size=320x240"),
            std::string("--seconds=5"), std::string("--preset=0"), std::string("--log=/dev/null")})
        argv.push_back(a);
      argv.insert(argv.end(), c.sources.begin(), c.sources.end());
      const CommandResult run = runForErrors(argv, c.environment);
      EXPECT_EQ(run.exitCode, 1) << run.output;
      EXPECT_NE(run.output.find(end.said), std::string::npos) << run.output;
      EXPECT_EQ(run.output.find("retrying"), std::string::npos) << run.output;
      if (end.address == "/dev/full") {
        EXPECT_NE(run.output.find("No space left on device"), std::string::npos) << run.output;
      }
    }
  }
  // Sound the engine cannot take ends a file run in its own words.
  const std::string unsigned32 = std::string(folder) + "/u32.flv";
  const CommandResult run =
      runForErrors({ORBELLE_PUBLISH_BIN, "--url=" + unsigned32, "--video=none", "--audio=test",
                    "--audio-format=u32", "--seconds=2", "--log=/dev/null"},
                   {});
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_NE(run.output.find("orbelle-publish: cannot write " + unsigned32 +
                            ": Incompatible input sample format."),
            std::string::npos)
      << run.output;
  std::remove(unsigned32.c_str());
  std::remove(cut.c_str());
  rmdir(folder);
}

// Sound the engine cannot take is no lost publication: a published run
// starts the broadcast afresh once, and when that fails again it ends with
// failure and the reason, never with status 0 while the server took every
// picture.
TEST(PublishReconnection, SoundItCannotTakeEndsAPublishedRunWithFailure) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  const CommandResult run =
      runForErrors({ORBELLE_PUBLISH_BIN, "--url=" + server.url("u32"), "--size=320x240",
                    "--preset=0", "--video=test", "--audio=test", "--audio-format=u32",
                    "--realtime", "--seconds=20", "--log=/dev/null"},
                   {});
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_NE(run.output.find("Incompatible input sample format."), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("failed again right after a fresh start"), std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("it was still lost at the end"), std::string::npos) << run.output;
}

// A microphone unplugged while it is broadcast ends the run with failure, as
// before: that is no lost publication to retry. The microphone is a real
// device of a throwaway PulseAudio server.
TEST(PublishReconnection, ARemovedDeviceStillEndsTheRunWithFailure) {
  PulseAudioFixture pulse;
  std::string error;
  ASSERT_TRUE(pulse.start(&error)) << error;  // the tool inherits its address
  const int module = pulse.addMicrophone("orbelle_publish_mic", "OrbellePublishMic");
  ASSERT_GE(module, 0);
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  const std::string output = server.directory() + "/publish.out";
  const pid_t tool =
      spawnProcess({ORBELLE_PUBLISH_BIN, "--url=" + server.url("removed"), "--video=none",
                    "--audio=device:OrbellePublishMic", "--seconds=120", "--log=/dev/null"},
                   {{"ORBELLE_TEST_SOURCES", "0"}}, output);
  ASSERT_GT(tool, 0);
  if (!waitFor([&] { return publishedMedia(server.recordingPath("removed"), false); })) {
    stopProcess(tool);
    FAIL() << "nothing published\n" << readAll(output);
  }

  ASSERT_TRUE(pulse.unloadModule(module));
  const int exitCode = waitProcess(tool, static_cast<int>(kBound.count() * 1000));
  if (exitCode == -2) stopProcess(tool);
  const std::string text = readAll(output);
  EXPECT_EQ(exitCode, 1) << text;
  EXPECT_NE(text.find("capture device removed: OrbellePublishMic"), std::string::npos) << text;
}

}  // namespace
}  // namespace orbelle::test
