#pragma once
// The built-in test sources: a GStreamer device provider of our own, so the
// same device monitor lists them beside the real devices and unplugging one
// raises the same removal message a real unplug does. Present only when the
// environment variable ORBELLE_TEST_SOURCES is "1" (the demo and the tests).

#include <string_view>

namespace orbelle::testsources {

inline constexpr std::string_view kTestPatternName = "Test Pattern";  // moving 1280 x 720, 30/s
inline constexpr std::string_view kTestToneName = "Test Tone";        // stereo 48 kHz sine
// A webcam that gives its pictures as JPEG only (640 x 360 and 1280 x 720 at
// 30/s), as most USB cameras do at their larger sizes.
inline constexpr std::string_view kTestWebcamName = "Test Webcam";

// Whether ORBELLE_TEST_SOURCES asks for the test sources.
bool requested();

// Registers the device provider with GStreamer. Called once by the capture
// layer's initialisation, after gst_init.
void registerProvider();

// Unplugs or plugs back one of the test sources by display name. True when
// the device was attached (detach) or absent (attach) and the change was made;
// false when the test sources are off or the name is not one of theirs.
// The monitor's message is posted before these return. Any thread.
bool detach(std::string_view displayName);
bool attach(std::string_view displayName);

}  // namespace orbelle::testsources
