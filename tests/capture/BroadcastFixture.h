#pragma once
// A broadcast fed by hand, as the two capture threads would feed it: the
// small, quick plan the broadcast tests share, and a fixture that counts
// what the broadcast tells.

#include <atomic>
#include <cstdint>
#include <string>

#include "capture/CaptureTestSupport.h"
#include "engine/Broadcast.h"
#include "tools/synthetic/SyntheticSources.h"

namespace orbelle::test {

// 320x240 at 30 fps with sound, encoded as quickly as the encoder can.
inline Broadcast::Plan smallPlan(const std::string& address) {
  Broadcast::Plan p;
  p.address = address;
  QAVStream::Settings& s = p.settings;
  s.hasVideo = true;
  s.hasAudio = true;
  s.pFps = 30;
  s.pWidth = 320;
  s.pHeight = 240;
  s.videoBitrate = 500;
  quickEncoding(s);
  return p;
}

class BroadcastFixture {
 public:
  BroadcastFixture()
      : broadcast(Broadcast::Events{[this](bool retry, uint64_t) { (retry ? retries : starts)++; },
                                    [this](uint64_t) { losses++; },
                                    [this](const StreamError&, uint64_t) { failures++; }}),
        picture(320, 240) {}

  Broadcast::Plan plan(const std::string& address) const { return smallPlan(address); }

  // One picture and one buffer of sound, as the two capture threads give them.
  void capture() {
    constexpr int64_t kNs = 1'000'000'000;
    drawTestPicture(picture, frame);
    SampleBuffer t;
    t.presentationTime = QTTime{frame * kNs / 30, kNs, 1};
    broadcast.streamVideoFrame(picture, t);
    const SampleBuffer sound = makeToneBuffer(SampleFormat::Float32, 48000, 2, 1600, frame * 1600,
                                              QTTime{frame * kNs / 30, kNs, 1});
    broadcast.streamAudioFrame(sound);
    ++frame;
  }

  Broadcast broadcast;
  std::atomic<int> starts{0}, retries{0}, losses{0}, failures{0};
  MemoryPixelBuffer picture;
  int64_t frame = 0;
};

}  // namespace orbelle::test
