// outputs_cost: what each more destination costs a broadcast that is encoded
// once. orbelle-publish broadcasts its synthetic picture and tone in real
// time (WxH at 30 fps, preset veryfast) to the service's channel (MP3) on a
// local nginx-rtmp, with no, one and two more destinations (--also, each on
// a server of its own, in AAC-LC, their default: the sound is then encoded
// a second time, once for both), and with one more destination that takes
// the channel's MP3 (no second sound encoder): the two runs with one more
// destination differ only by the AAC encoder; and with one more destination
// over SRT instead (MPEG-TS to a local ffmpeg listener), which differs from
// the RTMP one by its muxer and transport. Each is run ROUNDS times, in
// turn, and the means are compared. CPU is the whole process's, user and
// system, as a share of one core over the run's length.
//
//   build/bench/outputs_cost [SECONDS] [ROUNDS] [WxH]   (default 30, 2, 1280x720)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchUtil.h"
#include "support/NginxRtmp.h"
#include "support/Recording.h"
#include "support/SrtListener.h"

using namespace orbelle;

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  const std::string size = argc > 3 ? argv[3] : "1280x720";
  if (seconds <= 0 || rounds <= 0 || size.find('x') == std::string::npos) {
    std::fprintf(stderr, "usage: outputs_cost [SECONDS] [ROUNDS] [WxH]\n");
    return 2;
  }
  test::NginxRtmp channel, second, third;
  if (!channel.running() || !second.running() || !third.running()) return 1;

  // The runs: how many outputs, and whether the destinations take MP3.
  struct Config {
    const char* label;
    int outputs;
    bool mp3;
    bool srt = false;  // the one more destination over SRT
  };
  const Config configs[] = {{"1", 1, false},
                            {"2 (AAC)", 2, false},
                            {"3 (AAC)", 3, false},
                            {"2 (MP3)", 2, true},
                            {"2 (SRT)", 2, false, true}};
  // A listener takes one caller: one each run over SRT, kept for its file.
  std::map<std::string, std::unique_ptr<test::SrtListener>> listeners;
  constexpr int kConfigs = sizeof configs / sizeof configs[0];
  auto run = [&](const std::string& name, const Config& config) {
    const int outputs = config.outputs;
    std::vector<std::string> argv = {ORBELLE_PUBLISH_BIN,
                                     "--url=" + channel.url(name),
                                     "--video=test",
                                     "--audio=test",
                                     "--realtime",
                                     "--size=" + size,
                                     "--fps=30",
                                     "--preset=2",
                                     "--seconds=" + std::to_string(seconds),
                                     "--log=/dev/null"};
    if (config.srt) {
      auto& listener = listeners[name] = std::make_unique<test::SrtListener>();
      argv.push_back("--also=" + listener->address());
    }
    for (int i = 2; i <= outputs && !config.srt; ++i) {
      argv.push_back("--also=" + (i == 2 ? second : third).url(name));
      if (config.mp3) argv.push_back("--also-audio-codec=mp3");
    }
    return bench::runCommand(argv);
  };

  double cpu[kConfigs] = {}, peakMb[kConfigs] = {};
  bool ok = true;
  for (int round = 0; round < rounds; ++round)
    for (int c = 0; c < kConfigs; ++c) {
      const std::string name = "c" + std::to_string(c) + "r" + std::to_string(round);
      const bench::Cost cost = run(name, configs[c]);
      ok = ok && cost.exitStatus == 0;
      bench::printCost(name.c_str(), cost);
      cpu[c] += cost.cpuSeconds / rounds;
      peakMb[c] += cost.peakRssKb / 1024.0 / rounds;
    }
  channel.stop();
  second.stop();
  third.stop();

  auto pictures = [](const std::string& path) {
    const auto* v = test::readRecording(path).find("video");
    return v ? v->packets.size() : size_t{0};
  };
  std::printf(
      "%d s of %s at 30 fps with sound (synthetic, in real time), preset veryfast, "
      "to local nginx-rtmp; %d round(s)\n",
      seconds, size.c_str(), rounds);
  std::printf("%-9s %10s %12s %14s %26s\n", "outputs", "cpu s", "% of a core", "peak rss MB",
              "pictures at each server");
  for (int c = 0; c < kConfigs; ++c) {
    const std::string name = "c" + std::to_string(c) + "r0";
    const int outputs = configs[c].outputs;
    std::string received = std::to_string(pictures(channel.recordingPath(name)));
    if (configs[c].srt) {
      test::SrtListener& listener = *listeners.at(name);
      // The caller's leaving ends the listener's run, its file complete.
      for (int i = 0; i < 600 && listener.running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      received += " / " + std::to_string(pictures(listener.recordingPath(0)));
    } else if (outputs >= 2) {
      received += " / " + std::to_string(pictures(second.recordingPath(name)));
    }
    if (outputs >= 3) received += " / " + std::to_string(pictures(third.recordingPath(name)));
    std::printf("%-9s %10.2f %11.1f%% %14.1f %26s\n", configs[c].label, cpu[c],
                100.0 * cpu[c] / seconds, peakMb[c], received.c_str());
  }
  std::printf("each more destination: %+.1f%% then %+.1f%% of one core; %+.1f then %+.1f MB\n",
              100.0 * (cpu[1] - cpu[0]) / seconds, 100.0 * (cpu[2] - cpu[1]) / seconds,
              peakMb[1] - peakMb[0], peakMb[2] - peakMb[1]);
  std::printf("the second sound codec (AAC-LC beside the channel's MP3): %+.2f%% of one core\n",
              100.0 * (cpu[1] - cpu[3]) / seconds);
  std::printf("the destination over SRT rather than RTMP: %+.1f%% of one core; %+.1f MB\n",
              100.0 * (cpu[4] - cpu[1]) / seconds, peakMb[4] - peakMb[1]);
  return ok ? 0 : 1;
}
