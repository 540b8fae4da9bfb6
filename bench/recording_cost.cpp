// recording_cost: what keeping a recording costs a broadcast. orbelle-publish
// broadcasts the built-in test devices (the moving 1280x720 picture at 30 fps
// and the tone, as program_cost's) with the application's encoder choices
// and preset veryfast to a local nginx-rtmp, for the same length, once
// without and once with --record (Matroska into a private folder); the pair
// is run ROUNDS times, alternating, and the means are compared. CPU is the
// whole process's, user and system; the difference is given as a share of
// one core over the run's length. The encoders run once for both outputs,
// so what the recording adds is its muxer, its thread and its writes.
//
// A machine that cannot encode every picture in time makes the two runs do
// unequal work (the figures then say so); WxH runs the tool's own synthetic
// sources in real time at that size instead, which a busy machine can keep
// up with.
//
//   build/bench/recording_cost [SECONDS] [ROUNDS] [WxH]   (default 30, 2, the devices)

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchUtil.h"
#include "support/NginxRtmp.h"
#include "support/Recording.h"

using namespace orbelle;

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  const std::string size = argc > 3 ? argv[3] : "";
  if (seconds <= 0 || rounds <= 0 || (argc > 3 && size.find('x') == std::string::npos)) {
    std::fprintf(stderr, "usage: recording_cost [SECONDS] [ROUNDS] [WxH]\n");
    return 2;
  }
  // The built-in test devices, and no sound server of the desktop's.
  setenv("ORBELLE_TEST_SOURCES", "1", 1);
  test::NginxRtmp server;
  if (!server.running()) return 1;
  const bench::TempFolder dir("orbelle-recording-bench");

  auto run = [&](const std::string& name, bool record) {
    std::vector<std::string> argv = {ORBELLE_PUBLISH_BIN,
                                     "--url=" + server.url(name),
                                     "--fps=30",
                                     "--preset=2",
                                     "--seconds=" + std::to_string(seconds),
                                     "--log=/dev/null"};
    if (size.empty())
      argv.insert(argv.end(), {"--video=device:Test Pattern", "--audio=device:Test Tone"});
    else
      argv.insert(argv.end(), {"--video=test", "--audio=test", "--realtime", "--size=" + size});
    if (record) argv.push_back("--record=" + dir.file(name + ".mkv"));
    return bench::runCommand(argv);
  };

  struct Run {
    std::string name;
    bool recorded;
    bench::Cost cost;
    size_t published = 0, kept = 0;  // pictures at the server, in the file
    uintmax_t fileBytes = 0;
  };
  std::vector<Run> runs;
  for (int round = 0; round < rounds; ++round)
    for (const bool recorded : {false, true}) {
      const std::string name = (recorded ? "recorded" : "plain") + std::to_string(round);
      runs.push_back({name, recorded, run(name, recorded)});
    }
  server.stop();  // the server's recordings are complete

  auto pictures = [](const std::string& path) {
    const auto* v = test::readRecording(path).find("video");
    return v ? v->packets.size() : size_t{0};
  };
  std::printf(
      "%d s of %s at 30 fps with sound (%s), preset veryfast, to local nginx-rtmp; "
      "%d round(s)\n",
      seconds, size.empty() ? "1280x720" : size.c_str(),
      size.empty() ? "the test devices" : "synthetic, in real time", rounds);
  bool ok = true;
  // Means per mode: cpu s, peak MB, pictures published.
  double cpu[2] = {}, peakMb[2] = {}, published[2] = {};
  for (Run& r : runs) {
    ok = ok && r.cost.exitStatus == 0;
    r.published = pictures(server.recordingPath(r.name));
    if (r.recorded) {
      r.kept = pictures(dir.file(r.name + ".mkv"));
      std::error_code ec;
      r.fileBytes = std::filesystem::file_size(dir.file(r.name + ".mkv"), ec);
    }
    bench::printCost(r.name.c_str(), r.cost);
    std::printf("%-10s %zu pictures published (%.1f per second)", "", r.published,
                r.published / static_cast<double>(seconds));
    if (r.recorded)
      std::printf(", %zu recorded in %.1f MB", r.kept, static_cast<double>(r.fileBytes) / 1e6);
    std::printf("\n");
    const int m = r.recorded ? 1 : 0;
    cpu[m] += r.cost.cpuSeconds / rounds;
    peakMb[m] += r.cost.peakRssKb / 1024.0 / rounds;
    published[m] += static_cast<double>(r.published) / rounds;
  }
  std::printf("mean, publication only: cpu %.2f s, peak rss %.1f MB, %.0f pictures\n", cpu[0],
              peakMb[0], published[0]);
  std::printf("mean, with recording:   cpu %.2f s, peak rss %.1f MB, %.0f pictures\n", cpu[1],
              peakMb[1], published[1]);
  std::printf("the recording adds %.2f cpu s over %d s: %.1f%% of one core; peak memory %+.1f MB\n",
              cpu[1] - cpu[0], seconds, 100.0 * (cpu[1] - cpu[0]) / seconds, peakMb[1] - peakMb[0]);
  if (published[0] < 0.95 * seconds * 30 || published[1] < 0.95 * seconds * 30)
    std::printf("pictures were left out for lack of CPU: the runs did unequal work\n");
  // A machine too busy to encode every picture encodes fewer in one run than
  // in the other; per picture published, the difference does not depend on
  // that.
  if (published[0] > 0 && published[1] > 0) {
    const double perPicture = cpu[1] / published[1] - cpu[0] / published[0];
    std::printf(
        "per picture published: %+.2f ms cpu, %.1f%% of one core at 30 pictures a "
        "second\n",
        perPicture * 1000.0, 100.0 * perPicture * 30.0);
  }
  return ok ? 0 : 1;
}
