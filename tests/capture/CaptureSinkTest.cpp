// The capture outputs' sinks, the route by which frames reach a broadcast:
// the capture layer on its built-in test sources (ORBELLE_TEST_SOURCES=1),
// with no screen at all.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "capture/CaptureSession.h"
#include "capture/CaptureTestSupport.h"
#include "capture/TestSources.h"

namespace orbelle {
namespace {

using test::deviceNamed;
using test::Recorder;
using namespace std::chrono_literals;

struct Picture {
  int width = 0, height = 0;
  QTTime presentation;
};

// Stops the session when a test's body ends: declared after the locals its
// sinks and delegates use, it goes before them, even on a failed assertion.
struct StopsFirst {
  CaptureSession& session;
  ~StopsFirst() { session.stopRunning(); }
};

// Both test sources running in one session with an output of each kind,
// which start with neither sink nor delegate.
class SinkSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsources::requested()) << "run with ORBELLE_TEST_SOURCES=1";
    camera = deviceNamed(CaptureMediaType::Video, testsources::kTestPatternName);
    microphone = deviceNamed(CaptureMediaType::Sound, testsources::kTestToneName);
    ASSERT_TRUE(camera && microphone);
    std::string error;
    ASSERT_TRUE(camera->open(&error)) << error;
    ASSERT_TRUE(microphone->open(&error)) << error;
    for (const auto& device : {microphone, camera})
      ASSERT_TRUE(session.addInput(std::make_shared<CaptureDeviceInput>(device), &error)) << error;
    ASSERT_TRUE(session.addOutput(audio, &error)) << error;
    ASSERT_TRUE(session.addOutput(video, &error)) << error;
  }

  void start() {
    session.startRunning();
    ASSERT_TRUE(session.isRunning());
  }

  void TearDown() override {
    session.stopRunning();
    if (camera) camera->close();
    if (microphone) microphone->close();
  }

  std::shared_ptr<CaptureDevice> camera, microphone;
  std::shared_ptr<CaptureDecompressedVideoOutput> video =
      std::make_shared<CaptureDecompressedVideoOutput>();
  std::shared_ptr<CaptureDecompressedAudioOutput> audio =
      std::make_shared<CaptureDecompressedAudioOutput>();
  CaptureSession session;
};

TEST_F(SinkSession, PicturesAndSoundReachTheSinksWithoutAnyDelegate) {
  Recorder<Picture> pictures;
  Recorder<SampleBuffer> sounds;
  video->setSink([&](PixelBuffer& picture, const SampleBuffer& times) {
    picture.lockBaseAddress();
    EXPECT_NE(picture.baseAddress(), nullptr);
    picture.unlockBaseAddress();
    pictures.add({picture.width(), picture.height(), times.presentationTime});
  });
  audio->setSink([&](const SampleBuffer& buffer) { sounds.add(buffer); });
  const StopsFirst stopsFirst{session};
  start();
  ASSERT_TRUE(pictures.waitForCount(10));
  ASSERT_TRUE(sounds.waitForCount(20));

  // The camera's own size, in the order captured.
  const auto p = pictures.items();
  for (size_t i = 0; i < p.size(); ++i) {
    EXPECT_EQ(p[i].width, 1280);
    EXPECT_EQ(p[i].height, 720);
    if (i) {
      EXPECT_GT(p[i].presentation.timeValue, p[i - 1].presentation.timeValue);
    }
  }
  // The sound as the broadcast takes it: one plane of float samples per channel.
  for (const SampleBuffer& b : sounds.items()) {
    ASSERT_TRUE(b.hasAudioDescription);
    EXPECT_EQ(b.planes.size(), 2u);
    EXPECT_GT(b.numberOfSamples, 0);
  }
}

TEST_F(SinkSession, EachPictureReachesTheSinkBeforeTheDelegate) {
  std::mutex mutex;
  std::optional<int64_t> sunk;  // the last picture the sink took
  Recorder<bool> seenFirstBySink;
  video->setSink([&](PixelBuffer&, const SampleBuffer& times) {
    std::lock_guard lock(mutex);
    sunk = times.presentationTime.timeValue;
  });
  video->setDelegate([&](CaptureDecompressedVideoOutput&, PixelBuffer&, const SampleBuffer& times,
                         CaptureConnection&) {
    std::lock_guard lock(mutex);
    seenFirstBySink.add(sunk == times.presentationTime.timeValue);
  });
  const StopsFirst stopsFirst{session};
  start();
  ASSERT_TRUE(seenFirstBySink.waitForCount(10));
  for (bool first : seenFirstBySink.items()) EXPECT_TRUE(first);
}

