// The capture layer on its built-in test sources (run with ORBELLE_TEST_SOURCES=1).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "capture/CaptureNotifications.h"
#include "capture/CaptureSession.h"
#include "capture/CaptureTestSupport.h"
#include "capture/TestSources.h"

namespace orbelle {
namespace {

using test::deviceNamed;
using test::namesOf;
using test::Recorder;
using namespace std::chrono_literals;

// Follows captured data from a listed device through input, session and output to the callbacks,
// with the built-in sources in place of hardware. The fixture opens a camera and a microphone and
// lets recorders collect what the outputs and the preview deliver; its tests set attributes, call
// start() and wait on a recorder before they read it, because buffers keep arriving while the test
// body runs. The checks therefore use minimum counts, spacing and order rather than exact totals.
// The device list, the unplugging notifications and a JPEG-only webcam have tests that build what
// they need themselves. A Frame keeps a picture's measures and time, not its pixels.
struct Frame {
  int width, height, bytesPerRow;
  QTTime presentation;
};

struct Sound {
  SampleBuffer buffer;  // kept: its keepAlive holds the samples
};

// A running preview of both test sources with one output of each kind.
class PreviewSession : public ::testing::Test {
 protected:
  // Builds the whole chain but connects nothing to the session, so a test can still set the
  // picture size or replace a delegate before start(). If an assertion fails here, googletest
  // skips the test body but still runs TearDown.
  void SetUp() override {
    ASSERT_TRUE(testsources::requested()) << "run with ORBELLE_TEST_SOURCES=1";
    camera = deviceNamed(CaptureMediaType::Video, testsources::kTestPatternName);
    microphone = deviceNamed(CaptureMediaType::Sound, testsources::kTestToneName);
    ASSERT_TRUE(camera && microphone);
    std::string error;
    ASSERT_TRUE(camera->open(&error)) << error;
    ASSERT_TRUE(microphone->open(&error)) << error;
    videoInput = std::make_shared<CaptureDeviceInput>(camera);
    audioInput = std::make_shared<CaptureDeviceInput>(microphone);
    video = std::make_shared<CaptureDecompressedVideoOutput>();
    audio = std::make_shared<CaptureDecompressedAudioOutput>();
    video->setDelegate([this](CaptureDecompressedVideoOutput&, PixelBuffer& pixels,
                              const SampleBuffer& times, CaptureConnection& connection) {
      EXPECT_EQ(connection.mediaType(), CaptureMediaType::Video);
      // The address is asked for only between lock and unlock, the span in which a pixel buffer's
      // memory may be touched.
      pixels.lockBaseAddress();
      EXPECT_NE(pixels.baseAddress(), nullptr);
      pixels.unlockBaseAddress();
      frames.add({pixels.width(), pixels.height(), pixels.bytesPerRow(), times.presentationTime});
    });
    audio->setDelegate([this](CaptureDecompressedAudioOutput&, const SampleBuffer& buffer,
                              CaptureConnection& connection) {
      EXPECT_EQ(connection.mediaType(), CaptureMediaType::Sound);
      sounds.add({buffer});
    });
    session.setPreviewHandler([this](const PixelBuffer& p) {
      // The preview handler receives no times, so these entries carry an empty one and only their
      // sizes mean anything.
      previews.add({p.width(), p.height(), p.bytesPerRow(), QTTime{}});
    });
  }

  // An assertion that fails in here leaves only this function, not the test that called it. The
  // test then goes on and fails again at its first wait for buffers.
  void start() {
    ASSERT_TRUE(session.addInput(audioInput, nullptr));
    ASSERT_TRUE(session.addInput(videoInput, nullptr));
    std::string error;
    ASSERT_TRUE(session.addOutput(audio, &error)) << error;
    ASSERT_TRUE(session.addOutput(video, &error)) << error;
    session.startRunning();
    ASSERT_TRUE(session.isRunning());
  }

  // The session stops before the devices close and before the members go. The recorders are
  // declared after the session and so are destroyed first, while the delegates write to them
  // through this. The null checks serve a SetUp that ended before it found the devices. A test may
  // have stopped the session already.
  void TearDown() override {
    session.stopRunning();
    if (camera) camera->close();
    if (microphone) microphone->close();
  }

