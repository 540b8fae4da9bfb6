// The capture screen broadcasting, end to end: a sign-in at the local
// stand-in of the service, the built-in test sources, and a real nginx-rtmp
// recording what arrives. Also the screen's side of a lost publication.

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTextEdit>
#include <QtTest>

#include <sys/stat.h>

#include "account/ui/LoginViewController.h"
#include "app/Destinations.h"
#include "app/Plist.h"
#include "app/ui/MainWindow.h"
#include "app/ui/ProgressIndicator.h"
#include "capture/CaptureScreenSupport.h"
#include "capture/TestSources.h"
#include "capture/ui/CaptureView.h"
#include "capture/ui/DestinationsSheet.h"
#include "capture/ui/RateGraph.h"
#include "engine/BroadcastReport.h"
#include "platform/TickCount.h"
#include "support/LogCapture.h"
#include "support/NginxRtmp.h"
#include "support/PlaceholderScreens.h"
#include "support/Recording.h"
#include "support/ServiceFixture.h"
#include "support/SetTicks.h"
#include "tests/engine/HandClock.h"

#include <filesystem>
#include <thread>

using namespace orbelle;
using namespace orbelle::test;

Q_DECLARE_METATYPE(orbelle::Broadcast::Health)

namespace {

// Bounds a wait for the broadcast's worker; never reached when all is well.
constexpr std::chrono::seconds kSettle{60};
// Bounds a wait on what other threads or the server do (a connect, a status
// refresh, a device joining); never reached when all is well, however busy.
constexpr int kWaitMs = 30000;

template <typename T>
T* control(QWidget* screen, const char* name) {
  auto* c = screen->findChild<T*>(name);
  if (!c) qFatal("no control %s", name);
  return c;
}

bool moving(const RecordedStream& s) {
  // Pictures of a moving scene differ in size; silence or a frozen picture
  // would give runs of identical packets.
  size_t distinct = 0;
  for (size_t i = 1; i < s.packets.size(); ++i)
    distinct += s.packets[i].data != s.packets[i - 1].data;
  return distinct + 1 >= s.packets.size() * 9 / 10;
}

// Waits on the calling (UI) thread without running its event loop, so what
// the capture threads and the worker post stays queued; false on timeout.
bool holdUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < 600; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

}  // namespace

// Stands in for the desktop's file manager: what it was asked to open.
class FolderOpener : public QObject {
  Q_OBJECT

 public:
  QList<QUrl> opened;

 public slots:
  void open(const QUrl& url) { opened.append(url); }
};

class BroadcastScreenTest : public QObject {
  Q_OBJECT

  std::unique_ptr<NginxRtmp> server;

 private slots:
  void init() { server = std::make_unique<NginxRtmp>(); }
  void cleanup() { server.reset(); }

  void signInStartAndTheRecordingHoldsBothKinds_data() {
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("stream");
    QTest::addColumn<QString>("app");
    QTest::newRow("plain account, second channel") << "demo"
                                                   << "demo_1002"
                                                   << "live";
    QTest::newRow("wowza account: the address carries the instance") << "wowza"
                                                                     << "wowza_2001"
                                                                     << "live/inst1";
  }

