// Device lists without the test sources, and how a camera's sizes are read.

#include <gtest/gtest.h>

#include <filesystem>

#include "capture/CaptureDeviceImpl.h"
#include "capture/CaptureRuntime.h"
#include "capture/CaptureTestSupport.h"
#include "capture/TestSources.h"

namespace orbelle {
namespace {

bool machineHasCameras() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev", ec))
    if (entry.path().filename().string().rfind("video", 0) == 0) return true;
  return false;
}

// Run without ORBELLE_TEST_SOURCES and with PULSE_SERVER pointing nowhere:
// a machine without cameras then has nothing to list.
TEST(NoDevices, ListsAreEmptyWithoutTestSourcesOrRealDevices) {
  ASSERT_FALSE(testsources::requested());
  const auto video = test::namesOf(CaptureDevice::inputDevicesWithMediaType(CaptureMediaType::Video));
  const auto sound = test::namesOf(CaptureDevice::inputDevicesWithMediaType(CaptureMediaType::Sound));
  for (const auto& names : {video, sound}) {
    for (const auto& n : names) {
      EXPECT_NE(n, testsources::kTestPatternName);
      EXPECT_NE(n, testsources::kTestToneName);
    }
  }
  EXPECT_TRUE(sound.empty());
  if (!machineHasCameras()) {
    EXPECT_TRUE(video.empty());
    EXPECT_TRUE(CaptureDevice::inputDevices().empty());
  }
  EXPECT_FALSE(testsources::detach(testsources::kTestToneName)) << "nothing to take away";
}

TEST(FormatDescriptions, OrderSizesSoTheLargestNativeSizeIsLast) {
  ensureGStreamer();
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
      {"lists offer each pairing", "video/x-raw, width={ 640, 1280 }, height=720",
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
    gst::CapsPtr caps(gst_caps_from_string(c.caps));
    ASSERT_TRUE(caps) << c.name;
    std::vector<PixelSize> sizes;
    for (const auto& d : videoFormatDescriptions(caps.get()))
      sizes.push_back(d.videoEncodedPixelsSize);
    EXPECT_EQ(sizes, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace orbelle
