// A real microphone plugged and unplugged: a null source of a throwaway
// PulseAudio server, seen through the same device monitor as any device.

#include <gtest/gtest.h>

#include "capture/CaptureNotifications.h"
#include "capture/CaptureSession.h"
#include "capture/CaptureTestSupport.h"
#include "support/PulseAudioFixture.h"

namespace orbelle {
namespace {

using test::Recorder;

TEST(PulseAudioDevice, PluggedListedCapturedThenUnpluggedWithTheRemovalNotification) {
  test::PulseAudioFixture pulse;
  std::string error;
  ASSERT_TRUE(pulse.start(&error)) << error;  // before the layer first looks

  // Declared before the registrations, whose callbacks hold references to them: locals are
  // destroyed in reverse order, so the registrations go first.
  Recorder<std::string> connected, disconnected;
  auto& center = CaptureNotificationCenter::defaultCenter();
  ObserverRegistration plugged = center.addDeviceWasConnectedObserver(
      [&](const CaptureDevice& d) { connected.add(d.localizedDisplayName()); });
  ObserverRegistration unplugged = center.addDeviceWasDisconnectedObserver(
      [&](const CaptureDevice& d) { disconnected.add(d.localizedDisplayName()); });
  // Makes a condition for waitUntil that looks through all the names recorded so far, so other
  // devices coming or going do not disturb the wait.
  auto named = [](const char* name) {
    return [name](const std::vector<std::string>& names) {
      return std::find(names.begin(), names.end(), name) != names.end();
    };
  };

  // Not listed beforehand, so finding it later can only come from the plugging below.
  EXPECT_FALSE(test::deviceNamed(CaptureMediaType::Sound, "OrbelleTestMic"));
  const int module = pulse.addMicrophone("orbelle_test_mic", "OrbelleTestMic");
  ASSERT_GE(module, 0);
  ASSERT_TRUE(connected.waitUntil(named("OrbelleTestMic")));
  auto microphone = test::deviceNamed(CaptureMediaType::Sound, "OrbelleTestMic");
  ASSERT_TRUE(microphone);
  // The id is "pulse:" and the source's name, while the lookup goes by the description given as
  // the second argument.
  EXPECT_EQ(microphone->uniqueID(), "pulse:orbelle_test_mic");

  // Captured in its own format: the server's default for a null source.
  ASSERT_TRUE(microphone->open(&error)) << error;
  CaptureSession session;
  auto output = std::make_shared<CaptureDecompressedAudioOutput>();
  Recorder<SampleBuffer> buffers;
  output->setDelegate([&](CaptureDecompressedAudioOutput&, const SampleBuffer& b,
                          CaptureConnection&) { buffers.add(b); });
  session.addInput(std::make_shared<CaptureDeviceInput>(microphone), nullptr);
  ASSERT_TRUE(session.addOutput(output, &error)) << error;
  session.startRunning();
  ASSERT_TRUE(buffers.waitForCount(5));
  const SampleBuffer first = buffers.items().front();
  EXPECT_EQ(first.audioDescription.mSampleRate, 44100);
  // Non-interleaved sound keeps each channel in a plane of its own, hence two for stereo.
  EXPECT_EQ(first.planes.size(), 2u);
  EXPECT_EQ(first.formatSummary, "2 ch, 44100 Hz, F32LE, non-interleaved");

  // Unplugged while the session is still running, so the removal is met in the middle of a
  // capture.
  ASSERT_TRUE(pulse.unloadModule(module));
  ASSERT_TRUE(disconnected.waitUntil(named("OrbelleTestMic")));
  EXPECT_FALSE(test::deviceNamed(CaptureMediaType::Sound, "OrbelleTestMic"));
  // Stopped before the scope ends: buffers is declared after the session and the output, so it is
  // destroyed before them, while the delegate still refers to it.
  session.stopRunning();
  microphone->close();
}

}  // namespace
}  // namespace orbelle
