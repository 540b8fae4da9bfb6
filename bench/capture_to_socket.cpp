// capture_to_socket: per picture, the time from its arrival at the capture
// callback (and from its presentation time, estimated) to its packet written
// to the RTMP connection, for 1280x720 at 30 fps from the built-in test
// pattern, through the capture layer and QAVStream to a local nginx-rtmp.
// Video only: with sound beside it the muxer holds pictures until the sound
// catches up, which would measure the interleaving rather than the path.
//
//   build/bench/capture_to_socket [SECONDS]       (default 20 per setting)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/QAVStream.h"
#include "engine/SampleBufferUtils.h"
#include "support/NginxRtmp.h"
#include "support/TestPatternCapture.h"

using namespace orbelle;
using Clock = std::chrono::steady_clock;

namespace {

struct Setting {
  const char* name;
  int preset, tune, bframes;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  setenv("ORBELLE_TEST_SOURCES", "1", 1);
  test::NginxRtmp server;
  if (!server.running()) return 1;

  // The session sets libx264's B-frames from the settings (3 by default),
  // which overrides what tune zerolatency would choose; each B-frame holds a
  // picture back one more frame period.
  const Setting settings[] = {{"default (medium/animation)", 5, 1, 3},
                              {"veryfast/zerolatency", 2, 5, 3},
                              {"veryfast/zerolatency 0 B", 2, 5, 0}};
  for (const auto& setting : settings) {
    auto session = std::make_shared<QAVStream>();
    session->setHasVideo(true);
    session->setPFps(30);
    session->setPWidth(1280);
    session->setPHeight(720);
    session->setVideoBitrate(1500);
    session->setPreset(setting.preset);
    session->setTune(setting.tune);
    session->setProfile(2), session->setLevel(12), session->setBframes(setting.bframes);
    session->setRef_frames(4), session->setKeyframe_interval(33), session->setCabac(1);
    session->setDeblock(1), session->setDeblock_filter(6), session->setParallel(1);
    session->setCStreamName(server.url(std::string("lat") + std::to_string(setting.preset)));
    if (!session->startStream()) return 1;

    std::mutex m;
    std::map<int64_t, Clock::time_point> arrived;  // encoder pts -> callback arrival
    std::map<int64_t, int64_t> presentedNs;        // encoder pts -> presentation time
    std::vector<double> fromArrival, fromPresentation;
    int64_t minOffsetNs = INT64_MAX;  // arrival - presentation, smallest seen
    QTTime first{};
    bool haveFirst = false;
    auto nowNs = [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count();
    };
    session->setVideoPacketWrittenObserver([&](int64_t pts) {
      const auto now = Clock::now();
      std::lock_guard lock(m);
      auto a = arrived.find(pts);
      if (a == arrived.end()) return;
      fromArrival.push_back(std::chrono::duration<double, std::milli>(now - a->second).count());
      fromPresentation.push_back((nowNs() - (presentedNs[pts] + minOffsetNs)) / 1e6);
      arrived.erase(a);
    });

    test::TestPatternCapture camera(
        1280, 720, 30, [&](PixelBuffer& frame, const SampleBuffer& times) {
          const auto now = Clock::now();
          {
            std::lock_guard lock(m);
            if (!haveFirst) {
              haveFirst = true;
              first = times.presentationTime;
            }
            const int64_t pts = FFmpegPTSWithStartingPresentationTime(times, first, 30);
            arrived[pts] = now;
            presentedNs[pts] = times.presentationTime.timeValue;
            minOffsetNs = std::min(minOffsetNs, nowNs() - times.presentationTime.timeValue);
          }
          session->streamVideoFrame(&frame, &times, nullptr);
        });
    if (!camera.ok()) {
      std::fprintf(stderr, "%s\n", camera.error().c_str());
      return 1;
    }
    camera.start();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    camera.stop();
    session->stopStream();

    std::lock_guard lock(m);
    std::printf(
        "%-28s %4zu pictures  from callback: median %6.1f ms  p99 %6.1f ms   "
        "from presentation (est.): median %6.1f ms  p99 %6.1f ms  dropped %llu\n",
        setting.name, fromArrival.size(), percentile(fromArrival, 0.5),
        percentile(fromArrival, 0.99), percentile(fromPresentation, 0.5),
        percentile(fromPresentation, 0.99),
        static_cast<unsigned long long>(camera.droppedPictures()));
  }
  return 0;
}