// The call under way when the sink is detached finishes before the detach
// returns; none comes after, while pictures go on reaching the delegate.
TEST_F(SinkSession, DetachingWaitsForTheCallUnderWayAndEndsTheCalls) {
  std::mutex gateMutex;
  std::condition_variable gate;
  bool entered = false, released = false;
  std::atomic<bool> inside{false};
  std::atomic<int> sunk{0};
  video->setSink([&](PixelBuffer&, const SampleBuffer&) {
    inside = true;
    {
      // The first call waits, as a frame call waits on a stalled network.
      std::unique_lock lock(gateMutex);
      if (!entered) {
        entered = true;
        gate.notify_all();
        gate.wait_for(lock, 20s, [&] { return released; });
      }
    }
    ++sunk;
    inside = false;
  });
  Recorder<Picture> delegated;
  video->setDelegate([&](CaptureDecompressedVideoOutput&, PixelBuffer& picture,
                         const SampleBuffer& times, CaptureConnection&) {
    delegated.add({picture.width(), picture.height(), times.presentationTime});
  });
  const StopsFirst stopsFirst{session};
  start();
  {
    std::unique_lock lock(gateMutex);
    ASSERT_TRUE(gate.wait_for(lock, 10s, [&] { return entered; }));
  }

  // Whether the call was over when the detach returned.
  auto detached = std::async(std::launch::async, [&] {
    video->setSink({});
    return !inside.load();
  });
  EXPECT_EQ(detached.wait_for(200ms), std::future_status::timeout)
      << "the detach waits while the call is held";
  {
    std::lock_guard lock(gateMutex);
    released = true;
  }
  gate.notify_all();
  ASSERT_EQ(detached.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(detached.get()) << "the call under way had ended when the detach returned";

  const int sunkAtDetach = sunk;
  const size_t delegatedAtDetach = delegated.size();
  ASSERT_TRUE(delegated.waitForCount(delegatedAtDetach + 10)) << "pictures still flow";
  EXPECT_EQ(sunk, sunkAtDetach) << "and none reaches the detached sink";
}

// As the screen does with its broadcast when it rebuilds the preview or goes
// away: a sink attached to a target, detached while frames flow, the target
// then let go of. A call that came after its detach would find its target
// marked.
TEST_F(SinkSession, NoCallReachesATargetAfterItsSinksWereDetached) {
  struct Target {
    std::atomic<bool> detached{false};
  };
  enum class Kind { Picture, Sound };
  struct Arrival {
    int round;
    Kind kind;
  };
  constexpr int kRounds = 15;
  std::vector<std::unique_ptr<Target>> targets;  // kept, so a late call is seen, not undefined
  std::atomic<int> lateCalls{0};
  Recorder<Arrival> arrivals;
  Recorder<int> more;
  const StopsFirst stopsFirst{session};
  start();
  for (int round = 0; round < kRounds; ++round) {
    Target* target = targets.emplace_back(std::make_unique<Target>()).get();
    auto take = [&, target, round](Kind kind) {
      if (target->detached) ++lateCalls;
      arrivals.add({round, kind});
    };
    video->setSink([take](PixelBuffer&, const SampleBuffer&) { take(Kind::Picture); });
    audio->setSink([take](const SampleBuffer&) { take(Kind::Sound); });
    // Both kinds reached this round's target, so frames are flowing to it.
    const auto bothKindsArrived = [round](const std::vector<Arrival>& all) {
      bool picture = false, sound = false;
      for (const Arrival& a : all) {
        if (a.round != round) continue;
        (a.kind == Kind::Picture ? picture : sound) = true;
      }
      return picture && sound;
    };
    ASSERT_TRUE(arrivals.waitUntil(bothKindsArrived)) << "round " << round;
    // Alternate which goes first, and detach once by replacing the sink.
    if (round % 2) {
      video->setSink({});
      audio->setSink({});
    } else {
      audio->setSink({});
      video->setSink(round == 0 ? [](PixelBuffer&, const SampleBuffer&) {}
                                : CaptureDecompressedVideoOutput::Sink{});
    }
    target->detached = true;
  }
  // Frames go on past the last detach; none reaches a target.
  const size_t arrived = arrivals.size();
  audio->setDelegate([&](CaptureDecompressedAudioOutput&, const SampleBuffer&, CaptureConnection&) {
    more.add(0);
  });
  ASSERT_TRUE(more.waitForCount(20));
  EXPECT_EQ(arrivals.size(), arrived);
  EXPECT_EQ(lateCalls, 0);
}

}  // namespace
}  // namespace orbelle