  std::shared_ptr<CaptureDevice> camera, microphone;
  std::shared_ptr<CaptureDeviceInput> videoInput, audioInput;
  std::shared_ptr<CaptureDecompressedVideoOutput> video;
  std::shared_ptr<CaptureDecompressedAudioOutput> audio;
  CaptureSession session;
  Recorder<Frame> frames, previews;
  Recorder<Sound> sounds;
};

TEST(TestSourceDevices, AreListedByKindBesideTheRealOnes) {
  const auto videoNames =
      namesOf(CaptureDevice::inputDevicesWithMediaType(CaptureMediaType::Video));
  const auto soundNames =
      namesOf(CaptureDevice::inputDevicesWithMediaType(CaptureMediaType::Sound));
  const auto allNames = namesOf(CaptureDevice::inputDevices());
  auto has = [](const std::vector<std::string>& names, std::string_view n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  EXPECT_TRUE(has(videoNames, testsources::kTestPatternName));
  EXPECT_FALSE(has(videoNames, testsources::kTestToneName));
  EXPECT_TRUE(has(soundNames, testsources::kTestToneName));
  EXPECT_FALSE(has(soundNames, testsources::kTestPatternName));
  EXPECT_TRUE(has(allNames, testsources::kTestPatternName) &&
              has(allNames, testsources::kTestToneName));

  auto camera = deviceNamed(CaptureMediaType::Video, testsources::kTestPatternName);
  ASSERT_TRUE(camera);
  // Compares the shared pointers, so two lookups must give the same object and not merely an equal
  // description.
  EXPECT_EQ(camera, deviceNamed(CaptureMediaType::Video, testsources::kTestPatternName))
      << "one object per attached device";
  EXPECT_FALSE(camera->uniqueID().empty());
  const auto formats = camera->formatDescriptions();
  ASSERT_FALSE(formats.empty());
  // The last format listed is the camera's full size, the one the preview tests expect when
  // nothing smaller is captured.
  EXPECT_EQ(formats.back().videoEncodedPixelsSize, (PixelSize{1280, 720}));
  EXPECT_TRUE(deviceNamed(CaptureMediaType::Sound, testsources::kTestToneName)
                  ->formatDescriptions()
                  .empty());

  EXPECT_FALSE(camera->isOpen());
  std::string error;
  ASSERT_TRUE(camera->open(&error)) << error;
  EXPECT_TRUE(camera->isOpen());
  camera->close();
  EXPECT_FALSE(camera->isOpen());
}

TEST_F(PreviewSession, DeliversPicturesOfTheAskedSizeAndPlanarFloatSound) {
  // Set before start(), so the very first picture must already have this size: the loop below
  // checks from index 0.
  video->setPixelBufferAttributes({640, 360});
  start();
  ASSERT_TRUE(frames.waitForCount(10));
  ASSERT_TRUE(sounds.waitForCount(20));
  ASSERT_TRUE(previews.waitForCount(5));

  // Pictures: UYVY at the asked size, times on the pipeline clock in ns.
  const auto f = frames.items();
  for (size_t i = 0; i < f.size(); ++i) {
    EXPECT_EQ(f[i].width, 640);
    EXPECT_EQ(f[i].height, 360);
    // UYVY takes two bytes a pixel, so a row of 640 needs 1280 bytes. A longer row is allowed
    // because rows may be padded.
    EXPECT_GE(f[i].bytesPerRow, 2 * 640);
    EXPECT_EQ(f[i].presentation.timeScale, 1'000'000'000);
    if (i) {
      EXPECT_GT(f[i].presentation.timeValue, f[i - 1].presentation.timeValue);
    }
  }
  // The preview shows the camera's own picture whatever the output asks.
  EXPECT_EQ(previews.items().front().width, 1280);
  EXPECT_EQ(previews.items().front().height, 720);

  // Sound: one plane per channel of float samples at the device's own format.
  const auto s = sounds.items();
  for (size_t i = 0; i < s.size(); ++i) {
    const SampleBuffer& b = s[i].buffer;
    ASSERT_TRUE(b.hasAudioDescription);
    EXPECT_EQ(b.audioDescription.mSampleRate, 48000);
    EXPECT_EQ(b.audioDescription.mChannelsPerFrame, 2u);
    EXPECT_EQ(b.audioDescription.mBitsPerChannel, 32u);
    // Non-interleaved means one plane for each channel, which is why two planes are asserted below
    // before they are read by index.
    EXPECT_EQ(b.audioDescription.mFormatFlags, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked |
                                                   kAudioFormatFlagIsNonInterleaved);
    EXPECT_EQ(b.formatSummary, "2 ch, 48000 Hz, F32LE, non-interleaved");
    ASSERT_EQ(b.planes.size(), 2u);
    ASSERT_GT(b.numberOfSamples, 0);
    EXPECT_EQ(b.presentationTime.timeScale, 1'000'000'000);
    if (i) {
      EXPECT_GT(b.presentationTime.timeValue, s[i - 1].buffer.presentationTime.timeValue);
    }
    // One peak over both channels, so the loudness check is met when either plane carries the
    // tone.
    float peak = 0;
    for (size_t c = 0; c < 2; ++c) {
      const float* samples = static_cast<const float*>(b.planes[c]);
      for (int64_t k = 0; k < b.numberOfSamples; ++k) peak = std::max(peak, std::fabs(samples[k]));
    }
    EXPECT_LE(peak, 1.0f);
    // The first three buffers, 0 to 2, may still be quiet; from the fourth on the tone must be
    // there.
    if (i > 2) {
      EXPECT_GT(peak, 0.1f) << "the tone is in every buffer";
    }
  }
}

TEST_F(PreviewSession, AudioConnectionMeasuresLevelsAndAppliesTheMasterVolume) {
  start();
  auto connection = audioInput->connections().front();
  // Makes a condition for waitUntil that ignores the recorded sounds and reads the connection's
  // levels afresh; the recorder only provides the occasions to look. The floor is captured by
  // value because the parameter is gone once this outer function returns.
  auto levelsAbove = [&](float floor) {
    return [&, floor](const std::vector<Sound>&) {
      const auto levels = connection->audioAveragePowerLevels();
      return levels.size() == 2 &&
             std::all_of(levels.begin(), levels.end(), [floor](float v) { return v > floor; });
    };
  };
  auto levelsBelow = [&](float ceiling) {
    return [&, ceiling](const std::vector<Sound>&) {
      // The size check matters because all_of is true for an empty list, which would pass as
      // silence.
      const auto levels = connection->audioAveragePowerLevels();
      return levels.size() == 2 &&
             std::all_of(levels.begin(), levels.end(), [ceiling](float v) { return v < ceiling; });
    };
  };
  // A sine of amplitude 0.25 has an average power of about -15 dB.
  ASSERT_TRUE(sounds.waitUntil(levelsAbove(-20.0f)));
  // The level is measured after the volume is applied, so at volume 0 it must fall from about -15
  // dB to below -100 dB.
  connection->setAudioMasterVolume(0.0f);
  EXPECT_EQ(connection->audioMasterVolume(), 0.0f);
  ASSERT_TRUE(sounds.waitUntil(levelsBelow(-100.0f)));
  connection->setAudioMasterVolume(7.0f);  // clamped
  // This line alone proves the clamp: an unclamped 7 would add about 17 dB and also pass the wait
  // below.
  EXPECT_EQ(connection->audioMasterVolume(), 1.0f);
  ASSERT_TRUE(sounds.waitUntil(levelsAbove(-20.0f)));

  session.stopRunning();
  // A stopped session reports no levels at all, rather than the last ones measured.
  EXPECT_TRUE(connection->audioAveragePowerLevels().empty());
}

TEST_F(PreviewSession, SizeChangesApplyToTheRunningSessionWithoutRestart) {
  video->setPixelBufferAttributes({640, 360});
  start();
  // 321 x 241 has padded rows: 644 bytes, not 642.
  const struct {
    // minBytesPerRow is the unpadded length, twice the width. The padding has its own check below,
    // that a row is a multiple of 4 bytes.
    int width, height, minBytesPerRow;
  } sizes[] = {{320, 240, 640}, {321, 241, 642}, {1280, 720, 2560}, {160, 120, 320}};
  // Starts at zero, so the first size only needs a time above 0, and each later size a time above
  // that of the size before.
  QTTime last{};
  for (const auto& size : sizes) {
    video->setPixelBufferAttributes({size.width, size.height});
    // Looks at the newest picture only, because pictures of the previous size may still arrive
    // after the change.
    ASSERT_TRUE(frames.waitUntil([&](const std::vector<Frame>& f) {
      return !f.empty() && f.back().width == size.width && f.back().height == size.height;
    })) << size.width
        << "x" << size.height;
    // May be a later picture than the one that ended the wait, but no other size has been asked
    // for since, so the size still holds.
    const Frame f = frames.items().back();
    EXPECT_GE(f.bytesPerRow, size.minBytesPerRow);
    EXPECT_EQ(f.bytesPerRow % 4, 0);
    // A restart would begin the clock again.
    EXPECT_GT(f.presentation.timeValue, last.timeValue);
    last = f.presentation;
  }
  EXPECT_TRUE(session.isRunning());
}

TEST_F(PreviewSession, MinimumFrameIntervalIsAFloorOnSpacing) {
  video->setPixelBufferAttributes({320, 180});
  start();
  // As a float 1/15 gives a step of 66,666,670 ns, slightly more than two periods of a 30/s source
  // (66,666,667 ns).
  ASSERT_TRUE(frames.waitForCount(3));
  // 1/15 as the screen computes it: in single precision, a hair above.
  for (double interval : {double(1.0f / 15.0f), 0.1, 0.25}) {
    video->setMinimumVideoFrameInterval(interval);
    // Pictures already past the pacing may still arrive; count from the next.
    const size_t from = frames.size() + 2;
    // Waiting for from + 6 pictures makes the indices from to from + 5 available, which gives the
    // five gaps summed below.
    ASSERT_TRUE(frames.waitForCount(from + 6));
    const auto f = frames.items();
    const int64_t step = std::llround(interval * 1e9);
    int64_t total = 0;
    for (size_t i = from + 1; i < from + 6; ++i) {
      const int64_t gap = f[i].presentation.timeValue - f[i - 1].presentation.timeValue;
      // A single gap may fall short by a quarter, while the mean of five may fall short by only a
      // twentieth. At 0.1 s that is 75 ms for one gap and 95 ms for the mean, so uneven arrival
      // passes but a rate that is too high does not.
      EXPECT_GE(gap, step * 3 / 4) << "interval " << interval;
      total += gap;
    }
    EXPECT_GE(total / 5, step * 95 / 100) << "interval " << interval;
  }
  // An interval of 0 lifts the floor again; the last one set was 0.25 s.
  video->setMinimumVideoFrameInterval(0);
  const size_t from = frames.size() + 2;
  ASSERT_TRUE(frames.waitForCount(from + 6));
  const auto f = frames.items();
  int64_t shortest = INT64_MAX;
  for (size_t i = from + 1; i < from + 6; ++i)
    shortest = std::min(shortest, f[i].presentation.timeValue - f[i - 1].presentation.timeValue);
  // The limit of 50 ms lies between one source period, about 33 ms, and two, about 67 ms. One
  // short gap is enough, since a delay may lengthen the others.
  EXPECT_LT(shortest, 50'000'000) << "the 30/s source's pictures come one after another again";
}

TEST_F(PreviewSession, ASlowConsumerStallsNeitherThePreviewNorTheOtherKind) {
  std::mutex gateMutex;
  std::condition_variable gateOpened;
  bool open = false;
  std::atomic<int> held{0};
  // Replaces the fixture's delegate, so the recorder of pictures stays empty until the gate opens.
  video->setDelegate([&](CaptureDecompressedVideoOutput&, PixelBuffer& pixels,
                         const SampleBuffer& times, CaptureConnection&) {
    // The first picture waits, as a frame call waits on a stalled network.
    std::unique_lock lock(gateMutex);
    // Only the first call finds held at 0 and waits. The wait gives up the mutex, so the test can
    // set open meanwhile, and its 20 s limit keeps a failed test from hanging.
    if (held++ == 0) gateOpened.wait_for(lock, 20s, [&] { return open; });
    frames.add({pixels.width(), pixels.height(), pixels.bytesPerRow(), times.presentationTime});
  });
  start();
  ASSERT_TRUE(previews.waitForCount(1));
  ASSERT_TRUE(sounds.waitForCount(1));
  // Counted once both kinds are flowing, so the buffers awaited next are ones that arrive while
  // the picture consumer is held.
  const size_t previewsBefore = previews.size(), soundsBefore = sounds.size();
  EXPECT_TRUE(previews.waitForCount(previewsBefore + 15));
  EXPECT_TRUE(sounds.waitForCount(soundsBefore + 30));
  EXPECT_EQ(frames.size(), 0u) << "the video consumer is still held";
  EXPECT_GT(video->droppedBufferCount(), 0u) << "its queue kept the newest, dropped the oldest";
  {
    std::lock_guard lock(gateMutex);
    open = true;
  }
  gateOpened.notify_all();
  ASSERT_TRUE(frames.waitForCount(10)) << "pictures flow again once the consumer returns";
  // The delegate locks the gate, which goes with this body, before TearDown.
  session.stopRunning();
}

TEST_F(PreviewSession, SessionRefusesASecondInputOfOneKindAndAnOutputTwice) {
  start();
  std::string error;
  // A new input on the same camera is refused for its kind, since the session already has a video
  // input; the message has to name that kind.
  EXPECT_FALSE(session.addInput(std::make_shared<CaptureDeviceInput>(camera), &error));
  EXPECT_NE(error.find("video"), std::string::npos) << error;
  // Cleared so that the check after the next call sees that call's own message and not this one.
  error.clear();
  EXPECT_FALSE(session.addOutput(video, &error));
  EXPECT_FALSE(error.empty());

  // Removing an output while running stops its calls at once; adding it back restores them.
  ASSERT_TRUE(frames.waitForCount(1));
  session.removeOutput(video);
  // Counted after removeOutput has returned, so a picture delivered later would raise the number.
  // The twenty sounds awaited next show that the session kept running and give such a picture time
  // to appear.
  const size_t after = frames.size();
  ASSERT_TRUE(sounds.waitForCount(sounds.size() + 20));
  EXPECT_EQ(frames.size(), after);
  ASSERT_TRUE(session.addOutput(video, &error)) << error;
  EXPECT_TRUE(frames.waitForCount(after + 5));
}

class Unplugging : public ::testing::TestWithParam<std::string_view> {};

TEST_P(Unplugging, ATestSourceTakenAwayRaisesTheRemovalNotification) {
  const std::string_view name = GetParam();
  // Declared before the registrations and so destroyed after them: the observers are gone before
  // the recorders they write to.
  Recorder<std::string> disconnected, connected;
  auto& center = CaptureNotificationCenter::defaultCenter();
  ObserverRegistration gone = center.addDeviceWasDisconnectedObserver(
      [&](const CaptureDevice& d) { disconnected.add(d.localizedDisplayName()); });
  ObserverRegistration back = center.addDeviceWasConnectedObserver(
      [&](const CaptureDevice& d) { connected.add(d.localizedDisplayName()); });

  // In use by a running session, as on the capture screen.
  auto device = deviceNamed(
      name == testsources::kTestPatternName ? CaptureMediaType::Video : CaptureMediaType::Sound,
      name);
  ASSERT_TRUE(device);
  ASSERT_TRUE(device->open(nullptr));
  CaptureSession session;
  auto input = std::make_shared<CaptureDeviceInput>(device);
  session.addInput(input, nullptr);
  session.startRunning();

  // Taken away while the session still runs, without stopping it or closing the device first.
  ASSERT_TRUE(testsources::detach(name));
  ASSERT_TRUE(disconnected.waitForCount(1));
  EXPECT_EQ(disconnected.items().front(), name);
  EXPECT_FALSE(deviceNamed(device->mediaType(), name)) << "no longer listed";
  // A removal must raise only the disconnection, never a connection as well.
  EXPECT_EQ(connected.size(), 0u);

  // The session, the input and the device object outlive the source and are still taken down in
  // the usual order.
  session.stopRunning();
  session.removeInput(input);
  device->close();

  ASSERT_TRUE(testsources::attach(name));
  ASSERT_TRUE(connected.waitForCount(1));
  EXPECT_EQ(connected.items().front(), name);
  // The media type is read from the object held since before the removal, which still answers.
  EXPECT_TRUE(deviceNamed(device->mediaType(), name));

  // Once removed, an observer hears nothing more.
  gone.reset();
  ASSERT_TRUE(testsources::detach(name));
  ASSERT_TRUE(testsources::attach(name));
  // The second connection is raised after the second removal, so waiting for it gives a stray call
  // to the removed observer time to arrive. It also leaves the source attached for the tests that
  // follow.
  ASSERT_TRUE(connected.waitForCount(2));
  EXPECT_EQ(disconnected.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(TestSources, Unplugging,
                         ::testing::Values(testsources::kTestPatternName,
                                           testsources::kTestToneName),
                         [](const auto& info) {
                           // googletest allows only letters, digits and underscores in these
                           // names, so fixed words are used instead of the devices' display names.
                           return info.param == testsources::kTestPatternName ? "TestPattern"
                                                                              : "TestTone";
                         });

// A webcam that gives pictures as JPEG only: each size it offers is captured
// at that size (the preview sees the captured picture), decoded, and any
// other size scaled from one of them.
TEST(TestWebcam, JpegModesAreCapturedAtTheirOwnSize) {
  ASSERT_TRUE(testsources::requested()) << "run with ORBELLE_TEST_SOURCES=1";
  auto camera = deviceNamed(CaptureMediaType::Video, testsources::kTestWebcamName);
  ASSERT_TRUE(camera);
  // Asserted, not just expected, because back() on an empty list is undefined.
  ASSERT_FALSE(camera->formatDescriptions().empty());
  EXPECT_EQ(camera->formatDescriptions().back().videoEncodedPixelsSize, (PixelSize{1280, 720}));
  std::string error;
  ASSERT_TRUE(camera->open(&error)) << error;
  auto input = std::make_shared<CaptureDeviceInput>(camera);
  auto video = std::make_shared<CaptureDecompressedVideoOutput>();
  Recorder<Frame> frames, previews;
  video->setDelegate([&](CaptureDecompressedVideoOutput&, PixelBuffer& pixels, const SampleBuffer&,
                         CaptureConnection&) {
    frames.add({pixels.width(), pixels.height(), pixels.bytesPerRow(), QTTime{}});
  });
  CaptureSession session;
  session.setPreviewHandler([&](const PixelBuffer& p) {
    previews.add({p.width(), p.height(), p.bytesPerRow(), QTTime{}});
  });
  ASSERT_TRUE(session.addInput(input, nullptr));
  ASSERT_TRUE(session.addOutput(video, &error)) << error;
  session.startRunning();

  // With nothing recorded yet it gives a Frame of zeros, which matches none of the sizes awaited
  // below.
  const auto last = [](Recorder<Frame>& r) {
    const auto items = r.items();
    return items.empty() ? Frame{} : items.back();
  };
  const struct {
    int64_t width, height;              // asked for; 0 x 0: the camera's own size
    int capturedWidth, capturedHeight;  // 0: a size the camera lacks, scaled
  } cases[] = {{1280, 720, 1280, 720}, {640, 360, 640, 360}, {0, 0, 1280, 720}, {320, 180, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    video->setPixelBufferAttributes({c.width, c.height, kCVPixelFormatType_422YpCbCr8});
    // The size the output must deliver: a 0 x 0 request becomes 1280 x 720, the others stay as
    // asked.
    const int outWidth = c.width ? int(c.width) : 1280, outHeight = c.height ? int(c.height) : 720;
    bool sized = false;
    for (int i = 0; i < 300 && !sized; ++i) {
      // Waits for one new picture at a time, because some of the old size may come first. If none
      // arrives in time, the loop ends with sized still false and the assertion below fails.
      if (!frames.waitForCount(frames.size() + 1)) break;
      sized = last(frames).width == outWidth && last(frames).height == outHeight;
    }
    ASSERT_TRUE(sized);
    // Five more previews let those captured before the change of size pass, so the last one shows
    // the size now captured.
    ASSERT_TRUE(previews.waitForCount(previews.size() + 5));
    // For 320 x 180 only the output's size is checked; which captured size it is scaled from is
    // left open.
    if (c.capturedWidth) {
      EXPECT_EQ(last(previews).width, c.capturedWidth);
      EXPECT_EQ(last(previews).height, c.capturedHeight);
    }
  }
  session.stopRunning();
  camera->close();
}

}  // namespace
}  // namespace orbelle
