// The recording on disks that misbehave, through the broadcast as the
// capture screen drives it: a disk that hangs holds neither the stop nor the
// broadcast's end (the quit), and the publication does not notice it; a
// disk that falls a minute behind costs pictures, each counted, and the
// recording goes on once it catches up; one three minutes behind stops the
// recording, which says why; a file that took the recording's name before
// it opened leaves it the next free one.
//
// The disk is this process's own (StallingDisk): the recording's writes to
// its folder wait while the test says so, so what the recording holds is
// known from what was fed, whatever the machine's speed. Every wait on the
// broadcast's threads is bounded generously and never reached when all is
// well.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "capture/CaptureTestSupport.h"
#include "engine/Broadcast.h"
#include "engine/LeftBehind.h"
#include "support/NginxRtmp.h"
#include "support/Recording.h"
#include "support/StallingDisk.h"
#include "tools/synthetic/SyntheticSources.h"

namespace orbelle::test {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kNs = 1'000'000'000;
constexpr int kFps = 10;
constexpr std::chrono::seconds kBound{60};

// A private folder, removed at the end of the test.
struct TempFolder {
  explicit TempFolder(const char* prefix) : path(makeTempDir(prefix)) {}
  ~TempFolder() { removeTree(path); }
  const std::string path;
};

// A broadcast of small pictures and their sound, fed as fast as they
// encode. Every picture makes one packet at once (no look-ahead, no
// B-frames) and a key frame comes every second.
struct Fixture {
  Fixture() : broadcast(Broadcast::Events{}), picture(160, 120) {}

  Broadcast::Plan plan(const std::string& address, const std::string& recording) {
    Broadcast::Plan p;
    p.address = address;
    p.recordingPath = recording;
    QAVStream::Settings& s = p.settings;
    s.hasVideo = true;
    s.hasAudio = true;
    s.pFps = kFps;
    s.pWidth = 160;
    s.pHeight = 120;
    s.videoBitrate = 200;
    quickEncoding(s);
    return p;
  }

  // `count` pictures, each with its period of sound.
  void capture(int count = 1) {
    for (int i = 0; i < count; ++i, ++frame) {
      drawTestPicture(picture, frame);
      SampleBuffer t;
      t.presentationTime = QTTime{frame * kNs / kFps, kNs, 1};
      broadcast.streamVideoFrame(picture, t);
      constexpr int kSamples = 48000 / kFps;
      broadcast.streamAudioFrame(makeToneBuffer(SampleFormat::Float32, 48000, 2, kSamples,
                                                frame * kSamples, t.presentationTime));
    }
  }

