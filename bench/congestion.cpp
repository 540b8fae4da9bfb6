// congestion: a broadcast of the built-in test pattern at 1280x720, 30 fps,
// 2500 kbit/s through the capture layer and QAVStream to a local nginx-rtmp,
// over a relay that carries only 800 kbit/s from 15 s to 45 s of a 60 s run.
// Once with the adaptive bit rate, once without; per 5 s: the encoder's rate,
// what reached the server, pictures dropped by the capture queue and by the
// connection's queue.
//
//   build/bench/congestion [SECONDS] [SLOW_FROM] [SLOW_UNTIL] [KBPS]   (60 15 45 800)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/QAVStream.h"
#include "support/NginxRtmp.h"
#include "support/TestPatternCapture.h"
#include "support/ThrottledRelay.h"

using namespace orbelle;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int slowFrom = argc > 2 ? std::atoi(argv[2]) : 15;
  const int slowUntil = argc > 3 ? std::atoi(argv[3]) : 45;
  const int linkKbps = argc > 4 ? std::atoi(argv[4]) : 800;
  const int chosenKbps = 2500, step = 5;
  setenv("ORBELLE_TEST_SOURCES", "1", 1);
  test::NginxRtmp server;
  if (!server.running()) return 1;

  std::printf(
      "%d s at 1280x720 30 fps, %d kbit/s chosen; the link carries %d kbit/s from %d s "
      "to %d s\n",
      seconds, chosenKbps, linkKbps, slowFrom, slowUntil);
  for (bool adaptive : {true, false}) {
    test::ThrottledRelay relay(server.port());
    auto session = std::make_shared<QAVStream>();
    session->setHasVideo(true);
    session->setPFps(30);
    session->setPWidth(1280);
    session->setPHeight(720);
    session->setVideoBitrate(chosenKbps);
    session->setPreset(5), session->setTune(1), session->setProfile(2), session->setLevel(12);
    session->setBframes(3), session->setRef_frames(4), session->setKeyframe_interval(2);
    session->setCabac(1), session->setDeblock(1), session->setDeblock_filter(6);
    session->setParallel(1);
    session->setAdaptiveBitrate(adaptive);
    session->setCStreamName("rtmp://127.0.0.1:" + std::to_string(relay.port()) + "/live/" +
                            (adaptive ? "on" : "off"));
    if (!session->startStream()) return 1;

    test::TestPatternCapture camera(1280, 720, 30,
                                    [&](PixelBuffer& picture, const SampleBuffer& times) {
                                      session->streamVideoFrame(&picture, &times, nullptr);
                                    });
    if (!camera.ok()) {
      std::fprintf(stderr, "%s\n", camera.error().c_str());
      return 1;
    }
    camera.start();

    std::printf("\nadaptive %s\n%6s %10s %12s %12s %12s %12s\n", adaptive ? "on" : "off", "time",
                "link", "encoder", "sent kbit/s", "capture drop", "network drop");
    const auto origin = Clock::now();
    uint64_t lastBytes = 0;
    for (int t = step; t <= seconds; t += step) {
      for (int s = t - step; s < t; ++s) {
        relay.setRate(s >= slowFrom && s < slowUntil ? int64_t{linkKbps} * 1000 : 0);
        std::this_thread::sleep_until(origin + std::chrono::seconds(s + 1));
      }
      const QAVStream::Counters c = session->counters();
      std::printf(
          "%5ds %10s %12d %12llu %12llu %12llu\n", t,
          t - step >= slowFrom && t <= slowUntil ? std::to_string(linkKbps).c_str() : "full",
          c.videoBitrate,
          static_cast<unsigned long long>((c.bytesWritten - lastBytes) * 8 / 1000 / step),
          static_cast<unsigned long long>(camera.droppedPictures()),
          static_cast<unsigned long long>(c.picturesNotSent));
      std::fflush(stdout);
      lastBytes = c.bytesWritten;
    }
    camera.stop();
    session->stopStream();
  }
  return 0;
}
