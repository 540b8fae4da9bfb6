// orbelle-publish keeping a recording (--record) beside its publication to a
// real nginx-rtmp: the recording holds every picture and sound through two
// losses of the publication, a process killed outright leaves a file that
// plays up to about a second before the kill, and a recording that runs out
// of room stops alone, says why, and ends the run with status 1 while the
// publication goes on to the end.
//
// The sources are the tool's synthetic ones in real time: what a run holds
// is then known from the tool's own counts. The waits are on what the tool
// says (its --stats lines, its news on standard error) and on what the server
// recorded, each bounded generously.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "support/NginxRtmp.h"
#include "support/Process.h"
#include "support/Recording.h"

namespace orbelle::test {
namespace {

// Bounds each wait on the tool and the server; never reached when all is well.
constexpr std::chrono::seconds kBound{90};

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Looks at `ready` every few milliseconds until it holds or `kBound` passed:
// what is awaited happens in another process.
bool waitFor(const std::function<bool()>& ready,
             std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// "HH:MM:SS" in seconds.
int seconds(const std::string& clock) {
  return std::stoi(clock.substr(0, 2)) * 3600 + std::stoi(clock.substr(3, 2)) * 60 +
         std::stoi(clock.substr(6, 2));
}

// One --stats line: "time=00:00:03 rate=214kbit/s fps=30.0 drop=0/0/0
// reconnects=0 recording=60999" (or "recording=stopped: <reason>").
struct Stats {
  int seconds = 0;
  uint64_t drops[3] = {};
  int reconnects = 0;
  std::string recording;
};

std::vector<Stats> statsLines(const std::string& text) {
  static const std::regex line(
      R"(time=([0-9]{2}:[0-9]{2}:[0-9]{2}) rate=[0-9]+kbit/s fps=[0-9]+\.[0-9] )"
      R"(drop=([0-9]+)/([0-9]+)/([0-9]+) reconnects=([0-9]+) recording=(.*))");
  std::vector<Stats> found;
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    Stats s;
    s.seconds = seconds(m[1].str());
    for (int i = 0; i < 3; ++i) s.drops[i] = std::stoull(m[2 + i].str());
    s.reconnects = std::stoi(m[5].str());
    s.recording = m[6].str();
    found.push_back(s);
  }
  return found;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The picture count of the tool's last line on standard output,
// "published N video frames ..." or "captured N video frames ..." (after a
// loss); -1 when there is none.
int64_t picturesFed(const std::string& text) {
  static const std::regex line(R"((?:published|captured) ([0-9]+) video frames)");
  std::smatch m;
  return std::regex_search(text, m, line) ? std::stoll(m[1].str()) : -1;
}

// Whether the recording the server is still writing holds a second of
// pictures and some sound.
bool publishedMedia(const std::string& path) {
  if (!std::filesystem::exists(path)) return false;
  const Recording rec = readRecording(path);
  const RecordedStream* video = rec.find("video");
  const RecordedStream* audio = rec.find("audio");
  return video && video->packets.size() >= 10 && audio && audio->packets.size() >= 10;
}

// A stream's presentation times (ms) in order: pictures come in decoding
// order, which B-frames make differ from presentation order.
std::vector<int64_t> sortedTimes(const RecordedStream& stream) {
  std::vector<int64_t> times;
  for (const auto& p : stream.packets) times.push_back(p.pts);
  std::sort(times.begin(), times.end());
  return times;
}

// The longest step between consecutive times, and where it starts.
std::pair<int64_t, int64_t> longestStep(const std::vector<int64_t>& times) {
  std::pair<int64_t, int64_t> longest{0, 0};
  for (size_t i = 1; i < times.size(); ++i)
    if (times[i] - times[i - 1] > longest.first) longest = {times[i] - times[i - 1], times[i - 1]};
  return longest;
}

// A private folder, removed at the end of the test.
struct TempFolder {
  explicit TempFolder(const char* prefix) : path(makeTempDir(prefix)) {}
  ~TempFolder() { removeTree(path); }
  const std::string path;
};

constexpr int kFps = 10;

// The server goes away twice while the tool publishes and records; each time
// it is away for a few seconds by the tool's own clock (its stats lines) and
// comes back, and the tool publishes again at its retry spacing (8.35 s after
// the loss). The run is long enough for both reconnections with time to
// spare, whatever the machine's speed: each costs about 10 s of the 40.
TEST(PublishRecording, RecordingThroughOutages) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  const TempFolder folder("orbelle-record-");
  const std::string file = folder.path + "/broadcast.mkv";
  const std::string published = server.recordingPath("kept");
  const std::string output = server.directory() + "/publish.out";
  const pid_t tool = spawnProcess(
      {ORBELLE_PUBLISH_BIN, "--url=" + server.url("kept"), "--video=test", "--audio=test",
       "--realtime", "--size=320x240", "--fps=" + std::to_string(kFps), "--seconds=40",
       "--preset=0", "--vbitrate=300", "--abitrate=64", "--keyframe-interval=1", "--stats",
       "--log=" + server.directory() + "/publish.log", "--record=" + file},
      {}, output);
  ASSERT_GT(tool, 0);
  auto giveUp = [&](const char* why) {
    stopProcess(tool);
    return std::string(why) + "\n" + readAll(output);
  };

  // nginx's "record all" opens its file anew (truncated) for each publication
  // under the same name, so each publication's file is set aside while the
  // server is down, before the next one would replace it.
  std::vector<std::string> publications;
  for (int outage = 1; outage <= 2; ++outage) {
    SCOPED_TRACE("outage " + std::to_string(outage));
    if (!waitFor([&] { return publishedMedia(published); })) FAIL() << giveUp("nothing published");
    server.stop();
    publications.push_back(server.directory() + "/publication-" + std::to_string(outage) + ".flv");
    std::filesystem::rename(published, publications.back());
    if (!waitFor([&] {
          return occurrences(readAll(output), "the publication was lost") ==
                 static_cast<size_t>(outage);
        }))
      FAIL() << giveUp("the loss was not noticed");
    // Three more stats lines: three seconds by the tool's clock.
    const size_t seen = statsLines(readAll(output)).size();
    if (!waitFor([&] { return statsLines(readAll(output)).size() >= seen + 3; }))
      FAIL() << giveUp("no stats lines while the server was away");
    server.start();
    ASSERT_TRUE(server.running());
    if (!waitFor([&] {
          const auto stats = statsLines(readAll(output));
          return !stats.empty() && stats.back().reconnects == outage;
        }))
      FAIL() << giveUp("not published again");
  }

  const int exitCode = waitProcess(tool, static_cast<int>(kBound.count() * 1000));
  if (exitCode == -2) stopProcess(tool);
  const std::string text = readAll(output);
  ASSERT_EQ(exitCode, 0) << text;
  server.stop();
  publications.push_back(published);

  // The tool's own account: two reconnections, nothing dropped, the
  // recording growing to the end.
  const std::vector<Stats> stats = statsLines(text);
  ASSERT_FALSE(stats.empty()) << text;
  EXPECT_EQ(stats.back().reconnects, 2) << text;
  for (const Stats& s : stats) {
    EXPECT_EQ(s.drops[0] + s.drops[1] + s.drops[2], 0u) << text;
    EXPECT_EQ(s.recording.find("stopped"), std::string::npos) << text;
  }
  EXPECT_EQ(text.find("the recording stopped"), std::string::npos) << text;
  const int64_t fed = picturesFed(text);
  ASSERT_GT(fed, 0) << text;

  // The recording holds every picture fed, and no gap in pictures or sound
  // where the publication was lost.
  const Recording rec = readRecording(file);
  ASSERT_TRUE(rec.opened) << rec.error;
  const RecordedStream* video = rec.find("video");
  const RecordedStream* audio = rec.find("audio");
  ASSERT_TRUE(video && audio) << rec.streams.size() << " streams";
  EXPECT_EQ(static_cast<int64_t>(video->packets.size()), fed) << text;
  const auto [pictureStep, pictureStepAt] = longestStep(sortedTimes(*video));
  EXPECT_LE(pictureStep, 2 * 1000 / kFps) << "at " << pictureStepAt << " ms";
  // Two MP3 frames (1152 samples at 44.1 kHz, 26.1 ms each); Matroska keeps
  // whole milliseconds, so a step may be rounded up by one.
  const auto [soundStep, soundStepAt] = longestStep(sortedTimes(*audio));
  EXPECT_LE(soundStep, 2 * 1152 * 1000 / 44100 + 1) << "at " << soundStepAt << " ms";
  EXPECT_GE(audio->durationMs(), video->durationMs() - 1000);

  // The server saw three publications, each opening with a key frame.
  for (const std::string& path : publications) {
    SCOPED_TRACE(path);
    const Recording pub = readRecording(path);
    ASSERT_TRUE(pub.opened) << pub.error;
    const RecordedStream* v = pub.find("video");
    ASSERT_TRUE(v && !v->packets.empty());
    EXPECT_TRUE(v->packets.front().key);
    EXPECT_NE(pub.find("audio"), nullptr);
  }
}

// Killed outright (SIGKILL) right after a stats line, the tool leaves a
// recording that decodes to the end and whose last picture is within 2 s of
// the media time that line said: the muxer closes a cluster at least every
// second and the file is written as it goes. The encoder adds no delay of
// its own here: tune position 5 is "zerolatency" (no look-ahead, sliced
// threads instead of frame threads) and --bframes 0 leaves out B-frames, so
// each picture is written as soon as it is encoded. The publication is a
// plain file: no server is needed.
TEST(PublishRecording, RecordingSurvivesKill9) {
  const TempFolder folder("orbelle-record-kill-");
  const std::string file = folder.path + "/broadcast.mkv";
  const std::string output = folder.path + "/publish.out";
  const pid_t tool =
      spawnProcess({ORBELLE_PUBLISH_BIN, "--url=" + folder.path + "/published.flv", "--video=test",
                    "--audio=test", "--realtime", "--size=320x240", "--fps=" + std::to_string(kFps),
                    "--seconds=120", "--preset=0", "--tune=5", "--bframes=0", "--vbitrate=300",
                    "--abitrate=64", "--keyframe-interval=1", "--stats", "--record=" + file},
                   {}, output);
  ASSERT_GT(tool, 0);

  // A few seconds of stats lines, then the kill as soon as the next line
  // comes.
  if (!waitFor([&] { return statsLines(readAll(output)).size() >= 4; })) {
    stopProcess(tool);
    FAIL() << "no stats lines\n" << readAll(output);
  }
  const size_t seen = statsLines(readAll(output)).size();
  std::vector<Stats> stats;
  const bool fresh = waitFor(
      [&] {
        stats = statsLines(readAll(output));
        return stats.size() > seen;
      },
      std::chrono::milliseconds(2));
  ::kill(tool, SIGKILL);
  EXPECT_EQ(waitProcess(tool, static_cast<int>(kBound.count() * 1000)), -1);
  const std::string text = readAll(output);
  ASSERT_TRUE(fresh) << text;
  const Stats& last = stats.back();
  ASSERT_TRUE(std::regex_match(last.recording, std::regex("[1-9][0-9]*"))) << text;

  // ffmpeg reads and decodes all of it without a fatal error.
  const CommandResult decoded =
      runCommand({"/bin/sh", "-c", "exec ffmpeg -nostdin -v error -i \"$0\" -f null - 2>&1", file});
  EXPECT_EQ(decoded.exitCode, 0) << decoded.output;

  const Recording rec = readRecording(file);
  ASSERT_TRUE(rec.opened) << rec.error;
  const RecordedStream* video = rec.find("video");
  ASSERT_NE(video, nullptr);
  ASSERT_FALSE(video->packets.empty());
  EXPECT_TRUE(video->packets.front().key);
  const int64_t lastPictureMs = sortedTimes(*video).back();
  EXPECT_NEAR(static_cast<double>(lastPictureMs), last.seconds * 1000.0, 2000.0) << text;
  const RecordedStream* audio = rec.find("audio");
  ASSERT_NE(audio, nullptr);
  EXPECT_NEAR(static_cast<double>(sortedTimes(*audio).back()), last.seconds * 1000.0, 2000.0);
}

// A recording that runs out of room, in two ways: a small file system of its
// own (a 256 KiB tmpfs mounted over the recording's folder in a private
// mount namespace, which needs root), and a file size limit of 256 KiB on
// the process (which the engine meets as a failed write, not as the signal
// that would end it). The recording stops and says why; the publication
// runs to the end of the run, which ends with status 1.
TEST(PublishRecording, RecordingOnAFullDiskStopsAloneAndSaysWhy) {
  const bool namespaces = ::geteuid() == 0 && runCommand({"unshare", "-m", "true"}).exitCode == 0;
  const struct {
    const char* name;
    bool needsNamespace;
    std::vector<std::string> wrapper;  // the folder's path follows
    std::string reason;
  } cases[] = {
      {"a full file system",
       true,
       {"unshare", "-m", "sh", "-c",
        "mount -t tmpfs -o size=256k orbelle-full \"$1\" && shift && exec \"$@\"", "sh"},
       std::strerror(ENOSPC)},
      {"a file size limit", false, {"prlimit", "--fsize=262144", "--"}, std::strerror(EFBIG)},
  };
  // About 50 KB a second: the 256 KiB are full about half way.
  constexpr int kSeconds = 12;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsNamespace && !namespaces) {
      std::printf("[ SKIPPED  ] %s: no private mount namespace here (root only)\n", c.name);
      continue;
    }
    NginxRtmp server;
    ASSERT_TRUE(server.running());
    const TempFolder folder("orbelle-record-full-");
    const std::string output = server.directory() + "/publish.out";
    std::vector<std::string> argv = c.wrapper;
    if (c.needsNamespace) argv.push_back(folder.path);
    // No log: under the size limit it would be cut too.
    argv.insert(
        argv.end(),
        {ORBELLE_PUBLISH_BIN, "--url=" + server.url("full"), "--video=test", "--audio=test",
         "--realtime", "--size=640x360", "--fps=" + std::to_string(kFps),
         "--seconds=" + std::to_string(kSeconds), "--preset=0", "--vbitrate=1000", "--abitrate=64",
         "--keyframe-interval=1", "--stats", "--record=" + folder.path + "/broadcast.mkv"});
    const pid_t tool = spawnProcess(argv, {}, output);
    ASSERT_GT(tool, 0);
    const int exitCode = waitProcess(tool, static_cast<int>(kBound.count() * 1000));
    if (exitCode == -2) stopProcess(tool);
    const std::string text = readAll(output);
    EXPECT_EQ(exitCode, 1) << text;
    server.stop();

    // The stats lines say the recording stopped, and why; the end says it
    // again.
    const std::vector<Stats> stats = statsLines(text);
    ASSERT_FALSE(stats.empty()) << text;
    EXPECT_EQ(stats.back().recording, "stopped: " + c.reason) << text;
    EXPECT_NE(text.find("orbelle-publish: the recording stopped: " + c.reason), std::string::npos)
        << text;
    EXPECT_EQ(text.find("the publication was lost"), std::string::npos) << text;

    // The publication went on: the server has every picture, to the end.
    const int64_t fed = picturesFed(text);
    EXPECT_EQ(fed, int64_t{kSeconds} * kFps) << text;
    const Recording pub = readRecording(server.recordingPath("full"));
    ASSERT_TRUE(pub.opened) << pub.error;
    const RecordedStream* video = pub.find("video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(static_cast<int64_t>(video->packets.size()), fed);
    EXPECT_GE(video->durationMs(), (kSeconds - 1) * 1000);
  }
}

}  // namespace
}  // namespace orbelle::test
