// stop_and_reconnect: how long the capture screen holds its window when the
// user stops, logs out or quits, whatever the server does, and what each
// reconnection leaves in memory. The real screen (offscreen) broadcasts the
// built-in test sources at 1280x720 with the default encoder settings to a
// local nginx-rtmp.
//
// Part 1 times Stop, Log out and Quit: the longest stall of the window's
// event loop (a 5 ms timer's largest gap) from the click until 2 s later, for
// a running broadcast (the encoder's drain), a first start connecting to a
// server that accepts and never answers, and a retry hanging the same way;
// then Quit while a write is stalled (the bit rate fixed, as by default) and,
// run under tests/support/hung-resolver.sh (root), Quit while the server's
// name never resolves. For Quit it also gives when the window was gone.
// Part 2 kills the server N times (default 25) during one broadcast and
// reads the resident memory after each recovery.
//
//   build/bench/stop_and_reconnect [RECONNECTIONS]
//   tests/support/hung-resolver.sh build/bench/stop_and_reconnect [RECONNECTIONS]

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

#include <unistd.h>

#include "app/ui/AppDelegate.h"
#include "app/ui/MainWindow.h"
#include "capture/ui/CaptureViewController.h"
#include "platform/Alert.h"
#include "support/NginxRtmp.h"
#include "support/PlaceholderScreens.h"
#include "support/SetTicks.h"
#include "support/SilentResolver.h"

using namespace orbelle;

namespace {

long residentKb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Runs the event loop until `done` or `ms` passed; false on timeout.
bool waitFor(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    usleep(2000);
  }
  return true;
}

// The window's longest stall while `action` runs and for 2 s after it, in
// milliseconds: the largest gap between two runs of a 5 ms timer, and the
// action's own time (it runs on the event loop's thread).
double longestStall(const std::function<void()>& action) {
  QElapsedTimer clock;
  clock.start();
  qint64 last = clock.elapsed(), worst = 0;
  QTimer beat;
  QObject::connect(&beat, &QTimer::timeout, [&] {
    worst = std::max(worst, clock.elapsed() - last);
    last = clock.elapsed();
  });
  beat.start(5);
  waitFor([] { return false; }, 100);
  last = clock.elapsed();
  worst = 0;
  QElapsedTimer own;
  own.start();
  action();
  worst = std::max(worst, own.elapsed());
  last = clock.elapsed();
  waitFor([] { return false; }, 2000);
  return static_cast<double>(worst);
}

// When the first of the visible top-level windows is hidden, in ms from
// start(); -1 while none was.
class WindowGone : public QObject {
 public:
  void start() {
    clock_.start();
    goneMs_ = -1;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible()) w->installEventFilter(this);
  }
  qint64 goneMs() const { return goneMs_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Hide && goneMs_ < 0) goneMs_ = clock_.elapsed();
    return QObject::eventFilter(watched, event);
  }

 private:
  QElapsedTimer clock_;
  qint64 goneMs_ = -1;
};

struct Rig {
  test::NginxRtmp& server;
  AppDelegate* delegate;
  CaptureViewController* screen = nullptr;

  QPushButton* button(const char* name) { return screen->findChild<QPushButton*>(name); }

  void open(const char* stream, std::string url = {}) {
    delegate->hideLogin();
    screen = static_cast<CaptureViewController*>(delegate->captureViewController());
    if (url.empty()) url = server.url("");
    delegate->setChannels({"Bench"}, QString::fromStdString(url), {stream}, {}, {}, "plain");
    waitFor([&] { return button("startBroadcast_btn")->isEnabled() && screen->isVisible(); },
            20000);
    waitFor([] { return false; }, 1500);  // the sizes list and the first pictures
  }
  bool startAndWait() {
    button("startBroadcast_btn")->click();
    return waitFor([&] { return screen->broadcastControl().isStreaming(); }, 20000);
  }
  // A retry that hangs: the server goes, the loss shows, the server comes
  // back frozen, and the retry's time comes.
  bool hangARetry(test::SetTicks& ticks) {
    server.stop();
    if (!waitFor([&] { return screen->broadcastControl().isDisconnected(); }, 20000)) return false;
    server.start();
    server.pause();
    ticks.advance(501);
    waitFor([] { return false; }, 1000);  // the retry is connecting now
    return true;
  }
  void settle() {
    waitFor([] { return false; }, 300);
    screen->broadcastControl().waitUntilSettled(std::chrono::seconds(60));
    server.resume();
  }
};

}  // namespace

// Ends the bench when a step that should work did not.
int failed(const char* what) {
  std::printf("stop_and_reconnect: %s\n", what);
  return 1;
}

