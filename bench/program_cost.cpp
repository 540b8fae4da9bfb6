// program_cost: the whole program's cost while broadcasting 1280x720 at
// 30 fps from the built-in test sources: CPU seconds and peak memory of the
// ORBELLE application (its real screens, offscreen, the settings' encoder
// choices with preset veryfast) beside the ffmpeg command-line tool
// publishing the same picture and tone (the same GStreamer test elements,
// piped in), size, rate and encoder settings to the same local nginx-rtmp,
// one after the other in one run.
//
//   build/bench/program_cost [SECONDS]      (default 60)

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>

#include "app/ui/AppDelegate.h"
#include "bench/BenchUtil.h"
#include "capture/ui/CaptureViewController.h"
#include "support/NginxRtmp.h"
#include "support/PlaceholderScreens.h"
#include "support/Recording.h"

using namespace orbelle;

namespace {

double cpuSecondsSoFar() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec / 1e6;
}

// The capture screen, with its count of pictures the capture layer dropped
// before the broadcast took them.
class MeasuredScreen : public CaptureViewController {
 public:
  uint64_t dropped() const { return outputVideo ? outputVideo->droppedBufferCount() : 0; }
};

int runOrbelle(int seconds, const std::string& url, int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("ORBELLE_TEST_SOURCES", "1", 1);
  QApplication app(argc, argv);
  QTemporaryDir dir;
  ScreenFactory screens = placeholderScreens();
  MeasuredScreen* screen = nullptr;
  screens.createCapture = [&] {
    auto s = std::make_unique<MeasuredScreen>();
    screen = s.get();
    return s;
  };
  AppDelegate delegate(std::move(screens), {dir.filePath("Settings.plist"), dir.filePath("none")});
  delegate.applicationDidFinishLaunching();
  *delegate.settings().value("videosource") = "1";
  *delegate.settings().value("audiosource") = "1";
  *delegate.settings().value("preset") = "2";  // veryfast
  delegate.hideLogin();
  const auto slash = url.rfind('/');
  delegate.setChannels({"Bench"}, QString::fromStdString(url.substr(0, slash + 1)),
                       {QString::fromStdString(url.substr(slash + 1))}, {}, {}, "plain");
  int status = 1;
  // The preview settles (the sound device's pause), then the broadcast runs.
  double cpuAtStart = 0;
  QTimer::singleShot(4000, [&] {
    cpuAtStart = cpuSecondsSoFar();
    screen->findChild<QPushButton*>("startBroadcast_btn")->click();
    QTimer::singleShot(seconds * 1000, [&] {
      status = screen->broadcastControl().isStreaming() ? 0 : 1;
      screen->stopStream();
      std::printf(
          "ORBELLE while broadcasting: cpu %.2f s; pictures dropped by the capture "
          "layer: %llu\n",
          cpuSecondsSoFar() - cpuAtStart, static_cast<unsigned long long>(screen->dropped()));
      std::fflush(stdout);
      app.quit();
    });
  });
  app.exec();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  test::NginxRtmp server;
  if (!server.running()) return 1;

  const bench::Cost ours =
      bench::runInChild([&] { return runOrbelle(seconds, server.url("orbelle"), argc, argv); });
  // ffmpeg publishes the very same picture and tone: the built-in test
  // sources' GStreamer elements, captured by gst-launch and piped in as raw
  // UYVY (picture) and float samples (sound through a fifo). Its cost is the
  // shell's, which includes both capture processes and ffmpeg. The fifo's
  // path reaches the shell as its argument $1, never spliced into the script.
  const bench::TempFolder dir("orbelle-bench-tone");
  const std::string x264 =
      "-c:v libx264 -preset veryfast -tune animation -profile:v high -level 42 -b:v 1500k "
      "-g 990 -keyint_min 30 -bf 3 -refs 4 -coder 1 -deblock 0:0 -b_strategy 1 -cmp sse "
      "-me_range 16 -qmin 10 -qmax 51 -sc_threshold 40 -flags +loop+global_header "
      "-motion-est hex -subq 5 -i_qfactor 0.71 -qcomp 0.6 -qdiff 4 -threads 6 "
      "-direct-pred 1 -fast-pskip 1";
  const std::string frames = std::to_string(seconds * 30);
  const std::string script =
      "mkfifo \"$1\" || exit 1; "
      "gst-launch-1.0 -q audiotestsrc is-live=true wave=sine freq=440 volume=0.25 "
      "samplesperbuffer=480 num-buffers=" +
      std::to_string(seconds * 100) +
      " ! audio/x-raw,format=F32LE,layout=interleaved,rate=48000,channels=2 ! filesink "
      "\"location=$1\" & "
      "gst-launch-1.0 -q videotestsrc is-live=true pattern=smpte horizontal-speed=4 num-buffers=" +
      frames +
      " ! video/x-raw,width=1280,height=720,framerate=30/1 ! videoconvert ! "
      "video/x-raw,format=UYVY ! fdsink fd=1 | "
      "ffmpeg -hide_banner -nostats -f rawvideo -pix_fmt uyvy422 -s 1280x720 -r 30 -i - "
      "-f f32le -ar 48000 -ac 2 -i \"$1\" -pix_fmt yuv420p -sws_flags bicubic " +
      x264 + " -c:a libmp3lame -ac 1 -ar 44100 -b:a 128k -f flv " + server.url("ffmpeg") +
      "; status=$?; wait; exit $status";
  const bench::Cost theirs = bench::runCommand({"sh", "-c", script, "sh", dir.file("tone.fifo")});
  server.stop();

  std::printf("%d s of 1280x720 at 30 fps with sound, preset veryfast, to local nginx-rtmp\n",
              seconds);
  bench::printCost("ORBELLE", ours);
  bench::printCost("ffmpeg", theirs);
  std::printf(
      "ORBELLE's whole run includes 4 s of preview before the start; compare the\n"
      "'while broadcasting' cpu above with ffmpeg's. ORBELLE peak memory %.1f MB\n",
      ours.peakRssKb / 1024.0);
  for (const char* name : {"orbelle", "ffmpeg"}) {
    const auto rec = test::readRecording(server.recordingPath(name));
    const auto* v = rec.find("video");
    std::printf("%-8s recorded %zu pictures (%.1f per second)\n", name, v ? v->packets.size() : 0,
                v ? v->packets.size() / static_cast<double>(seconds) : 0.0);
  }
  return ours.exitStatus == 0 && theirs.exitStatus == 0 ? 0 : 1;
}