  void signInStartAndTheRecordingHoldsBothKinds() {
    QFETCH(QString, user);
    QFETCH(QString, stream);
    QFETCH(QString, app);
    ServiceFixture service({"", ServiceFixture::demoAccountsFile(), server->port()});

    ScreenFactory screens;
    screens.createLogin = [] { return std::make_unique<LoginViewController>(); };
    screens.createCapture = [] { return std::make_unique<CaptureViewController>(); };
    ScreenEnvironment env(std::move(screens));
    auto& settings = env.delegate.settings();
    *settings.value("videosource") = "1";
    *settings.value("audiosource") = "1";
    *settings.value("channel_index") = user == "demo" ? "1" : "0";
    *settings.value("preset") = "2";  // veryfast: keeps the test quick on a small machine
    env.delegate.hideCapture();
    env.delegate.window()->show();

    QWidget* login = env.delegate.loginViewController();
    QVERIFY(login);
    QTest::keyClicks(control<QLineEdit>(login, "edit_Username"),
                     user + "@" + QString::fromStdString(service.host()));
    QTest::keyClicks(control<QLineEdit>(login, "edit_Password"), user);
    QTest::mouseClick(control<QPushButton>(login, "login_btn"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(env.delegate.captureViewController(), 10000);
    auto* screen = static_cast<CaptureViewController*>(env.delegate.captureViewController());

    // The preview runs once both test sources are open.
    auto* start = control<QPushButton>(screen, "startBroadcast_btn");
    QTRY_VERIFY_WITH_TIMEOUT(control<QCheckBox>(screen, "videoCheckbox")->isChecked() &&
                                 control<QCheckBox>(screen, "audioCheckbox")->isChecked(),
                             10000);
    // The preview shows pictures once both sources are open (after the pause
    // for the sound device).
    auto* preview = control<CaptureView>(screen, "captureView");
    QTRY_VERIFY_WITH_TIMEOUT(preview->pictureCount() > 0, 20000);
    QCOMPARE(control<QComboBox>(screen, "popupChannels")->currentText(),
             user == "demo" ? QString("Second Channel") : QString("Wowza Channel"));
    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(screen->broadcastControl().isStreaming(), 10000);
    QVERIFY(!start->isVisible());
    QVERIFY(!control<QComboBox>(screen, "popupChannels")->isEnabled());
    QVERIFY(env.alerts.isEmpty());
    // Enough of both kinds encoded, however long a busy machine takes.
    QTRY_VERIFY_WITH_TIMEOUT(
        screen->broadcastControl().health().engine.picturesEncoded >= 60 &&
            screen->broadcastControl().health().engine.soundFramesEncoded >= 80,
        120000);
    QTest::mouseClick(control<QPushButton>(screen, "stopBroadcast_btn"), Qt::LeftButton);
    QVERIFY(start->isVisible());
    QVERIFY(control<QComboBox>(screen, "popupChannels")->isEnabled());
    QVERIFY(screen->broadcastControl().waitUntilSettled(kSettle));  // the drain
    server->stop();

    // Recorded by the nginx application the address names: for wowza the
    // instance's.
    const std::string path = server->recordingPath(stream.toStdString(), app.toStdString());
    const Recording rec = readRecording(path);
    QVERIFY2(rec.opened, rec.error.c_str());
    const RecordedStream* v = rec.find("video");
    const RecordedStream* a = rec.find("audio");
    QVERIFY(v && a);
    QCOMPARE(v->codec, std::string("h264"));
    QCOMPARE(v->width, 1280);  // the camera's own size
    QCOMPARE(v->height, 720);
    QCOMPARE(a->codec, std::string("mp3"));
    QCOMPARE(a->channels, 1);
    QCOMPARE(a->sampleRate, 44100);
    QVERIFY2(v->packets.size() >= 45, std::to_string(v->packets.size()).c_str());
    QVERIFY(a->packets.size() >= 60);
    QVERIFY(moving(*v));
    QVERIFY(moving(*a));
  }

  // With "Send the picture size chosen in the list" on, the session is
  // given the list's size and scales the camera's pictures to it: the
  // server receives the list's size, the status line says it, and the list
  // stays in its place (nothing else is sent).
  void theListsSizeIsSentWhenTheEncoderSettingsSaySo() {
    ScreenFactory screens = placeholderScreens();
    screens.createCapture = [] { return std::make_unique<CaptureViewController>(); };
    ScreenEnvironment env(std::move(screens));
    *env.delegate.settings().value("videosource") = "1";
    *env.delegate.settings().value("audiosource") = "1";
    *env.delegate.settings().value("preset") = "0";
    *env.delegate.settings().value("send_chosen_size") = "1";
    env.delegate.hideCapture();
    env.delegate.window()->show();
    env.delegate.hideLogin();
    env.delegate.setChannels({"One"}, QString::fromStdString(server->url("")), {"chosen"}, {}, {},
                             "plain");
    auto* screen = static_cast<CaptureViewController*>(env.delegate.captureViewController());
    auto* start = control<QPushButton>(screen, "startBroadcast_btn");
    auto* status = control<QLabel>(screen, "broadcastStatus_lbl");
    auto* sizes = control<QComboBox>(screen, "videoRes_popup");
    QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled() && sizes->count() > 0, 20000);
    const int chosen = sizes->findText("320 x 240");
    QVERIFY2(chosen >= 0, qPrintable(sizes->currentText()));
    sizes->setCurrentIndex(chosen);
    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(screen->broadcastControl().isStreaming(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(status->text().contains("kbit/s"), 10000);
    QVERIFY2(status->accessibleDescription().contains(QString::fromUtf8("320\u00D7240")),
             qPrintable(status->accessibleDescription()));
    QVERIFY(!control<QLabel>(screen, "videoResSent_lbl")->isVisible());
    QVERIFY(sizes->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(screen->broadcastControl().health().engine.picturesEncoded >= 30,
                             120000);
    QTest::mouseClick(control<QPushButton>(screen, "stopBroadcast_btn"), Qt::LeftButton);
    QVERIFY(screen->broadcastControl().waitUntilSettled(kSettle));
    server->stop();
    const Recording rec = readRecording(server->recordingPath("chosen", "live"));
    QVERIFY2(rec.opened, rec.error.c_str());
    const RecordedStream* v = rec.find("video");
    QVERIFY(v);
    QCOMPARE(v->width, 320);
    QCOMPARE(v->height, 240);
    QVERIFY(moving(*v));
  }

  // After a stop with a loss and a comeback: the report shows under the
  // saved recording's line (the loss with its reason and length, the
  // reconnection, the recording), the same text lies beside the recording,
  // the graph keeps the rest of the height, and the next start clears it.
  void theReportAfterStopSaysTheLossAndLiesBesideTheRecording() {
    SetTicks ticks(7000);
    ScreenEnvironment env;
    QTemporaryDir tmp;
    *env.delegate.settings().value("videosource") = "1";
    *env.delegate.settings().value("audiosource") = "1";
    *env.delegate.settings().value("preset") = "0";
    *env.delegate.settings().value("record") = "1";
    *env.delegate.settings().value("record_folder") = tmp.path();
    auto screen = env.openScreen();
    screen->setChannles({"One"}, QString::fromStdString(server->url("")), {"chan"}, {}, {},
                        "plain");
    QTRY_VERIFY_WITH_TIMEOUT(screen->captureSession && screen->captureSession->isRunning(), 10000);
    QVERIFY(screen->frames.waitForCount(5));
    auto* start = control<QPushButton>(screen.get(), "startBroadcast_btn");
    auto* stop = control<QPushButton>(screen.get(), "stopBroadcast_btn");
    auto* panel = control<QWidget>(screen.get(), "disconnectPanel");
    auto* report = control<QTextEdit>(screen.get(), "broadcastReport_txt");
    auto* graph = control<QWidget>(screen.get(), "rateGraph");
    QCOMPARE(report->accessibleName(), QStringLiteral("Broadcast report"));
    QVERIFY(!report->isVisible());
    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(screen->broadcastControl().state() == Broadcast::State::Live, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(screen->frames.size() > 60, kWaitMs);
    // While live, the graph has the height below the status lines.
    QTRY_VERIFY(graph->isVisible());
    QVERIFY2(graph->height() > 120, qPrintable(QString::number(graph->height())));
    QVERIFY(graph->geometry().top() >
            control<QWidget>(screen.get(), "broadcastStatus_lbl")->geometry().bottom());
    QVERIFY(graph->geometry().bottom() <
            control<QWidget>(screen.get(), "recordCheckbox")->geometry().top());
    server->stop();
    QTRY_VERIFY_WITH_TIMEOUT(panel->isVisible(), 10000);
    QTest::qWait(2500);  // the loss lasts at least two of the line's readings
    server->start();
    ticks.set(7000 + 501);
    QTRY_VERIFY_WITH_TIMEOUT(screen->broadcastControl().isStreaming(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!panel->isVisible(), kWaitMs);
    QTest::qWait(1500);  // a reading that finds it live again
    QTest::mouseClick(stop, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(report->isVisible(), kWaitMs);

    const QString shown = report->toPlainText();
    QCOMPARE(report->accessibleDescription(), shown);
    QVERIFY2(shown.startsWith("Broadcast report: One\nStarted "), qPrintable(shown));
    QVERIFY2(shown.contains(
                 QRegularExpression("\nOne \\(the channel\\): lost 1 time, 1 reconnection\n  at "
                                    "[0-9:]+: lost for [0-9:]+ \u2014 \\S")),
             qPrintable(shown));
    QVERIFY2(shown.contains("\nRecording: One ") &&
                 shown.contains(QRegularExpression(
                     "\\n  it holds the whole broadcast \\([0-9:]+\\), the time the channel "
                     "was lost included\\n")),
             qPrintable(shown));
    // Written off the window's thread, beside the recording: the same text.
    const QString recording =
        QString::fromStdString(screen->broadcastControl().lastRecordingPath());
    const QString beside = QString::fromStdString(reportPathBeside(recording.toStdString()));
    QVERIFY2(shown.endsWith("\nKept beside the recording as " + QFileInfo(beside).fileName()),
             qPrintable(shown));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(beside).size() > 0, kWaitMs);
    QFile file(beside);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(file.readAll()).trimmed(),
             shown.section(QStringLiteral("\nKept beside"), 0, 0));
    // The report and the graph share the room under the saved line.
    QVERIFY(report->geometry().bottom() < graph->geometry().top());
    QVERIFY(graph->geometry().bottom() <
            control<QWidget>(screen.get(), "recordCheckbox")->geometry().top());
    QVERIFY(graph->height() >= RateGraph::kLeastHeight);
    QVERIFY(!report->geometry().intersects(
        control<QWidget>(screen.get(), "openRecordingFolder_btn")->geometry()));

    if (const QString path = qEnvironmentVariable("ORBELLE_SCREENSHOT"); !path.isEmpty()) {
      QDir().mkpath(QFileInfo(path).absolutePath());
      QVERIFY(screen->grab().save(path));
    }

    // It stays until the next start.
    QTest::qWait(1200);
    QVERIFY(report->isVisible());
    // (once the recording's folder has been checked, off the window's
    // thread, and the broadcast begins)
    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!report->isVisible(), kWaitMs);
    QVERIFY(stop->isVisible());
    QTest::mouseClick(stop, Qt::LeftButton);
    QVERIFY(screen->broadcastControl().waitUntilSettled(kSettle));
  }

  void lossPanelRetryAndControls() {
    SetTicks ticks(7000);
    LogCapture log;
    ScreenEnvironment env;
    *env.delegate.settings().value("videosource") = "1";
    *env.delegate.settings().value("audiosource") = "1";
    *env.delegate.settings().value("preset") = "0";
    auto screen = env.openScreen();
    screen->setChannles({"One"}, QString::fromStdString(server->url("")), {"chan"}, {}, {},
                        "plain");
    QTRY_VERIFY_WITH_TIMEOUT(screen->captureSession && screen->captureSession->isRunning(), 10000);
    QVERIFY(screen->frames.waitForCount(5));
    auto* panel = control<QWidget>(screen.get(), "disconnectPanel");
    auto* start = control<QPushButton>(screen.get(), "startBroadcast_btn");
    auto* stop = control<QPushButton>(screen.get(), "stopBroadcast_btn");
    auto* status = control<QLabel>(screen.get(), "broadcastStatus_lbl");
    QVERIFY(!status->isVisible());
    QCOMPARE(status->accessibleName(), QStringLiteral("Broadcast status"));
    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(screen->broadcastControl().state() == Broadcast::State::Live, kWaitMs);
    QVERIFY(!panel->isVisible());
    // The status line tells, once a second, that the broadcast is live and how.
    QTRY_VERIFY_WITH_TIMEOUT(status->isVisible() && status->text().contains("kbit/s") &&
                                 !status->text().contains("&middot; 0&nbsp;kbit/s"),
                             10000);
    QVERIFY2(status->text().contains("LIVE") && status->text().contains("reconnections 0"),
             qPrintable(status->text()));
    // Beside "Encoder settings…", a padlock that says it is locked while
    // live, not the ✗ of a fault.
    auto* locked = control<QLabel>(screen.get(), "encSettingsLocked_img");
    auto* unavailable = control<QLabel>(screen.get(), "encSettingsDisabled_img");
    QVERIFY(locked->isVisible() && !unavailable->isVisible());
    QVERIFY(!locked->pixmap().isNull());
    QVERIFY(locked->toolTip().startsWith("Locked while live"));
    QCOMPARE(locked->accessibleName(), QStringLiteral("Encoder settings locked while live"));
    QVERIFY(!control<QPushButton>(screen.get(), "encSettings_btn")->isEnabled());

    server->stop();
    QTRY_VERIFY_WITH_TIMEOUT(panel->isVisible(), 10000);
    QVERIFY(log.count("Disconnected video") + log.count("Disconnected audio") == 1);
    QCOMPARE(screen->broadcastControl().state(), Broadcast::State::Lost);
    QVERIFY(stop->isVisible());
    QVERIFY(!control<QCheckBox>(screen.get(), "videoCheckbox")->isEnabled());
    // 501 ticks from the loss at 7000: the next attempt is 9 s away.
    QVERIFY2(status->isVisible() && status->text().startsWith("One: Reconnecting in 9 s"),
             qPrintable(status->text()));
    // No rate from before the loss.
    QVERIFY2(!status->text().contains("kbit/s"), qPrintable(status->text()));

    // No retry before 501 ticks, however many buffers come.
    server->start();
    ticks.set(7000 + 500);
    const size_t seen = screen->frames.size();
    QVERIFY(screen->frames.waitForCount(seen + 10));
    QVERIFY(panel->isVisible());
    QVERIFY(!screen->broadcastControl().isStreaming());

    ticks.set(7000 + 501);
    QTRY_VERIFY_WITH_TIMEOUT(screen->broadcastControl().isStreaming(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!panel->isVisible(), kWaitMs);
    QTRY_VERIFY2_WITH_TIMEOUT(
        status->text().contains("LIVE") && status->text().contains("reconnections 1"),
        qPrintable(status->text()), kWaitMs);
    QVERIFY(!start->isVisible());
    QVERIFY(stop->isVisible());
    QVERIFY(!control<QComboBox>(screen.get(), "popupChannels")->isEnabled());
    QVERIFY(!control<QCheckBox>(screen.get(), "videoCheckbox")->isEnabled());
    QVERIFY(env.alerts.isEmpty());
    QVERIFY(screen->frames.waitForCount(screen->frames.size() + 30));

    // Lost again: the panel says why, and its button tries at once, without
    // waiting out the spacing (the ticks stand still here).
    server->stop();
    QTRY_VERIFY_WITH_TIMEOUT(panel->isVisible(), 10000);
    auto* reason = control<QLabel>(screen.get(), "disconnectReason_lbl");
    QTRY_VERIFY2_WITH_TIMEOUT(reason->accessibleDescription().startsWith("Lost: "),
                              qPrintable(reason->accessibleDescription()), kWaitMs);
    auto* now = control<QPushButton>(screen.get(), "reconnectPublication_btn");
    QVERIFY(!now->accessibleName().isEmpty());
    server->start();
    QTRY_VERIFY_WITH_TIMEOUT(now->isVisible() && now->isEnabled(), kWaitMs);
    QTest::mouseClick(now, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(screen->broadcastControl().isStreaming(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!panel->isVisible(), kWaitMs);
    QTRY_VERIFY2_WITH_TIMEOUT(status->text().contains("reconnections 2"),
                              qPrintable(status->text()), kWaitMs);
    QVERIFY(screen->frames.waitForCount(screen->frames.size() + 30));

    // Logout refused while streaming.
    QTest::mouseClick(control<QPushButton>(screen.get(), "logout_btn"), Qt::LeftButton);
    QCOMPARE(env.alerts,
             QStringList{"You cannot logout while streaming.Please stop the stream first."});

    QTest::mouseClick(stop, Qt::LeftButton);
    QVERIFY(start->isVisible());
    QVERIFY(!status->isVisible());
    QVERIFY(control<QCheckBox>(screen.get(), "videoCheckbox")->isEnabled());
    QVERIFY(!locked->isVisible());
    QCOMPARE(unavailable->isVisible(),
             !control<QPushButton>(screen.get(), "encSettings_btn")->isEnabled());
    // The encoder's drain finishes on the broadcast's worker.
    QVERIFY(screen->broadcastControl().waitUntilSettled(kSettle));
    server->stop();
    const Recording rec = readRecording(server->recordingPath("chan"));
    QVERIFY2(rec.opened, rec.error.c_str());
    QVERIFY(rec.find("video") && rec.find("video")->packets.size() >= 20);
  }

  // The line as a reader sees it: its two lines apart, without the markup.
  static QString shownText(const QString& richText) {
    QTextDocument shown;
    shown.setHtml(richText);
    return shown.toPlainText().replace(QChar::LineSeparator, '\n');
  }

  void statusLineSaysEveryFigure_data() {
    QTest::addColumn<Broadcast::Health>("health");
    QTest::addColumn<double>("kbit");  // negative: not measured yet
    QTest::addColumn<double>("fps");
    QTest::addColumn<QString>("expected");
    Broadcast::Health live;
    live.live = std::chrono::seconds(3723);
    live.streaming = true;
    live.engine.bytesWritten = 1;
    live.picturesDroppedByCapture = 1;
    live.engine.picturesDropped = 2;
    live.engine.picturesNotSent = 3;
    live.reconnections = 4;
    live.soundDroppedByCapture = 5;
    live.sentWidth = 1280;
    live.sentHeight = 720;
    live.sentFps = 30;
    const QString drops = QString::fromUtf8(
        "dropped: capture 1 pictures, 5 sound \u00B7 encoder 2 \u00B7 network 3 \u00B7 "
        "reconnections 4");

    QTest::newRow("live: the camera's size and rate as sent, every figure")
        << live << 2480.4 << 29.97
        << QString::fromUtf8(
               "\u25CF LIVE 1:02:03 \u00B7 1280\u00D7720 \u00B7 30 fps asked \u00B7 2480 kbit/s "
               "\u00B7 30.0 pictures/s sent\n") +
               drops;
    QTest::newRow("live, the rates not yet measured: none shown")
        << live << -1.0 << -1.0
        << QString::fromUtf8("\u25CF LIVE 1:02:03 \u00B7 1280\u00D7720 \u00B7 30 fps asked\n") +
               drops;
    Broadcast::Health audioOnly = live;
    audioOnly.sentWidth = audioOnly.sentHeight = audioOnly.sentFps = 0;
    QTest::newRow("sound only: no picture figures")
        << audioOnly << 128.0 << 0.0
        << QString::fromUtf8("\u25CF LIVE 1:02:03 \u00B7 128 kbit/s\n") + drops;
    Broadcast::Health noBytes = live;
    noBytes.engine = {};
    QTest::newRow("published but no bytes out yet: connecting")
        << noBytes << 0.0 << 0.0 << QString::fromUtf8("Connecting\u2026");
    QTest::newRow("a first start connecting")
        << Broadcast::Health{} << -1.0 << -1.0 << QString::fromUtf8("Connecting\u2026");
    Broadcast::Health lost = live;
    lost.streaming = false;
    lost.reconnecting = true;
    lost.secondsToRetry = 9;
    QTest::newRow("reconnecting: the wait, no rate or size from before the loss")
        << lost << -1.0 << -1.0
        << QString::fromUtf8("Reconnecting in 9 s \u00B7 1:02:03\n") + drops;
    Broadcast::Health tried = lost;
    tried.attempts = 3;
    QTest::newRow("reconnecting after attempts: they are counted beside the reconnections")
        << tried << -1.0 << -1.0
        << QString::fromUtf8(
               "Reconnecting in 9 s \u00B7 1:02:03\ndropped: capture 1 pictures, 5 sound \u00B7 "
               "encoder 2 \u00B7 network 3 \u00B7 attempts 3 \u00B7 reconnections 4");
    lost.secondsToRetry = 0;
    QTest::newRow("reconnecting, an attempt under way")
        << lost << -1.0 << -1.0 << QString::fromUtf8("Reconnecting now \u00B7 1:02:03\n") + drops;
    Broadcast::Health down = lost;
    down.networkDown = true;
    QTest::newRow("the network down: said so, not a server's refusal, no wait counted")
        << down << -1.0 << -1.0
        << QString::fromUtf8("the network is down: waiting for it \u00B7 1:02:03\n") + drops;

    const QString liveLine =
        QString::fromUtf8("\u25CF LIVE 1:02:03 \u00B7 1280\u00D7720 \u00B7 30 fps asked\n");
    Broadcast::Health recording = live;
    recording.recording = true;
    recording.recordingBytes = 12'345'678;
    QTest::newRow("recording: its size so far")
        << recording << -1.0 << -1.0 << liveLine + drops + "\nRecording 12.3 MB";
    recording.recordingBytes = 999;
    QTest::newRow("recording, its first bytes")
        << recording << -1.0 << -1.0 << liveLine + drops + "\nRecording 999 bytes";
    recording.recordingBytes = 999'960;
    QTest::newRow("recording, a megabyte rounded up")
        << recording << -1.0 << -1.0 << liveLine + drops + "\nRecording 1.0 MB";
    recording.recordingBytes = 4'321'000'000;
    QTest::newRow("recording, gigabytes")
        << recording << -1.0 << -1.0 << liveLine + drops + "\nRecording 4.32 GB";
    recording.recordingBytes = 12'345'678;
    recording.recordingPicturesLeftOut = 45;
    QTest::newRow("recording on a disk too slow: the pictures it left out")
        << recording << -1.0 << -1.0
        << liveLine + drops +
               QString::fromUtf8(
                   "\nRecording 12.3 MB \u00B7 45 pictures not recorded: the disk is too slow");
    recording.recordingPicturesLeftOut = 1;
    QTest::newRow("recording on a disk too slow: one picture left out")
        << recording << -1.0 << -1.0
        << liveLine + drops +
               QString::fromUtf8(
                   "\nRecording 12.3 MB \u00B7 1 picture not recorded: the disk is too slow");
    Broadcast::Health recordingLost = lost;
    recordingLost.recording = true;
    recordingLost.recordingBytes = 52'400;
    QTest::newRow("reconnecting: the recording goes on")
        << recordingLost << -1.0 << -1.0
        << QString::fromUtf8("Reconnecting now \u00B7 1:02:03\n") + drops + "\nRecording 52.4 kB";
    Broadcast::Health failed = live;
    failed.recordingError = "No space left on device";
    QTest::newRow("recording failed: why, the broadcast goes on")
        << failed << -1.0 << -1.0
        << liveLine + drops + "\nRecording stopped: No space left on device";
    failed.recordingError = "Cannot write </media/stick & co>\n(read-only)";
    QTest::newRow("recording failed: the system's words shown as they are, on one line")
        << failed << -1.0 << -1.0
        << liveLine + drops + "\nRecording stopped: Cannot write </media/stick & co> (read-only)";
    const QString what = "Could not write to " + QString("deep/").repeated(30) + "x.mkv";
    const QString why = ": No space left on device";
    failed.recordingError = (what + why).toStdString();
    QTest::newRow("recording failed: a long reason keeps its start and its end")
        << failed << -1.0 << -1.0
        << liveLine + drops + "\nRecording stopped: " + (what + why).left(44) + QChar(0x2026) +
               (what + why).right(45);
    Broadcast::Health connecting;
    connecting.recording = true;
    QTest::newRow("connecting: nothing but that")
        << connecting << -1.0 << -1.0 << QString::fromUtf8("Connecting\u2026");
  }

  void statusLineSaysEveryFigure() {
    QFETCH(Broadcast::Health, health);
    QFETCH(double, kbit);
    QFETCH(double, fps);
    QFETCH(QString, expected);
    const auto measured = [](double v) { return v < 0 ? std::nullopt : std::optional<double>(v); };
    QCOMPARE(
        shownText(CaptureViewController::statusLineText(health, measured(kbit), measured(fps))),
        expected);
  }

  // The channel's name begins the line (from the service: escaped, and
  // through the log's filter), and a picture dropped for lack of time within
  // the last seconds brings the remedy.
  void statusLineNamesTheChannelAndSaysWhenTheComputerCannotKeepUp() {
    Broadcast::Health live;
    live.live = std::chrono::seconds(5);
    live.streaming = true;
    live.engine.bytesWritten = 1000;
    const QString drops = QString::fromUtf8(
        "dropped: capture 0 pictures, 0 sound \u00B7 encoder 0 \u00B7 network 0 \u00B7 "
        "reconnections 0");
    const QString remedy =
        QStringLiteral("The computer cannot keep up: choose a faster preset or a smaller picture");
    struct Row {
      const char* name;
      QString channel;
      bool cannotKeepUp;
      QString expected;
    } rows[] = {
        {"named", "Demo Channel", false,
         QString::fromUtf8("Demo Channel: \u25CF LIVE 0:00:05\n") + drops},
        {"a name with markup and a direction mark", QString::fromUtf8("<b>A&B</b>\u202E"), false,
         QString::fromUtf8("<b>A&B</b>?: \u25CF LIVE 0:00:05\n") + drops},
        {"cannot keep up", "Demo Channel", true,
         QString::fromUtf8("Demo Channel: \u25CF LIVE 0:00:05\n") + drops + "\n" + remedy},
    };
    for (const Row& row : rows) {
      QCOMPARE(shownText(CaptureViewController::statusLineText(live, std::nullopt, std::nullopt,
                                                               row.channel, row.cannotKeepUp)),
               row.expected);
    }

    // While the camera's own size is sent, a smaller picture cannot be
    // chosen: the remedy is one the user can follow.
    QCOMPARE(shownText(CaptureViewController::statusLineText(live, std::nullopt, std::nullopt,
                                                             "Demo Channel", true, false)),
             QString::fromUtf8("Demo Channel: \u25CF LIVE 0:00:05\n") + drops +
                 "\nThe computer cannot keep up: choose a faster preset or a lower frame rate");

    // The screen reads the capture's drops (for lack of time) into the rule
    // (KeepUpPolicy, tested by its own table), never the encoder's (repeated
    // capture times): a steady three a second after the start-up is said, a
    // hundred of the encoder's are not.
    ScreenEnvironment env;
    auto screen = env.openScreen();
    HandClock hand;
    screen->keepUpPolicy() = KeepUpPolicy(hand.clock());
    screen->keepUpPolicy().begin();
    Broadcast::Health h = live;
    for (int s = 1; s <= 30; ++s) {
      hand.at += std::chrono::seconds(1);
      h.engine.picturesDropped += 100;
      QVERIFY2(!screen->cannotKeepUp(h), qPrintable(QString::number(s)));
    }
    bool said = false;
    for (int s = 1; s <= 30; ++s) {
      hand.at += std::chrono::seconds(1);
      h.picturesDroppedByCapture += 3;
      said = screen->cannotKeepUp(h);
    }
    QVERIFY(said);
  }

  // After a stop, the recording's line: its name and size, and why it
  // stopped early when it did.
  void savedRecordingSaysWhereAndHowLarge() {
    QCOMPARE(CaptureViewController::savedRecordingText("Show.mkv", 4'812'345, {}),
             QStringLiteral("Saved Show.mkv (4.8 MB)"));
    QCOMPARE(CaptureViewController::savedRecordingText("Show.mkv", 999, {}),
             QStringLiteral("Saved Show.mkv (999 bytes)"));
    QCOMPARE(CaptureViewController::savedRecordingText("Show (2).mkv", 2'500'000'000,
                                                       "its end could not be\nwritten"),
             QStringLiteral("Saved Show (2).mkv (2.50 GB); it stopped early: its end could not "
                            "be written"));
  }

  // The panel's second line: why the publication was lost, then what the
  // last attempt met; nothing before anything is known, or while live.
  void disconnectReasonSaysTheLastAttempt_data() {
    QTest::addColumn<Broadcast::Health>("health");
    QTest::addColumn<QString>("expected");
    Broadcast::Health h;
    h.reconnecting = true;
    QTest::newRow("nothing known yet") << h << QString();
    h.attemptReason = "No buffer space available";
    QTest::newRow("lost, no attempt yet") << h << QStringLiteral("Lost: No buffer space available");
    h.attempts = 3;
    h.attemptReason = "127.0.0.1:1935 refused the connection:\n is the stream server running?\x1b";
    QTest::newRow("the third attempt failed: its words on one line, filtered")
        << h
        << QStringLiteral(
               "Attempt 3: 127.0.0.1:1935 refused the connection: is the stream server running??");
    h.reconnecting = false;
    QTest::newRow("live again") << h << QString();
  }
  void disconnectReasonSaysTheLastAttempt() {
    QFETCH(Broadcast::Health, health);
    QFETCH(QString, expected);
    QCOMPARE(CaptureViewController::disconnectReasonText(health), expected);
  }

  // No keyring at all (this test runs without a session bus): said once,
  // at the start-up, in words; the sheet's key fields say why they are
  // empty; its OK takes a destination that is off without its key and says
  // nothing more; Start says nothing more either; the user name stays.
  void noKeyringIsSaidOnceNotAtTheSheetNorAtStart() {
    ScreenEnvironment env;
    SettingsStore& settings = env.delegate.settings();
    *settings.value("audiosource") = "1";
    *settings.value("preset") = "0";
    const QString address = QString::fromStdString(server->url("", "live")).chopped(1);
    *settings.destinations() =
        writeDestinations({{"n1", "On one", address, true}, {"n2", "Off one", address, false}});
    *settings.remember() = "1";
    *settings.username() = "ana@example.org";
    settings.writeSettingsFile();
    env.delegate.applicationDidFinishLaunching();  // the file, then the keyring
    QTRY_VERIFY_WITH_TIMEOUT(!settings.readingSecrets(), kWaitMs);
    QCoreApplication::processEvents();
    QCOMPARE(env.alertMessages, QStringList{SettingsStore::kNoKeyringMessage});
    env.alerts.clear();
    env.alertMessages.clear();

    auto screen = env.openScreen();
    QTest::mouseClick(control<QPushButton>(screen.get(), "destinations_btn"), Qt::LeftButton);
    QPointer<DestinationsSheet> sheet = screen->destinationsSheet();
    QVERIFY(sheet);
    auto* list = control<QListWidget>(sheet, "destinations_list");
    auto* key = control<QLineEdit>(sheet, "destinationKey_edit");
    for (int row : {1, 0}) {
      list->setCurrentRow(row);
      QCOMPARE(key->placeholderText(),
               QStringLiteral("No keyring: type the key again (kept until ORBELLE quits)"));
      QCOMPARE(key->accessibleDescription(), key->placeholderText());
    }
    QTest::keyClicks(key, "sk-zorkmid-n1");
    QTest::mouseClick(control<QPushButton>(sheet, "destinationsOk_btn"), Qt::LeftButton);
    QTRY_VERIFY(!sheet);
    QCOMPARE(env.alerts, QStringList{});
    QCOMPARE(settings.streamKeys().at("n1"), QStringLiteral("sk-zorkmid-n1"));

    screen->setChannles({"One"}, QString::fromStdString(server->url("")), {"chan"}, {}, {},
                        "plain");
    auto* start = control<QPushButton>(screen.get(), "startBroadcast_btn");
    QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled() && screen->audioDevice, 20000);
    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(screen->broadcastControl().isStreaming(), kWaitMs);
    QCOMPARE(env.alerts, QStringList{});
    QTest::mouseClick(control<QPushButton>(screen.get(), "stopBroadcast_btn"), Qt::LeftButton);
    QVERIFY(screen->broadcastControl().waitUntilSettled(kSettle));
    QCOMPARE(env.alerts, QStringList{});

    // The file, saved at the start, keeps the user name.
    QFile file(settings.location().userFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QString error;
    const auto values = readPlistDictionary(file.readAll(), &error);
    QVERIFY2(values, qPrintable(error));
    QCOMPARE(values->value("username"), QStringLiteral("ana@example.org"));
    QCOMPARE(values->value("remember"), QStringLiteral("1"));
  }

  // Every reason can be read whole. The panel's wraps (the panel grows
  // upwards, its foot where it was, and stays inside the screen); past four
  // lines its end is cut. The status line's recording reason, cut in its
  // middle on the line, is whole in its tooltip and accessible description.
  // Either way the tooltip renders to the whole text and the accessible
  // description is it.
  void everyReasonIsWholeInItsTooltipAndDescription() {
    ScreenEnvironment env;
    auto screen = env.openScreen();
    auto* panel = control<QFrame>(screen.get(), "disconnectPanel");
    auto* reason = control<QLabel>(screen.get(), "disconnectReason_lbl");
    auto* status = control<QLabel>(screen.get(), "broadcastStatus_lbl");
    const QRect layoutPanel = panel->geometry();
    const auto tipText = [](const QWidget* w) {
      QTextDocument tip;
      tip.setHtml(w->toolTip());
      return tip.toPlainText();
    };
    const QString srt = QStringLiteral(
        "Attempt 3: 127.0.0.1:9000 did not take the connection: is the SRT listener running?");
    const QString twice = srt + QStringLiteral(" ") + srt;
    const QString endless = QString("very long reason ").repeated(40).trimmed();
    struct Row {
      QString text;
      bool whole;  // the label shows all of it
    } rows[] = {
        {QStringLiteral("Lost: short"), true}, {srt, true}, {twice, true}, {endless, false}};
    for (const Row& row : rows) {
      screen->showInterruptionReason(row.text);
      QCOMPARE(reason->accessibleDescription(), row.text);
      QCOMPARE(tipText(reason), row.text);
      QVERIFY(reason->wordWrap());
      QCOMPARE(reason->text() == row.text, row.whole);
      if (!row.whole) QVERIFY(reason->text().endsWith(QChar(0x2026)));
      QVERIFY2(reason->heightForWidth(reason->width()) <= reason->height(), qPrintable(row.text));
      QVERIFY(panel->rect().contains(reason->geometry()));
      QCOMPARE(panel->geometry().bottom(), layoutPanel.bottom());
      QVERIFY(panel->height() >= layoutPanel.height());
      QVERIFY(screen->rect().contains(panel->geometry()));
    }
    screen->showInterruptionReason({});
    QCOMPARE(panel->geometry(), layoutPanel);

    Broadcast::Health failed;
    failed.live = std::chrono::seconds(62);
    failed.streaming = true;
    failed.engine.bytesWritten = 1000;
    const QString path = "Could not write to " + QString("deep/").repeated(30) + "x.mkv";
    failed.recordingError = (path + ": No space left on device").toStdString();
    screen->showStatusLine(CaptureViewController::statusLineText(failed, 2400.0, 30.0), failed);
    const QString described = status->accessibleDescription();
    QVERIFY2(described.endsWith("Recording stopped: " + path + ": No space left on device"),
             qPrintable(described));
    QCOMPARE(tipText(status), described);
    QVERIFY(!status->text().contains(path));  // the line itself cuts it
  }

  // At the screen's fixed size, the whole line can be read with the largest
  // figures a long broadcast gives: nothing runs past the label's right edge
  // or below its bottom, word wrap considered.
  void statusLineFitsItsLabel_data() {
    QTest::addColumn<Broadcast::Health>("health");
    Broadcast::Health h;
    h.live = std::chrono::seconds(9 * 3600 + 59 * 60 + 59);
    h.streaming = true;
    h.engine.bytesWritten = 1;
    h.picturesDroppedByCapture = 99999;
    h.soundDroppedByCapture = 99999;
    h.engine.picturesDropped = 99999;
    h.engine.picturesNotSent = 99999;
    h.reconnections = 99;
    h.sentWidth = 1920;
    h.sentHeight = 1080;
    h.sentFps = 60;
    QTest::newRow("live 9:59:59, 1920x1080 at 60 fps, tens of thousands dropped") << h;
    h.sentWidth = h.sentHeight = h.sentFps = 0;
    QTest::newRow("sound only, the same figures") << h;
    h.streaming = false;
    h.reconnecting = true;
    h.secondsToRetry = 9;
    QTest::newRow("reconnecting after 99 reconnections") << h;
    h.streaming = true;
    h.reconnecting = false;
    h.secondsToRetry = 0;
    h.sentWidth = 1920;
    h.sentHeight = 1080;
    h.sentFps = 60;
    h.recording = true;
    h.recordingBytes = 999'940'000'000;
    QTest::newRow("live as above, recording 999.94 GB") << h;
    h.recordingPicturesLeftOut = 9'999'999;
    QTest::newRow("live as above, recording, millions of pictures not recorded") << h;
    h.recordingPicturesLeftOut = 0;
    h.recording = false;
    h.recordingError =
        "Could not write to /media/someone/A-rather-long-volume-name/Videos/ORBELLE/Demo "
        "Channel 2026-12-17 09-30-05.mkv: No space left on device";
    QTest::newRow("live as above, the recording stopped for the longest reason") << h;
    h.streaming = false;
    h.reconnecting = true;
    h.secondsToRetry = 9;
    QTest::newRow("reconnecting, the recording stopped for the longest reason") << h;
    h.recordingError = QString("WRITE FAILED: NO SPACE LEFT ON DEVICE. ").repeated(4).toStdString();
    QTest::newRow("reconnecting, the recording stopped for a reason in capitals") << h;
  }

  void statusLineFitsItsLabel() {
    QFETCH(Broadcast::Health, health);
    ScreenEnvironment env;
    auto screen = env.openScreen();
    auto* label = control<QLabel>(screen.get(), "broadcastStatus_lbl");
    QVERIFY(label->wordWrap());
    const QRect room = label->contentsRect();
    // With the channel's name and the line that says the computer cannot
    // keep up, with either remedy: the most it holds.
    for (const bool sizeCanBeChosen : {true, false}) {
      const QString text = shownText(CaptureViewController::statusLineText(
          health, 99999.0, 60.0, QStringLiteral("Late Night Show Live"), true, sizeCanBeChosen));
      QVERIFY2(text.contains(health.streaming ? "99999 kbit/s" : "Reconnecting in 9 s"),
               qPrintable(text));
      const QFontMetrics metrics(label->font());
      const QRect needed = metrics.boundingRect(
          QRect(0, 0, room.width(), 100000), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text);
      QVERIFY2(needed.width() <= room.width() && needed.height() <= room.height(),
               qPrintable(QStringLiteral("needs %1x%2, has %3x%4: %5")
                              .arg(needed.width())
                              .arg(needed.height())
                              .arg(room.width())
                              .arg(room.height())
                              .arg(text)));
    }
  }

  void lostBroadcastAllowsLogoutAndCloseViewEndsIt() {
    SetTicks ticks(100);
    ScreenEnvironment env;
    *env.delegate.settings().value("audiosource") = "1";
    auto screen = env.openScreen();
    screen->setChannles({"One"}, QString::fromStdString(server->url("")), {"lost"}, {}, {},
                        "plain");
    QTRY_VERIFY_WITH_TIMEOUT(screen->captureSession && screen->captureSession->isRunning(), 10000);
    QTest::mouseClick(control<QPushButton>(screen.get(), "startBroadcast_btn"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(screen->broadcastControl().isStreaming(), kWaitMs);
    server->stop();
    QTRY_VERIFY_WITH_TIMEOUT(control<QWidget>(screen.get(), "disconnectPanel")->isVisible(), 10000);
    // Logout is accepted while lost, and ends the failed session.
    QTest::mouseClick(control<QPushButton>(screen.get(), "logout_btn"), Qt::LeftButton);
    QVERIFY(!screen->broadcastControl().isDisconnected());
    QVERIFY(!screen->broadcastControl().session());
    QVERIFY(env.alerts.isEmpty());
  }

  // The status line from the start press: "Connecting…" while the server
  // does not answer, then the camera's size as it goes out (the picture
  // size list keeps its own choice). Quit while live asks; Cancel keeps the
  // broadcast and the window and saves nothing; "Stop and quit" ends the
  // broadcast, hides the window and saves, and what was sent is recorded.
  void quitWhileLiveAsksCancelKeepsStopAndQuitEnds() {
    LogCapture log;
    ScreenFactory screens = placeholderScreens();
    screens.createCapture = [] { return std::make_unique<CaptureViewController>(); };
    ScreenEnvironment env(std::move(screens));
    *env.delegate.settings().value("videosource") = "1";
    *env.delegate.settings().value("audiosource") = "1";
    *env.delegate.settings().value("preset") = "0";
    env.delegate.hideCapture();
    env.delegate.window()->show();
    env.delegate.hideLogin();
    env.delegate.setChannels({"One"}, QString::fromStdString(server->url("")), {"quitting"}, {}, {},
                             "plain");
    auto* screen = static_cast<CaptureViewController*>(env.delegate.captureViewController());
    auto* start = control<QPushButton>(screen, "startBroadcast_btn");
    auto* status = control<QLabel>(screen, "broadcastStatus_lbl");
    auto* sizes = control<QComboBox>(screen, "videoRes_popup");
    QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled() && sizes->count() > 0, 20000);
    QVERIFY2(!sizes->currentText().contains("1280"), qPrintable(sizes->currentText()));

    server->pause();  // the connection opens but RTMP does not answer yet
    QTest::mouseClick(start, Qt::LeftButton);
    QVERIFY(status->isVisible());
    // Named after the channel, as the destinations' lines are.
    QCOMPARE(status->text(), QString::fromUtf8("One: Connecting\u2026"));
    QCOMPARE(status->accessibleDescription(), QString::fromUtf8("One: Connecting\u2026"));
    QTest::qWait(1500);  // the line is refreshed meanwhile, and still says it
    QCOMPARE(status->text(), QString::fromUtf8("One: Connecting\u2026"));
    server->resume();
    QTRY_VERIFY_WITH_TIMEOUT(screen->broadcastControl().isStreaming(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(status->text().contains("kbit/s"), 10000);
    QVERIFY2(status->text().contains(QString::fromUtf8("LIVE")) &&
                 status->text().contains(QString::fromUtf8("1280\u00D7720")) &&
                 status->text().contains("sound"),
             qPrintable(status->text()));
    // The camera's size, at the default rate.
    QVERIFY2(status->accessibleDescription().contains(
                 QString::fromUtf8("1280\u00D7720 \u00B7 30 fps asked")),
             qPrintable(status->accessibleDescription()));
    QCOMPARE(status->accessibleName(), QStringLiteral("Broadcast status"));
    // The size list does not apply while live: the size sent shows in its
    // place, and the list is back after the stop.
    auto* sentSize = control<QLabel>(screen, "videoResSent_lbl");
    QVERIFY(sentSize->isVisible() && !sizes->isVisible());
    QCOMPARE(sentSize->text(), QString::fromUtf8("1280 \u00D7 720 sent"));
    QVERIFY(!sentSize->accessibleName().isEmpty());
    QVERIFY(sentSize->toolTip().contains("preview"));
    // The sound codec in use, under the sound controls.
    QCOMPARE(control<QLabel>(screen, "audioCodec_lbl")->text(), QStringLiteral("Sound codec: MP3"));

    const QString settingsFile = env.dir.filePath("Settings.plist");
    // The Start press saved the file; a change since then reaches it only
    // through a quit that goes ahead.
    const auto savedChannel = [&settingsFile] {
      QFile file(settingsFile);
      QString error;
      if (!file.open(QIODevice::ReadOnly)) return QString();
      const auto dict = readPlistDictionary(file.readAll(), &error);
      return dict ? dict->value("channel_index") : QString();
    };
    QCOMPARE(savedChannel(), QStringLiteral("0"));
    *env.delegate.settings().value("channel_index") = "7";
    QAction* quit = env.delegate.window()->findChild<QAction*>(QStringLiteral("actionQuit"));
    const std::string question =
        "Question: You are live. Stop the broadcast and quit?  [Stop and quit / Cancel] answered ";
    setNextAnswer(QuestionAnswer::Cancel);
    quit->trigger();
    QCOMPARE(log.count(question + "Cancel"), 1);
    QVERIFY(env.delegate.window()->isVisible());
    QCOMPARE(savedChannel(), QStringLiteral("0"));
    QCOMPARE(env.delegate.captureViewController(), screen);
    QVERIFY(screen->broadcastControl().isStreaming());
    const uint64_t sent = screen->broadcastControl().health().engine.bytesWritten;
    QTRY_VERIFY_WITH_TIMEOUT(screen->broadcastControl().health().engine.bytesWritten > sent, 10000);
    QVERIFY(screen->broadcastControl().isStreaming());

    setNextAnswer(QuestionAnswer::Accept);
    quit->trigger();
    QCOMPARE(log.count(question + "Stop and quit"), 1);
    QVERIFY(!env.delegate.window()->isVisible());
    QCOMPARE(savedChannel(), QStringLiteral("7"));
    QVERIFY(!screen->broadcastControl().isStreaming());
    QVERIFY(!screen->broadcastControl().session());
    QVERIFY(screen->broadcastControl().waitUntilSettled(kSettle));  // the tail, after the window
    server->stop();
    const Recording rec = readRecording(server->recordingPath("quitting"));
    QVERIFY2(rec.opened, rec.error.c_str());
    QVERIFY(rec.find("video") && rec.find("video")->packets.size() >= 10);
    QVERIFY(env.alerts.isEmpty());
  }

  void startWithNoDeviceAudioOnlyVideoOnly() {
    ScreenEnvironment env;
    {
      auto screen = env.openScreen();
      screen->setChannles({"One"}, QString::fromStdString(server->url("")), {"none"}, {}, {},
                          "plain");
      QTest::qWait(300);
      screen->startStream();
      QCOMPARE(env.alerts, QStringList{"Please select Video or Audio Sources"});
      QVERIFY(!screen->broadcastControl().session());
    }
    for (const char* kind : {"audiosource", "videosource"}) {
      env.alerts.clear();
      *env.delegate.settings().value("videosource") = "0";
      *env.delegate.settings().value("audiosource") = "0";
      *env.delegate.settings().value(kind) = "1";
      *env.delegate.settings().value("preset") = "0";
      auto screen = env.openScreen();
      const std::string name = std::string("only_") + kind;
      screen->setChannles({"One"}, QString::fromStdString(server->url("")),
                          {QString::fromStdString(name)}, {}, {}, "plain");
      QTRY_VERIFY_WITH_TIMEOUT(screen->captureSession && screen->captureSession->isRunning(),
                               10000);
      QTest::qWait(300);
      screen->startStream();
      QTRY_VERIFY_WITH_TIMEOUT(screen->broadcastControl().isStreaming(), kWaitMs);
      auto session = screen->broadcastControl().session();
      QCOMPARE(session->hasVideo(), std::string(kind) == "videosource");
      QCOMPARE(session->hasAudio(), std::string(kind) == "audiosource");
      QTest::qWait(1000);
      screen->stopStream();
      QVERIFY(control<QPushButton>(screen.get(), "startBroadcast_btn")->isVisible());
      QVERIFY(env.alerts.isEmpty());
    }
  }

  void startWithoutAChannelStartsNothing() {
    ScreenEnvironment env;
    *env.delegate.settings().value("audiosource") = "1";
    auto screen = env.openScreen();
    screen->setChannles({"One", "Two"}, QString::fromStdString(server->url("")), {"a"}, {}, {},
                        "plain");
    QTRY_VERIFY_WITH_TIMEOUT(screen->captureSession && screen->captureSession->isRunning(), 10000);
    choose(control<QComboBox>(screen.get(), "popupChannels"), 1);  // no stream name for it
    screen->startStream();
    QCOMPARE(env.alerts.size(), 1);
    QVERIFY(!screen->broadcastControl().session());
  }

  // The recording box and its folder: kept in the settings, the folder
  // chosen in a dialog that holds no one, a folder that cannot be written
  // refused at the start with an alert and nothing started, and both
  // locked for the broadcast while the label names the file.
  void recordingChoicesFolderCheckAndLock() {
    ScreenEnvironment env;
    auto& settings = env.delegate.settings();
    *settings.value("audiosource") = "1";
    auto screen = env.openScreen();
    screen->setChannles({"Late/Night: \"Show\""}, QString::fromStdString(server->url("")),
                        {"recorded"}, {}, {}, "plain");
    auto* start = control<QPushButton>(screen.get(), "startBroadcast_btn");
    auto* stop = control<QPushButton>(screen.get(), "stopBroadcast_btn");
    auto* record = control<QCheckBox>(screen.get(), "recordCheckbox");
    auto* folderButton = control<QPushButton>(screen.get(), "recordFolder_btn");
    auto* folderLabel = control<QLabel>(screen.get(), "recordFolder_lbl");
    QCOMPARE(record->accessibleName(), QStringLiteral("Keep a recording on this computer"));
    QCOMPARE(folderButton->accessibleName(), QStringLiteral("Recording folder"));
    QCOMPARE(folderButton->text(), QString::fromUtf8("Folder\u2026"));
    // Off by default; the folder the desktop's videos folder's ORBELLE.
    QVERIFY(!record->isChecked());
    const QString videos =
        QDir(QStandardPaths::writableLocation(QStandardPaths::MoviesLocation)).filePath("ORBELLE");
    QCOMPARE(screen->shownRecordingFolder(), videos);
    QCOMPARE(folderLabel->toolTip(), videos);
    QTest::mouseClick(record, Qt::LeftButton, {}, QPoint(8, record->height() / 2));  // the box
    QCOMPARE(*settings.value("record"), QStringLiteral("1"));

    // The dialog opens window-modal and the click returns at once.
    QTest::mouseClick(folderButton, Qt::LeftButton);
    QPointer<QFileDialog> dialog = screen->findChild<QFileDialog*>("recordFolderDialog");
    QVERIFY(dialog && dialog->isVisible());
    QCOMPARE(dialog->windowModality(), Qt::WindowModal);
    QCOMPARE(dialog->fileMode(), QFileDialog::Directory);
    // A second click does not open a second one.
    screen->recordFolder_btnClick();
    QCOMPARE(screen->findChildren<QFileDialog*>().size(), 1);
    QTemporaryDir tmp;
    const QString good = tmp.filePath("recordings");
    QVERIFY(QDir().mkpath(good));
    dialog->selectFile(good);
    QVERIFY(QMetaObject::invokeMethod(dialog, "accept"));  // its Choose button
    QTRY_VERIFY(!dialog);                                  // it deletes itself
    // Kept once the check (off the UI thread) found it can take files.
    QTRY_COMPARE_WITH_TIMEOUT(*settings.value("record_folder"), good, kWaitMs);
    QCOMPARE(folderLabel->toolTip(), good);
    QCOMPARE(folderLabel->accessibleDescription(), good);

    // A folder below a regular file cannot be made, root or not.
    {
      QFile file(tmp.filePath("afile"));
      QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const QString bad = tmp.filePath("afile/sub");
    screen->setRecordingFolder(bad);
    QCOMPARE(*settings.value("record_folder"), bad);
    QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled() && screen->audioDevice, 20000);
    // The folder is looked at off the window's thread; the alert comes
    // with its answer.
    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!env.alerts.isEmpty(), kWaitMs);
    QCOMPARE(env.alerts, QStringList{"The recording folder cannot be written: " + bad +
                                     " (Not a directory). Choose another folder or turn the "
                                     "recording off."});
    QCOMPARE(env.alertMessages, QStringList{"ORBELLE 1.4"});
    QVERIFY(start->isVisible());
    QVERIFY(record->isEnabled() && folderButton->isEnabled());
    QVERIFY(screen->broadcastControl().waitUntilSettled(kSettle));
    QVERIFY(!screen->broadcastControl().session());
    QVERIFY(!screen->isLive());

    // A writable folder, made at the start: the broadcast goes, with the
    // box and the button locked and the label naming the file.
    env.alerts.clear();
    const QString made = tmp.filePath("recordings/made at start");
    screen->setRecordingFolder(made);
    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!screen->recordingFilePath().isEmpty() || !env.alerts.isEmpty(),
                             kWaitMs);
    QVERIFY(env.alerts.isEmpty());
    QVERIFY(QFileInfo(made).isDir());
    QVERIFY(QDir(made).entryList({".orbelle-probe*"}, QDir::AllEntries | QDir::Hidden).isEmpty());
    const QString file = screen->recordingFilePath();
    QCOMPARE(QFileInfo(file).absolutePath(), made);
    QVERIFY2(QRegularExpression(R"(^Late_Night_ _Show_ \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.mkv$)")
                 .match(QFileInfo(file).fileName())
                 .hasMatch(),
             qPrintable(file));
    QVERIFY(!record->isEnabled());
    QVERIFY(!folderButton->isEnabled());
    QCOMPARE(folderLabel->toolTip(), file);
    QTRY_VERIFY_WITH_TIMEOUT(screen->broadcastControl().isStreaming(), 10000);
    QVERIFY(!record->isEnabled());
    QVERIFY(!folderButton->isEnabled());
    // The file grows while the broadcast runs, and the status line says so.
    auto* status = control<QLabel>(screen.get(), "broadcastStatus_lbl");
    QTRY_VERIFY_WITH_TIMEOUT(screen->broadcastControl().health().recordingBytes > 0, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(status->text().contains("Recording "), 10000);
    QTest::mouseClick(stop, Qt::LeftButton);
    QVERIFY(record->isEnabled() && folderButton->isEnabled());
    QCOMPARE(folderLabel->toolTip(), made);
    QVERIFY(screen->broadcastControl().waitUntilSettled(kSettle));
    QCOMPARE(QString::fromStdString(screen->broadcastControl().lastRecordingError()), QString());
    // Once closed, the line says where the recording went, and the folder
    // opens from there or from the menu, in the desktop's file manager.
    const QString saved = QStringLiteral("Saved %1 (").arg(QFileInfo(file).fileName());
    QTRY_VERIFY2_WITH_TIMEOUT(
        status->isVisible() && status->accessibleDescription().startsWith(saved),
        qPrintable(status->accessibleDescription()), kWaitMs);
    QCOMPARE(status->toolTip(), file);
    auto* openFolder = control<QPushButton>(screen.get(), "openRecordingFolder_btn");
    QVERIFY(openFolder->isVisible() && !openFolder->accessibleName().isEmpty());
    FolderOpener opener;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "open");
    // Both make the folder off the window's thread, then open it.
    QTest::mouseClick(openFolder, Qt::LeftButton);
    env.delegate.window()->findChild<QAction*>(QStringLiteral("actionOpenRecordings"))->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(opener.opened.size(), 2, kWaitMs);
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    QCOMPARE(opener.opened, (QList<QUrl>{QUrl::fromLocalFile(made), QUrl::fromLocalFile(made)}));
    const Recording kept = readRecording(file.toStdString());
    QVERIFY2(kept.opened, kept.error.c_str());
    // Whatever the screen broadcasts (here the test sound, and the picture
    // when a camera is chosen) is in the file.
    QCOMPARE(kept.streams.size(), size_t{screen->videoDevice ? 2u : 1u});
    for (const RecordedStream& stream : kept.streams)
      QVERIFY2(!stream.packets.empty(), stream.mediaType.c_str());

    // Turned off: no folder is looked at, the broadcast starts.
    QTest::mouseClick(record, Qt::LeftButton, {}, QPoint(8, record->height() / 2));  // the box
    QCOMPARE(*settings.value("record"), QStringLiteral("0"));
    screen->setRecordingFolder(bad);
    QTest::mouseClick(start, Qt::LeftButton);
    QVERIFY(screen->recordingFilePath().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(screen->broadcastControl().isStreaming(), 10000);
    QVERIFY(env.alerts.isEmpty());
    QTest::mouseClick(stop, Qt::LeftButton);
    QVERIFY(screen->broadcastControl().waitUntilSettled(kSettle));

    // A new screen reads the choices back.
    *settings.value("record") = "1";
    auto again = env.openScreen();
    QVERIFY(control<QCheckBox>(again.get(), "recordCheckbox")->isChecked());
    QCOMPARE(control<QLabel>(again.get(), "recordFolder_lbl")->toolTip(), bad);
  }

  // The recording's controls fit the fixed screen: their texts are whole,
  // they lie inside it, below the status line, and overlap no other control.
  void recordingControlsFitTheScreen() {
    ScreenEnvironment env;
    auto screen = env.openScreen();
    auto* record = control<QCheckBox>(screen.get(), "recordCheckbox");
    auto* button = control<QPushButton>(screen.get(), "recordFolder_btn");
    auto* label = control<QLabel>(screen.get(), "recordFolder_lbl");
    QVERIFY2(record->sizeHint().width() <= record->width(),
             qPrintable(QString::number(record->sizeHint().width())));
    QVERIFY2(button->sizeHint().width() <= button->width(),
             qPrintable(QString::number(button->sizeHint().width())));
    const QRect screenRect = screen->rect();
    const QRect status = control<QLabel>(screen.get(), "broadcastStatus_lbl")->geometry();
    for (QWidget* w : std::initializer_list<QWidget*>{record, button, label}) {
      QVERIFY2(screenRect.contains(w->geometry()), qPrintable(w->objectName()));
      QVERIFY2(w->geometry().top() > status.bottom(), qPrintable(w->objectName()));
      for (QWidget* other : screen->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (other == w || other->isWindow()) continue;
        QVERIFY2(!w->geometry().intersects(other->geometry()),
                 qPrintable(w->objectName() + " overlaps " + other->objectName()));
      }
    }
    // A path longer than the label is shortened in its middle, whole in its tip.
    const QString deep = env.dir.filePath(QString("very long folder name ").repeated(12).trimmed());
    screen->setRecordingFolder(deep);
    QVERIFY(QFontMetrics(label->font()).horizontalAdvance(label->text()) <=
            label->contentsRect().width());
    QVERIFY2(label->text().contains(QChar(0x2026)), qPrintable(label->text()));
    QVERIFY(label->text().endsWith("name"));
    QCOMPARE(label->toolTip(), deep);
  }

  // Ticking Video rebuilds the preview; until the camera has joined, Start is
  // disabled and a start refused, never a session without the picture.
  // "Folder…" opens beside the current folder with that one selected, so
  // that Choose keeps it. Listing a folder that holds a pipe (whose first
  // bytes never come), or /proc, never holds the window; and /proc, which
  // takes no files, is refused when chosen, and said for what it is at the
  // start.
  void folderDialogOpensBesideTheFolderAndNeverHoldsTheWindow() {
    ScreenEnvironment env;
    *env.delegate.settings().value("audiosource") = "1";
    auto screen = env.openScreen();
    QTemporaryDir tmp;
    const QString folder = QDir(tmp.path()).filePath("recordings");
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(::mkfifo(QFile::encodeName(tmp.filePath("a pipe")).constData(), 0600) == 0);
    int turns = 0;  // of the UI thread, while a dialog lists its folder
    QTimer timer;
    connect(&timer, &QTimer::timeout, [&turns] { ++turns; });
    timer.start(5);
    struct Case {
      QString current, opensIn, selected;
    } cases[] = {
        {folder, tmp.path(), folder},
        {"/proc", "/", "/proc"},
        {folder + "/not made yet", folder, {}},
    };
    for (const Case& c : cases) {
      screen->setRecordingFolder(c.current);
      for (int again = 0; again < 2; ++again) {
        screen->recordFolder_btnClick();
        QPointer<QFileDialog> dialog = screen->findChild<QFileDialog*>("recordFolderDialog");
        QVERIFY(dialog && dialog->isVisible());
        QCOMPARE(dialog->directory().absolutePath(), c.opensIn);
        if (!c.selected.isEmpty()) QCOMPARE(dialog->selectedFiles(), QStringList{c.selected});
        const int before = turns;
        QTRY_VERIFY(turns > before + 20);
        dialog->reject();
        QTRY_VERIFY(!dialog);
      }
    }

    // Chosen in the dialog, a folder that takes no files is refused at
    // once, with one reason, and the folder stays as it was; one that takes
    // them is kept.
    const auto chooseInTheDialog = [&screen](const QString& chosen) {
      screen->recordFolder_btnClick();
      QPointer<QFileDialog> dialog = screen->findChild<QFileDialog*>("recordFolderDialog");
      QVERIFY(dialog && dialog->isVisible());
      dialog->setDirectory(QFileInfo(chosen).absolutePath());
      dialog->selectFile(chosen);
      QVERIFY(QMetaObject::invokeMethod(dialog, "accept"));  // its Choose button
      QTRY_VERIFY(!dialog);
      QTRY_COMPARE_WITH_TIMEOUT(screen->recordingFolderChecks(), 0, kWaitMs);
    };
    screen->setRecordingFolder(folder);
    chooseInTheDialog("/proc");
    QCOMPARE(env.alerts,
             QStringList{"The folder /proc cannot take the recordings: it is a system folder "
                         "that takes no files. Choose another folder."});
    QCOMPARE(*env.delegate.settings().value("record_folder"), folder);
    QCOMPARE(control<QLabel>(screen.get(), "recordFolder_lbl")->toolTip(), folder);
    env.alerts.clear();
    const QString other = QDir(tmp.path()).filePath("other");
    QVERIFY(QDir().mkpath(other));
    chooseInTheDialog(other);
    QCOMPARE(env.alerts, QStringList{});
    QCOMPARE(*env.delegate.settings().value("record_folder"), other);

    // Start still checks: the settings file may name such a folder.
    screen->setChannles({"One"}, QStringLiteral("rtmp://127.0.0.1:9/"), {"x"}, {}, {}, "plain");
    screen->setRecordingFolder("/proc");
    auto* record = control<QCheckBox>(screen.get(), "recordCheckbox");
    QTest::mouseClick(record, Qt::LeftButton, {}, QPoint(8, record->height() / 2));
    auto* start = control<QPushButton>(screen.get(), "startBroadcast_btn");
    QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled() && screen->audioDevice, 20000);
    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!env.alerts.isEmpty(), kWaitMs);
    QCOMPARE(env.alerts,
             QStringList{"The recording folder cannot be written: /proc (it is a system folder "
                         "that takes no files). Choose another folder or turn the recording "
                         "off."});
    QVERIFY(!screen->isLive());
  }

  void startDuringAPendingBuildIsRefused() {
    ScreenEnvironment env;
    *env.delegate.settings().value("audiosource") = "1";
    *env.delegate.settings().value("preset") = "0";
    auto screen = env.openScreen();
    screen->setChannles({"One"}, QString::fromStdString(server->url("")), {"pending"}, {}, {},
                        "plain");
    QTRY_VERIFY_WITH_TIMEOUT(screen->captureSession && screen->captureSession->isRunning(), 10000);
    auto* start = control<QPushButton>(screen.get(), "startBroadcast_btn");
    QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled(), kWaitMs);

    auto* video = control<QCheckBox>(screen.get(), "videoCheckbox");
    QTest::mouseClick(video, Qt::LeftButton, {}, QPoint(8, video->height() / 2));  // the box
    QVERIFY(video->isChecked());
    QVERIFY(!screen->videoDevice);  // the camera joins after the pause
    QVERIFY(!start->isEnabled());
    QVERIFY(control<ProgressIndicator>(screen.get(), "progressIndicator")->isAnimating());
    QTest::mouseClick(start, Qt::LeftButton);  // a disabled button: nothing
    screen->startStream();                     // and a start all the same is refused
    QCOMPARE(env.alerts, QStringList{"Please select Video or Audio Sources"});
    QVERIFY(start->isVisible());
    QVERIFY(screen->broadcastControl().waitUntilSettled(kSettle));
    QVERIFY(!screen->broadcastControl().session());

    QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled(), 10000);
    QVERIFY(screen->videoDevice);
    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(screen->broadcastControl().isStreaming(), 10000);
    QVERIFY(screen->broadcastControl().session()->hasVideo());
    QVERIFY(screen->broadcastControl().session()->hasAudio());
    const size_t seen = screen->frames.size();
    QVERIFY(screen->frames.waitForCount(seen + 30));
    QVERIFY(screen->broadcastControl().isStreaming());  // every picture went out
    QCOMPARE(env.alerts.size(), 1);
    QTest::mouseClick(control<QPushButton>(screen.get(), "stopBroadcast_btn"), Qt::LeftButton);
  }

  // The connection opens off the UI thread: the window goes on (the preview
  // moves), Stop cuts a server that accepts and never answers at once, and
  // nothing is published afterwards.
  void stopDuringAConnectReturnsAtOnceAndPublishesNothing() {
    ScreenEnvironment env;
    *env.delegate.settings().value("videosource") = "1";
    *env.delegate.settings().value("preset") = "0";
    auto screen = env.openScreen();
    screen->setChannles({"One"}, QString::fromStdString(server->url("")), {"hung"}, {}, {},
                        "plain");
    auto* start = control<QPushButton>(screen.get(), "startBroadcast_btn");
    auto* stop = control<QPushButton>(screen.get(), "stopBroadcast_btn");
    auto* spinner = control<ProgressIndicator>(screen.get(), "progressIndicator");
    auto* preview = control<CaptureView>(screen.get(), "captureView");
    QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled() && preview->pictureCount() > 0, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!spinner->isAnimating(), kWaitMs);

    server->pause();  // TCP is still accepted (the listen queue); RTMP never answers
    QTest::mouseClick(start, Qt::LeftButton);
    QVERIFY(!start->isVisible());
    QVERIFY(stop->isVisible());
    QVERIFY(!control<QCheckBox>(screen.get(), "videoCheckbox")->isEnabled());
    QVERIFY(spinner->isVisible() && spinner->isAnimating());
    const uint64_t pictures = preview->pictureCount();
    QTRY_VERIFY_WITH_TIMEOUT(preview->pictureCount() > pictures + 10, 10000);
    QCOMPARE(screen->broadcastControl().state(), Broadcast::State::Connecting);

    QTest::mouseClick(stop, Qt::LeftButton);
    QVERIFY(start->isVisible());
    QVERIFY(!stop->isVisible());
    QVERIFY(!spinner->isVisible());
    QVERIFY(control<QCheckBox>(screen.get(), "videoCheckbox")->isEnabled());
    // Had the attempt not been cut, it would still be waiting for the
    // server when it answers again, and publish then.
    QTest::qWait(3000);
    server->resume();
    QVERIFY(screen->broadcastControl().waitUntilSettled(kSettle));
    QCoreApplication::sendPostedEvents();  // whatever was still queued for the screen arrives
    QCOMPARE(screen->broadcastControl().state(), Broadcast::State::Idle);
    QVERIFY(start->isVisible() && !stop->isVisible());
    QVERIFY(!screen->broadcastControl().session());
    QVERIFY(env.alerts.isEmpty());
    server->stop();
    QVERIFY(!std::filesystem::exists(server->recordingPath("hung")));

    // A first start that fails shows the session's alert, then idle.
    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!env.alerts.isEmpty(), 20000);
    QCOMPARE(env.alertMessages, QStringList{"ORBELLE 1.4 Error:"});
    QVERIFY2(env.alerts.first().startsWith("Unable to open the stream output: error: "),
             qPrintable(env.alerts.first()));
    // Below it, which server and why, in words.
    QVERIFY2(env.alerts.first().contains(
                 QStringLiteral(":%1 refused the connection: is the stream server running?")
                     .arg(server->port())),
             qPrintable(env.alerts.first()));
    QVERIFY(start->isVisible());
    QVERIFY(!stop->isVisible());
    QVERIFY(!spinner->isVisible());
    QVERIFY(control<QCheckBox>(screen.get(), "videoCheckbox")->isEnabled());
    QCOMPARE(screen->screenState(), ScreenState::Idle);
  }

  // A device the session does not use goes away during a video-only
  // broadcast (the audio list was never filled): the broadcast goes on.
  void removalOfAnUnusedDeviceKeepsTheBroadcast() {
    ScreenEnvironment env;
    *env.delegate.settings().value("videosource") = "1";
    *env.delegate.settings().value("preset") = "0";
    struct Reattach {
      ~Reattach() { testsources::attach(testsources::kTestToneName); }
    } reattach;
    auto screen = env.openScreen();
    RemovalWitness witness;
    screen->setChannles({"One"}, QString::fromStdString(server->url("")), {"unused"}, {}, {},
                        "plain");
    auto* start = control<QPushButton>(screen.get(), "startBroadcast_btn");
    QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled() && screen->videoDevice, 20000);
    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(screen->broadcastControl().isStreaming(), 10000);

    QVERIFY(testsources::detach(testsources::kTestToneName));
    QTRY_VERIFY_WITH_TIMEOUT(witness.seen.contains("Test Tone"), 10000);
    QVERIFY(env.alerts.isEmpty());
    QVERIFY(control<QPushButton>(screen.get(), "stopBroadcast_btn")->isVisible());
    QCOMPARE(screen->broadcastControl().state(), Broadcast::State::Live);
    QVERIFY(screen->captureSession && screen->captureSession->isRunning());
    const size_t seen = screen->frames.size();
    QVERIFY(screen->frames.waitForCount(seen + 30));
    QVERIFY(screen->broadcastControl().isStreaming());
    QTest::mouseClick(control<QPushButton>(screen.get(), "stopBroadcast_btn"), Qt::LeftButton);
    QVERIFY(screen->broadcastControl().waitUntilSettled(kSettle));
    server->stop();
    const Recording rec = readRecording(server->recordingPath("unused"));
    QVERIFY2(rec.opened, rec.error.c_str());
    QVERIFY(rec.find("video") && rec.find("video")->packets.size() >= 30);
  }

  // "Started" and "lost" arriving on the UI thread after a Stop are ignored.
  void lateEventsAfterAStopAreIgnored() {
    ScreenEnvironment env;
    *env.delegate.settings().value("audiosource") = "1";
    auto screen = env.openScreen();
    screen->setChannles({"One"}, QString::fromStdString(server->url("")), {"late"}, {}, {},
                        "plain");
    auto* start = control<QPushButton>(screen.get(), "startBroadcast_btn");
    auto* stop = control<QPushButton>(screen.get(), "stopBroadcast_btn");
    auto* panel = control<QWidget>(screen.get(), "disconnectPanel");
    QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled() && screen->audioDevice, 20000);

    // The session starts while the UI thread is held: "started" waits in
    // its queue until after the Stop.
    QTest::mouseClick(start, Qt::LeftButton);
    QVERIFY(holdUntil([&] { return screen->broadcastControl().isStreaming(); }));
    QTest::mouseClick(stop, Qt::LeftButton);
    QCoreApplication::sendPostedEvents();  // the late "started", posted before the Stop
    QCOMPARE(screen->screenState(), ScreenState::Idle);
    QVERIFY(start->isVisible() && !stop->isVisible());

    // The same for "lost".
    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(screen->broadcastControl().isStreaming(), 10000);
    server->stop();
    QVERIFY(holdUntil([&] { return screen->broadcastControl().isDisconnected(); }));
    QTest::mouseClick(stop, Qt::LeftButton);
    QCoreApplication::sendPostedEvents();  // the late "lost", posted before the Stop
    QVERIFY(!panel->isVisible());
    QVERIFY(start->isVisible());

    // Nothing streams, so logout is accepted.
    QTest::mouseClick(control<QPushButton>(screen.get(), "logout_btn"), Qt::LeftButton);
    QVERIFY(env.alerts.isEmpty());
  }

  // A webcam whose 1280 x 720 comes only as JPEG: the broadcast captures it
  // at that size (decoded), not scaled up from a smaller mode; the picture
  // size list arriving after the start leaves the broadcast's size alone.
  void webcamJpegModeIsBroadcastAtItsSize() {
    ScreenEnvironment env;
    *env.delegate.settings().value("videosource") = "1";
    *env.delegate.settings().value("preset") = "0";
    auto screen = env.openScreen();
    screen->setChannles({"One"}, QString::fromStdString(server->url("")), {"webcam"}, {}, {},
                        "plain");
    auto* start = control<QPushButton>(screen.get(), "startBroadcast_btn");
    auto* devices = control<QComboBox>(screen.get(), "videoDevices_popup");
    QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled() && screen->videoDevice, 20000);
    const int webcam =
        devices->findText(QString::fromStdString(std::string(testsources::kTestWebcamName)));
    QVERIFY(webcam >= 0);
    choose(devices, webcam);
    QVERIFY(!start->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled(), 20000);
    QCOMPARE(screen->videoDevice->localizedDisplayName(),
             std::string(testsources::kTestWebcamName));
    // Started before the size list comes (half a second after the camera).
    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(screen->broadcastControl().isStreaming(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(control<QComboBox>(screen.get(), "videoRes_popup")->count() > 0,
                             kWaitMs);
    const size_t seen = screen->frames.size();
    QVERIFY(screen->frames.waitForCount(seen + 45));
    const auto frames = screen->frames.items();
    QCOMPARE(frames.back().width, 1280);
    QCOMPARE(frames.back().height, 720);
    QTest::mouseClick(control<QPushButton>(screen.get(), "stopBroadcast_btn"), Qt::LeftButton);
    QVERIFY(control<QComboBox>(screen.get(), "videoRes_popup")->isVisible());
    QVERIFY(!control<QLabel>(screen.get(), "videoResSent_lbl")->isVisible());
    QVERIFY(screen->broadcastControl().waitUntilSettled(kSettle));
    server->stop();
    const Recording rec = readRecording(server->recordingPath("webcam"));
    QVERIFY2(rec.opened, rec.error.c_str());
    const RecordedStream* v = rec.find("video");
    QVERIFY(v);
    QCOMPARE(v->width, 1280);
    QCOMPARE(v->height, 720);
    QVERIFY2(v->packets.size() >= 30, std::to_string(v->packets.size()).c_str());
    QVERIFY(moving(*v));
    QVERIFY(env.alerts.isEmpty());
  }

  void meterFollowsTheToneAndTheSlider() {
    ScreenEnvironment env;
    *env.delegate.settings().value("audiosource") = "1";
    auto screen = env.openScreen();
    QTRY_VERIFY_WITH_TIMEOUT(screen->captureSession && screen->captureSession->isRunning(), 10000);
    auto* segment = control<QLabel>(screen.get(), "greenLImageView1");
    QTRY_VERIFY_WITH_TIMEOUT(segment->isVisible(), kWaitMs);
    auto* slider = control<QSlider>(screen.get(), "volumeControl");
    slider->setValue(499);
    QCOMPARE(control<QLabel>(screen.get(), "vol_lbl")->text(), QString("49 %"));
    slider->setValue(0);  // silence: the meter goes dark
    QTRY_VERIFY_WITH_TIMEOUT(!segment->isVisible(), kWaitMs);
  }
};

QTEST_MAIN(BroadcastScreenTest)
#include "BroadcastScreenTest.moc"
