#pragma once
// A broadcast for the remote control's tests and benchmark to drive: test
// pictures and sound to an RTMP address, as a capture screen would run one.

#include <chrono>
#include <string>
#include <thread>

#include "capture/BroadcastFixture.h"
#include "engine/Broadcast.h"
#include "remote/RemoteControlTarget.h"
#include "tools/synthetic/SyntheticSources.h"

namespace orbelle::test {

inline constexpr int64_t kTargetNs = 1'000'000'000;

// A broadcast of test pictures and sound, as a capture screen would run
// one: the pictures come from a thread of their own, 30 a second, while the
// broadcast is on.
class TestBroadcastTarget : public RemoteControlTarget {
 public:
  // With `recordingPath`, each broadcast is also recorded there.
  explicit TestBroadcastTarget(std::string address, std::string recordingPath = {})
      : address_(std::move(address)),
        recordingPath_(std::move(recordingPath)),
        broadcast_(Broadcast::Events{[](bool, uint64_t) {}, [](uint64_t) {},
                                     [](const StreamError&, uint64_t) {}}),
        picture_(320, 240),
        feeder_([this](std::stop_token stop) { feed(stop); }) {}
  ~TestBroadcastTarget() override {
    feeder_.request_stop();
    feeder_.join();
    broadcast_.stopStream();
  }

  std::string startStream() override {
    // As the window says when it has no channel to go to.
    if (address_.empty()) return "Please select a channel to broadcast on.";
    Broadcast::Plan p = smallPlan(address_);
    p.recordingPath = recordingPath_;
    broadcast_.beginStream(std::move(p));
    return {};
  }
  void stopStream() override { broadcast_.stopStream(); }
  Broadcast::State state() const override { return broadcast_.state(); }
  Broadcast::Health health() const override { return broadcast_.health(); }

 private:
  void feed(std::stop_token stop) {
    int64_t frame = 0;
    while (!stop.stop_requested()) {
      if (broadcast_.state() != Broadcast::State::Idle) {
        drawTestPicture(picture_, frame);
        SampleBuffer t;
        t.presentationTime = QTTime{frame * kTargetNs / 30, kTargetNs, 1};
        broadcast_.streamVideoFrame(picture_, t);
        broadcast_.streamAudioFrame(makeToneBuffer(SampleFormat::Float32, 48000, 2, 1600,
                                                   frame * 1600,
                                                   QTTime{frame * kTargetNs / 30, kTargetNs, 1}));
        ++frame;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
  }

  std::string address_;
  std::string recordingPath_;
  Broadcast broadcast_;
  MemoryPixelBuffer picture_;
  std::jthread feeder_;
};

}  // namespace orbelle::test
