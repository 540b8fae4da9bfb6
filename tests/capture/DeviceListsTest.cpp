// Device lists without the test sources, and how a camera's sizes are read.

#include <gtest/gtest.h>

#include <filesystem>

#include "capture/CaptureFormats.h"
#include "capture/CaptureTestSupport.h"
#include "capture/TestSources.h"

namespace orbelle {
namespace {

// Checks device listing against the machine the test runs on, then feeds hand-written caps strings
// to the two format functions, so those tests need no camera. The listing test uses this helper to
// look for an entry in /dev whose name starts with "video", and demands an empty video list only
// when there is none. The format tests are tables whose rows hold a name, the caps and the
// expected result; the name is printed when a row fails.
bool machineHasCameras() {
  // With an error_code, a /dev that cannot be opened gives an empty loop instead of an exception,
  // so it counts as having no cameras.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev", ec))
    if (entry.path().filename().string().rfind("video", 0) == 0) return true;
  return false;
}

// Run without ORBELLE_TEST_SOURCES and with PULSE_SERVER pointing nowhere:
// a machine without cameras then has nothing to list.
TEST(NoDevices, ListsAreEmptyWithoutTestSourcesOrRealDevices) {
  ASSERT_FALSE(testsources::requested());
  const auto video =
      test::namesOf(CaptureDevice::inputDevicesWithMediaType(CaptureMediaType::Video));
  const auto sound =
      test::namesOf(CaptureDevice::inputDevicesWithMediaType(CaptureMediaType::Sound));
  for (const auto& names : {video, sound}) {
    for (const auto& n : names) {
      EXPECT_NE(n, testsources::kTestPatternName);
      EXPECT_NE(n, testsources::kTestToneName);
    }
  }
  // Unconditional, unlike video: with no sound server to reach, this list stays empty whatever
  // hardware is present, while a real camera may still be listed.
  EXPECT_TRUE(sound.empty());
  if (!machineHasCameras()) {
    EXPECT_TRUE(video.empty());
    EXPECT_TRUE(CaptureDevice::inputDevices().empty());
  }
  EXPECT_FALSE(testsources::detach(testsources::kTestToneName)) << "nothing to take away";
}

// Callers can take the last entry as the largest, so order matters as much as content. In the
// first row 640x480 comes as both YUY2 and NV12 but is expected once.
TEST(FormatDescriptions, OrderSizesSoTheLargestNativeSizeIsLast) {
  const struct {
    const char* name;
    const char* caps;
    std::vector<PixelSize> expected;
  } cases[] = {
      {"a webcam's raw and JPEG sizes, out of order, one repeated",
       "video/x-raw, format=YUY2, width=640, height=480; "
       "image/jpeg, width=1280, height=720; "
       "video/x-raw, format=YUY2, width=320, height=240; "
       "video/x-raw, format=NV12, width=640, height=480",
       {{320, 240}, {640, 480}, {1280, 720}}},
      {"lists offer each pairing",
       "video/x-raw, width={ 640, 1280 }, height=720",
       {{640, 720}, {1280, 720}}},
      {"a range alone gives its largest end",
       "video/x-raw, width=[ 16, 1920 ], height=[ 16, 1080 ]",
       {{1920, 1080}}},
      {"a range beside fixed sizes is left out",
       "video/x-raw, width=[ 16, 4096 ], height=[ 16, 4096 ]; video/x-raw, width=800, height=600",
       {{800, 600}}},
      {"sound caps name no size", "audio/x-raw, rate=48000, channels=2", {}},
  };
  for (const auto& c : cases) {
    const auto descriptions = videoFormatDescriptions(c.caps);
    // Sound caps must still give a result, only one without entries; an absent result ends the
    // test before the dereference below.
    ASSERT_TRUE(descriptions) << c.name;
    std::vector<PixelSize> sizes;
    for (const auto& d : *descriptions) sizes.push_back(d.videoEncodedPixelsSize);
    EXPECT_EQ(sizes, c.expected) << c.name;
  }
}

// A camera is asked for the mode that gives the wanted size itself, raw where
// raw reaches the rate, JPEG (decoded) where only JPEG does.
TEST(FormatDescriptions, CameraModeForASize) {
  // At 1280x720 raw stops at 10 fps and only JPEG reaches 30; at 640x480 both reach 30, so there
  // the preference for raw decides.
  const char* webcam =
      "video/x-raw, format=YUY2, width=1280, height=720, framerate={ 10/1, 5/1 }; "
      "image/jpeg, width=1280, height=720, framerate={ 30/1, 15/1 }; "
      "video/x-raw, format=YUY2, width=640, height=480, framerate=[ 5/1, 30/1 ]; "
      "image/jpeg, width=640, height=480, framerate=30/1";
  const struct {
    const char* name;
    const char* caps;
    int width, height;
    // A rate of 0 goes with the 0 x 0 row, which expects 30/1, the highest rate listed for the
    // largest size.
    double fps;
    // Initialised as caps, decode, exact. When exact is false the caps name only the media type,
    // leaving size and rate open.
    VideoCaptureMode expected;
  } cases[] = {
      {"a large size at full rate only as JPEG",
       webcam,
       1280,
       720,
       30,
       {"image/jpeg, width=(int)1280, height=(int)720, framerate=(fraction)30/1", true, true}},
      {"the camera's own size (0 x 0) is its largest",
       webcam,
       0,
       0,
       0,
       {"image/jpeg, width=(int)1280, height=(int)720, framerate=(fraction)30/1", true, true}},
      {"raw where it reaches the rate asked",
       webcam,
       1280,
       720,
       10,
       {"video/x-raw, width=(int)1280, height=(int)720, framerate=(fraction)10/1", false, true}},
      {"raw before JPEG at the same rate",
       webcam,
       640,
       480,
       30,
       {"video/x-raw, width=(int)640, height=(int)480, framerate=(fraction)30/1", false, true}},
      {"a size the camera lacks: raw at any size, scaled",
       webcam,
       320,
       240,
       30,
       {"video/x-raw", false, false}},
      {"a size a JPEG-only camera lacks: JPEG, decoded and scaled",
       "image/jpeg, width=1280, height=720, framerate=30/1",
       320,
       240,
       30,
       {"image/jpeg", true, false}},
  };
  for (const auto& c : cases) {
    const auto mode = chooseVideoCaptureMode(c.caps, c.width, c.height, c.fps);
    ASSERT_TRUE(mode) << c.name;
    // Compared as text, so field order and the (int) and (fraction) spellings count, and a raw
    // mode must not name a pixel format.
    EXPECT_EQ(mode->caps, c.expected.caps) << c.name;
    EXPECT_EQ(mode->decode, c.expected.decode) << c.name;
    EXPECT_EQ(mode->exact, c.expected.exact) << c.name;
  }
}

}  // namespace
}  // namespace orbelle