int main(int argc, char** argv) {
  const int reconnections = argc > 1 ? std::atoi(argv[1]) : 25;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("ORBELLE_TEST_SOURCES", "1", 1);
  QApplication app(argc, argv);
  test::NginxRtmp server;
  if (!server.running()) return 1;
  test::SetTicks ticks(1000);
  setAlertHandler([](const AlertRequest& r) {
    std::printf("  (alert: %s %s)\n", r.message.c_str(), r.informativeText.c_str());
  });

  QTemporaryDir dir;
  // Each quit ends its delegate for good; the next scenario gets a new one.
  std::unique_ptr<AppDelegate> delegate;
  auto freshDelegate = [&] {
    delegate.reset();
    ScreenFactory screens = placeholderScreens();
    screens.createCapture = [] { return std::make_unique<CaptureViewController>(); };
    delegate = std::make_unique<AppDelegate>(
        std::move(screens),
        SettingsStore::Location{dir.filePath("Settings.plist"), dir.filePath("none")});
    delegate->applicationDidFinishLaunching();
    *delegate->settings().value("videosource") = "1";
    *delegate->settings().value("audiosource") = "1";
    return delegate.get();
  };
  Rig rig{server, freshDelegate()};
  rig.open("stop");

  std::printf("Part 1: the window's longest stall (ms), 1280x720, default encoder settings\n");
  std::fflush(stdout);
  // Stop with a running broadcast: the drain.
  if (!rig.startAndWait()) return failed("a broadcast did not start");
  waitFor([] { return false; }, 3000);
  std::printf("  Stop, broadcasting:                 %6.0f\n",
              longestStall([&] { rig.button("stopBroadcast_btn")->click(); }));
  rig.settle();

  // Stop while the first start connects to a server that never answers.
  server.pause();
  rig.button("startBroadcast_btn")->click();
  waitFor([] { return false; }, 1000);
  std::printf("  Stop, first start connecting:       %6.0f\n",
              longestStall([&] { rig.button("stopBroadcast_btn")->click(); }));
  rig.settle();

  // Stop, Log out and Quit while a retry hangs.
  if (!rig.startAndWait() || !rig.hangARetry(ticks)) return failed("no retry could be hung");
  std::printf("  Stop, retry connecting:             %6.0f\n",
              longestStall([&] { rig.button("stopBroadcast_btn")->click(); }));
  rig.settle();
  if (!rig.startAndWait() || !rig.hangARetry(ticks)) return failed("no retry could be hung");
  std::printf("  Log out, retry connecting:          %6.0f\n",
              longestStall([&] { rig.button("logout_btn")->click(); }));
  rig.settle();
  rig.open("quit");
  if (!rig.startAndWait() || !rig.hangARetry(ticks)) return failed("no retry could be hung");
  // Quitting: the delegate's termination (closeView), then the screen goes
  // with the window.
  auto quit = [&](const char* label) {
    QElapsedTimer part;
    WindowGone gone;
    qint64 terminateMs = 0, destroyMs = 0;
    rig.delegate->window()->show();
    std::printf("  %-36s%6.0f", label, longestStall([&] {
                  gone.start();
                  part.start();
                  rig.delegate->applicationShouldTerminate();
                  terminateMs = part.restart();
                  delete rig.screen;
                  destroyMs = part.elapsed();
                }));
    std::printf("  (window gone at %lld, closeView %lld, the screen's destruction %lld)\n",
                static_cast<long long>(gone.goneMs()), static_cast<long long>(terminateMs),
                static_cast<long long>(destroyMs));
    std::fflush(stdout);
  };
  quit("Quit, retry connecting:");
  server.resume();
  rig.delegate = freshDelegate();
  // Quitting while broadcasting: the stop comes first, the window goes, and
  // the broadcast's worker finishes the drain before the screen is gone.
  rig.open("quit2");
  if (!rig.startAndWait()) return failed("a broadcast did not start");
  waitFor([] { return false; }, 3000);
  quit("Quit, broadcasting:");
  rig.delegate = freshDelegate();

  // Quitting while a write is stalled on a server that stopped answering,
  // the bit rate fixed: the capture threads are inside the write.
  rig.open("quit3");
  if (!rig.startAndWait()) return failed("a broadcast did not start");
  waitFor([] { return false; }, 2000);
  server.pause();
  waitFor([] { return false; }, 3000);
  quit("Quit, write stalled:");
  server.resume();
  rig.delegate = freshDelegate();

  // Quitting while the first start waits for a name that never resolves.
  if (test::SilentResolver dns; dns.ok()) {
    rig.open("quit4", "rtmp://stream.example/live/");
    rig.button("startBroadcast_btn")->click();
    waitFor([] { return false; }, 1000);
    quit("Quit, name resolution hangs:");
    rig.delegate = freshDelegate();
  } else {
    std::printf(
        "  Quit, name resolution hangs:        (run under tests/support/hung-resolver.sh)\n");
  }

  std::printf("Part 2: resident memory over %d reconnections of one broadcast\n", reconnections);
  rig.open("memory");
  if (!rig.startAndWait()) return failed("a broadcast did not start");
  waitFor([] { return false; }, 3000);
  const long beforeLoss = residentKb();
  long first = 0, last = 0;
  for (int i = 1; i <= reconnections; ++i) {
    server.stop();
    if (!waitFor([&] { return rig.screen->broadcastControl().isDisconnected(); }, 20000)) return 1;
    server.start();
    ticks.advance(501);
    if (!waitFor([&] { return rig.screen->broadcastControl().isStreaming(); }, 30000)) return 1;
    waitFor([] { return false; }, 1500);
    last = residentKb();
    if (i == 1) first = last;
    std::printf("  after %2d: %7.1f MB\n", i, last / 1024.0);
    std::fflush(stdout);
  }
  // The first loss finds the encoder's start-up buffers still warm; the
  // steady state is from the first recovery on.
  std::printf(
      "  before the first loss %.1f MB; after the first recovery %.1f MB, after the "
      "last %.1f MB: %+.1f MB (%+.2f MB per reconnection)\n",
      beforeLoss / 1024.0, first / 1024.0, last / 1024.0, (last - first) / 1024.0,
      reconnections > 1 ? (last - first) / 1024.0 / (reconnections - 1) : 0.0);
  rig.button("stopBroadcast_btn")->click();
  rig.screen->broadcastControl().waitUntilSettled(std::chrono::seconds(60));
  setAlertHandler({});
  return 0;
}