  Broadcast broadcast;
  MemoryPixelBuffer picture;
  int64_t frame = 0;
};

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The disk hangs with the recording's thread inside a write. The stop
// returns all the same and says why the recording's end is missing, the
// broadcast's end (what a quit waits for) does not wait for the disk either,
// and the publication has every picture. Once the disk answers again, the
// thread left with the recording writes the file's end and goes. With
// kMost calls already left waiting before it, the stop does not wait on
// either: the end is given up at the same bound, and the reason says that
// the disk has not answered for those.
TEST(RecordingDisk, AHungDiskHoldsNeitherTheStopNorTheQuit) {
  const struct {
    int earlier;  // works already left behind
    const char* why;
  } cases[] = {
      {0, "its end could not be written within 10 s (the disk is too slow or does not answer)"},
      {leftBehind::kMost,
       "its end could not be written within 10 s (the disk does not answer; 4 calls to disks "
       "left waiting before it have not ended either)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.earlier);
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    for (int i = 0; i < c.earlier; ++i)
      ASSERT_FALSE(leftBehind::runWithin(
          [&] {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return open; });
          },
          0ms));
    NginxRtmp server;
    ASSERT_TRUE(server.running());
    const TempFolder folder("orbelle-hung-disk-");
    StallingDisk disk(folder.path);
    const std::string file = folder.path + "/hung.mkv";
    auto f = std::make_unique<Fixture>();
    ASSERT_TRUE(f->broadcast.startStream(f->plan(server.url("hung"), file)));
    f->capture(2 * kFps);
    disk.stall();
    f->capture(3 * kFps);
    ASSERT_TRUE(disk.waitForAStuckCall(kBound)) << "the recording never wrote";
    const Broadcast::Health during = f->broadcast.health();
    EXPECT_TRUE(during.recording);
    EXPECT_EQ(during.recordingPicturesLeftOut, 0u) << "three seconds are nothing to the queue";
    const uint64_t encoded = during.engine.picturesEncoded;
    ASSERT_EQ(encoded, static_cast<uint64_t>(f->frame));

    f->broadcast.stopStream();
    ASSERT_TRUE(f->broadcast.waitUntilSettled(kBound));
    EXPECT_GT(disk.waiting(), 0) << "the disk was to be still hung";
    EXPECT_EQ(f->broadcast.lastRecordingError(), c.why);
    EXPECT_TRUE(f->broadcast.lastRecordingLeftToEnd());
    EXPECT_EQ(f->broadcast.lastRecordingPath(), file);
    EXPECT_GT(f->broadcast.lastRecordingBytes(), 0u);
    f.reset();  // the broadcast's end, as the window's quit has it
    EXPECT_GT(disk.waiting(), 0);
    EXPECT_EQ(leftBehind::running(), c.earlier + 1);

    server.stop();
    const Recording published = readRecording(server.recordingPath("hung"));
    ASSERT_TRUE(published.opened) << published.error;
    const RecordedStream* video = published.find("video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->packets.size(), encoded);

    disk.release();
    {
      std::lock_guard lock(mutex);
      open = true;
      changed.notify_all();
    }
    ASSERT_TRUE(leftBehind::waitUntilNoneRuns(kBound));
    const Recording kept = readRecording(file);
    ASSERT_TRUE(kept.opened) << kept.error;
    ASSERT_NE(kept.find("video"), nullptr);
    EXPECT_FALSE(kept.find("video")->packets.empty());
  }
}

// The disk hangs before the start: making the recording's file waits as a
// write does, on the broadcast's worker, which a stop and the quit join.
// The start waits for it only so long, then goes on without the recording,
// which says why; the stop and the broadcast's end do not wait for the disk;
// once it answers again, the call left behind ends.
TEST(RecordingDisk, ADiskHungAtTheStartHoldsNeitherTheStartNorTheQuit) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  const TempFolder folder("orbelle-hung-open-");
  StallingDisk disk(folder.path);
  const std::string file = folder.path + "/hung at start.mkv";
  auto f = std::make_unique<Fixture>();
  disk.stall();
  ASSERT_TRUE(f->broadcast.startStream(f->plan(server.url("hungopen"), file)));
  EXPECT_GT(disk.waiting(), 0) << "the file was to be still waiting to be made";
  f->capture(kFps);
  const Broadcast::Health h = f->broadcast.health();
  EXPECT_TRUE(h.streaming);
  EXPECT_FALSE(h.recording);
  EXPECT_EQ(h.recordingError,
            "its file could not be made within 10 s (the disk is too slow or does not answer)");
  f->broadcast.stopStream();
  ASSERT_TRUE(f->broadcast.waitUntilSettled(kBound));
  f.reset();  // the broadcast's end, as the window's quit has it
  EXPECT_EQ(leftBehind::running(), 1);
  disk.release();
  ASSERT_TRUE(leftBehind::waitUntilNoneRuns(kBound));
}

// The disk stalls past the recording's minute of queue: the pictures beyond
// it are left out, up to a key frame, and counted while the recording goes
// on; released, the disk catches up and the pictures are recorded again
// from a key frame. The file holds every picture but those counted, and
// every piece of sound.
TEST(RecordingDisk, ADiskThatFallsBehindCostsCountedPictures) {
  const TempFolder folder("orbelle-slow-disk-");
  const TempFolder elsewhere("orbelle-slow-disk-publication-");
  StallingDisk disk(folder.path);
  const std::string file = folder.path + "/slow.mkv";
  Fixture f;
  ASSERT_TRUE(f.broadcast.startStream(f.plan(elsewhere.path + "/published.flv", file)));
  disk.stall();
  const int queued = static_cast<int>(QAVStream::kRecordingMostQueued.count() / 1000) * kFps;
  f.capture(queued + 5 * kFps);
  const Broadcast::Health stalled = f.broadcast.health();
  EXPECT_TRUE(stalled.recording);
  EXPECT_GT(stalled.recordingPicturesLeftOut, 0u);
  EXPECT_LE(stalled.recordingPicturesLeftOut, 5u * kFps);
  EXPECT_EQ(stalled.recordingError, "");

  // Caught up, the next picture is asked to be a key frame and is recorded.
  disk.release();
  uint64_t leftOut = stalled.recordingPicturesLeftOut;
  for (int i = 0; i < queued; ++i) {
    f.capture();
    const uint64_t now = f.broadcast.health().recordingPicturesLeftOut;
    if (now == leftOut) break;
    leftOut = now;
  }
  f.capture(2 * kFps);
  const Broadcast::Health end = f.broadcast.health();
  EXPECT_EQ(end.recordingPicturesLeftOut, leftOut) << "the recording never caught up";
  EXPECT_TRUE(end.recording);
  f.broadcast.stopStream();
  ASSERT_TRUE(f.broadcast.waitUntilSettled(kBound));
  EXPECT_EQ(f.broadcast.lastRecordingError(), "");
  EXPECT_EQ(f.broadcast.lastRecordingPicturesLeftOut(), leftOut);

  const Recording rec = readRecording(file);
  ASSERT_TRUE(rec.opened) << rec.error;
  const RecordedStream* video = rec.find("video");
  const RecordedStream* audio = rec.find("audio");
  ASSERT_TRUE(video && audio);
  EXPECT_EQ(video->packets.size(), end.engine.picturesEncoded - leftOut);
  // The stop's drain adds the sound encoder's last frames.
  EXPECT_GE(audio->packets.size(), end.engine.soundFramesEncoded);
  // One gap, as long as the pictures left out, and a key frame after it.
  const int64_t periodMs = 1000 / kFps;
  int gaps = 0;
  for (size_t i = 1; i < video->packets.size(); ++i) {
    if (video->packets[i].pts - video->packets[i - 1].pts <= periodMs) continue;
    ++gaps;
    EXPECT_EQ(video->packets[i].pts - video->packets[i - 1].pts,
              static_cast<int64_t>(leftOut + 1) * periodMs);
    EXPECT_TRUE(video->packets[i].key);
  }
  EXPECT_EQ(gaps, 1);
}

