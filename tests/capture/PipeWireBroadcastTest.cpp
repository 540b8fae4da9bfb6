// A real PipeWire microphone broadcast: a test-tone node of a throwaway
// PipeWire server (graph at 48 kHz, quantum 1024), listed and captured
// through the capture layer, handed to the engine on the sound streaming
// thread and published to nginx-rtmp; the recording is read back.
//
// Every bound compares the sound with itself (samples the capture layer
// delivered, packets recorded, their times), never with the wall clock: the
// waits have deadlines only so a stalled server fails the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <numeric>
#include <tuple>

#include "capture/CaptureNotifications.h"
#include "capture/CaptureSession.h"
#include "capture/CaptureTestSupport.h"
#include "engine/QAVStream.h"
#include "support/NginxRtmp.h"
#include "support/PipeWireFixture.h"
#include "support/Recording.h"

namespace orbelle {
namespace {

using test::PipeWireFixture;
using test::Recorder;

constexpr int kMp3FrameSamples = 1152;
constexpr int kMp3Rate = 44100;
// LAME's delay ahead of the first sample (529 + 576 samples): the first
// packet carries it, the sound follows.
constexpr int kEncoderDelaySamples = 1105;
constexpr double kMp3FrameMs = 1000.0 * kMp3FrameSamples / kMp3Rate;  // 26.12 ms
constexpr int64_t kSecondsOfSound = 8;

// What one call of the output's delegate handed to the engine.
struct Delivered {
  int64_t samples = 0;
  int rate = 0;
  int channels = 0;
  QTTime presentationTime;
  float peak = 0;
  std::string engineError;  // empty when the engine took it
};

float peakOf(const SampleBuffer& b) {
  float peak = 0;
  for (const void* plane : b.planes) {
    const auto* samples = static_cast<const float*>(plane);
    for (int64_t i = 0; i < b.numberOfSamples; ++i) peak = std::max(peak, std::fabs(samples[i]));
  }
  return peak;
}

std::shared_ptr<CaptureDevice> waitForMicrophone(const std::string& name) {
  Recorder<std::string> connected;
  ObserverRegistration plugged =
      CaptureNotificationCenter::defaultCenter().addDeviceWasConnectedObserver(
          [&](const CaptureDevice& d) { connected.add(d.localizedDisplayName()); });
  if (auto found = test::deviceNamed(CaptureMediaType::Sound, name)) return found;
  connected.waitUntil([&](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  });
  return test::deviceNamed(CaptureMediaType::Sound, name);
}

TEST(PipeWireMicrophone, BroadcastsContinuousMonoMp3InStepWithItsSamples) {
  PipeWireFixture pipewire;
  std::string error;
  ASSERT_TRUE(pipewire.start(&error)) << error;  // before the layer first looks
  ASSERT_TRUE(pipewire.addMicrophone("orbelle_test_mic", "OrbelleTestMic", 2, &error)) << error;
  std::cout << "PipeWire settings:\n" << pipewire.settings();

  auto microphone = waitForMicrophone("OrbelleTestMic");
  ASSERT_TRUE(microphone) << "the device monitor does not list the PipeWire node "
                             "(is gstreamer1.0-pipewire installed?)";
  EXPECT_EQ(microphone->uniqueID(), "orbelle_test_mic") << "listed from its PipeWire node";
  ASSERT_TRUE(microphone->open(&error)) << error;

  test::NginxRtmp server;
  ASSERT_TRUE(server.running());
  QAVStream engine;
  engine.setHasVideo(false);
  engine.setHasAudio(true);
  engine.setAudioBitrate(64);
  engine.setCStreamName(server.url("pipewire"));
  StreamError startError;
  ASSERT_TRUE(engine.startStream(&startError)) << startError.localizedDescription;

  CaptureSession session;
  auto output = std::make_shared<CaptureDecompressedAudioOutput>();
  Recorder<Delivered> delivered;
  // Sound streaming thread.
  output->setDelegate(
      [&](CaptureDecompressedAudioOutput&, const SampleBuffer& b, CaptureConnection&) {
        StreamError e;
        const bool taken = engine.streamAudioFrame(b, &e);
        delivered.add({b.numberOfSamples, static_cast<int>(b.audioDescription.mSampleRate),
                       static_cast<int>(b.audioDescription.mChannelsPerFrame), b.presentationTime,
                       peakOf(b), taken ? std::string() : "refused: " + e.localizedDescription});
      });
  session.addInput(std::make_shared<CaptureDeviceInput>(microphone), nullptr);
  ASSERT_TRUE(session.addOutput(output, &error)) << error;
  session.startRunning();
  const bool enough = delivered.waitUntil(
      [](const std::vector<Delivered>& items) {
        int64_t samples = 0;
        for (const auto& d : items) {
          if (!d.engineError.empty()) return true;
          samples += d.samples;
        }
        return samples >= kSecondsOfSound * PipeWireFixture::kRate;
      },
      std::chrono::seconds(60));
  session.stopRunning();  // no delegate runs after this
  engine.stopStream();
  microphone->close();
  server.stop();

  const std::vector<Delivered> buffers = delivered.items();
  ASSERT_TRUE(enough) << "only " << buffers.size() << " buffers came";
  ASSERT_FALSE(buffers.empty());

  // What reached the engine: the graph's quantum at its rate.
  std::map<std::tuple<int64_t, int, int>, int> shapes;
  for (const auto& d : buffers) ++shapes[{d.samples, d.rate, d.channels}];
  for (const auto& [shape, count] : shapes)
    std::cout << "buffers reaching the engine: " << count << " x " << std::get<0>(shape)
              << " frames, " << std::get<1>(shape) << " Hz, " << std::get<2>(shape) << " ch\n";
  int64_t samplesDelivered = 0;
  float loudest = 0;
  for (size_t i = 0; i < buffers.size(); ++i) {
    const Delivered& d = buffers[i];
    SCOPED_TRACE("buffer " + std::to_string(i));
    ASSERT_EQ(d.engineError, "");
    EXPECT_EQ(d.samples, PipeWireFixture::kQuantum);
    EXPECT_EQ(d.rate, PipeWireFixture::kRate);
    // Stamped where the samples before it end: the source's own clock. To
    // within one sample: the first buffer's place comes from its arrival,
    // which need not fall on the grid the samples after it count out.
    ASSERT_EQ(d.presentationTime.timeScale, 1'000'000'000);
    const double expectedNs =
        double(buffers[0].presentationTime.timeValue) + samplesDelivered * 1e9 / d.rate;
    EXPECT_NEAR(double(d.presentationTime.timeValue), expectedNs, 1e9 / d.rate);
    samplesDelivered += d.samples;
    loudest = std::max(loudest, d.peak);
  }
  EXPECT_GT(loudest, 0.1f) << "the microphone delivered silence";
  EXPECT_EQ(output->droppedBufferCount(), 0u);

  const test::Recording recording = test::readRecording(server.recordingPath("pipewire"));
  ASSERT_TRUE(recording.opened) << recording.error;
  EXPECT_EQ(recording.find("video"), nullptr);
  const test::RecordedStream* audio = recording.find("audio");
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->codec, "mp3");
  EXPECT_EQ(audio->channels, 1);
  EXPECT_EQ(audio->sampleRate, kMp3Rate);
  const auto& packets = audio->packets;
  ASSERT_GE(packets.size(), 2u);

  // Continuous: each packet follows the one before by one MP3 frame (the
  // recording's times are whole milliseconds).
  for (size_t i = 1; i < packets.size(); ++i) {
    const int64_t step = packets[i].pts - packets[i - 1].pts;
    EXPECT_GT(step, 0) << "packet " << i;
    EXPECT_LE(step, std::ceil(kMp3FrameMs)) << "a gap before packet " << i;
  }

  // Every delivered sample recorded once: the packets hold the encoder's
  // delay and then the sound, to within the last, partly filled frame.
  const double recordedMs =
      1000.0 * (double(packets.size()) * kMp3FrameSamples - kEncoderDelaySamples) / kMp3Rate;
  const double deliveredMs = 1000.0 * double(samplesDelivered) / PipeWireFixture::kRate;
  EXPECT_NEAR(recordedMs, deliveredMs, kMp3FrameMs + 1)
      << packets.size() << " packets for " << samplesDelivered << " samples";

  // In step with its times: the last packet stands where the sound of the
  // packets before it ends.
  const double soundBeforeLastMs = double(packets.size() - 1) * kMp3FrameMs;
  const double lastMs = double(packets.back().pts - packets.front().pts);
  std::cout << "last packet at " << lastMs << " ms after the first, sound before it "
            << soundBeforeLastMs << " ms\n";
  EXPECT_NEAR(lastMs, soundBeforeLastMs, 5.0);
}

}  // namespace
}  // namespace orbelle