// A disk three minutes behind, with the sound alone, has failed: the
// recording stops and says why, and the broadcast goes on without it.
TEST(RecordingDisk, ADiskFarBehindStopsTheRecordingWhichSaysWhy) {
  const TempFolder folder("orbelle-far-disk-");
  const TempFolder elsewhere("orbelle-far-disk-publication-");
  StallingDisk disk(folder.path);
  Fixture f;
  ASSERT_TRUE(
      f.broadcast.startStream(f.plan(elsewhere.path + "/published.flv", folder.path + "/far.mkv")));
  disk.stall();
  // The write that hangs is the first cluster's, a second in: the disk is
  // behind from there.
  const int64_t behind = QAVStream::kRecordingMostBehind.count() / 1000;
  f.capture(static_cast<int>(behind + 5) * kFps);
  const std::string why = "the disk fell more than " + std::to_string(behind) + " s behind";
  const Broadcast::Health h = f.broadcast.health();
  EXPECT_TRUE(h.streaming);
  EXPECT_FALSE(h.recording);
  EXPECT_EQ(h.recordingError, why);
  disk.release();
  f.broadcast.stopStream();
  ASSERT_TRUE(f.broadcast.waitUntilSettled(kBound));
  EXPECT_EQ(f.broadcast.lastRecordingError(), why);
}

// A file appears under the recording's name between the choice of the name
// and the recording's opening: it is left as it was, and the recording
// takes the next free " (N)" name, which the broadcast reports.
TEST(RecordingDisk, AFileThatTookTheNameLeavesTheRecordingTheNextOne) {
  const struct {
    const char* asked;
    std::vector<const char*> there;
    const char* taken;
  } cases[] = {
      {"Demo 2026-12-17 09-30-05.mkv",
       {"Demo 2026-12-17 09-30-05.mkv"},
       "Demo 2026-12-17 09-30-05 (2).mkv"},
      {"Demo (2).mkv", {"Demo (2).mkv", "Demo (3).mkv"}, "Demo (4).mkv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    const TempFolder folder("orbelle-taken-name-");
    for (const char* name : c.there) std::ofstream(folder.path + "/" + name) << "not ours";
    const std::string taken = folder.path + "/" + c.taken;
    Fixture f;
    ASSERT_TRUE(f.broadcast.startStream(
        f.plan(folder.path + "/published.flv", folder.path + "/" + c.asked)));
    f.capture(kFps);
    const Broadcast::Health h = f.broadcast.health();
    EXPECT_TRUE(h.recording);
    EXPECT_EQ(h.recordingPath, taken);
    f.broadcast.stopStream();
    ASSERT_TRUE(f.broadcast.waitUntilSettled(kBound));
    EXPECT_EQ(f.broadcast.lastRecordingError(), "");
    EXPECT_EQ(f.broadcast.lastRecordingPath(), taken);

    for (const char* name : c.there) EXPECT_EQ(readAll(folder.path + "/" + name), "not ours");
    const Recording rec = readRecording(taken);
    ASSERT_TRUE(rec.opened) << rec.error;
    ASSERT_NE(rec.find("video"), nullptr);
    EXPECT_EQ(rec.find("video")->packets.size(), static_cast<size_t>(kFps));
  }
}

}  // namespace
}  // namespace orbelle::test
