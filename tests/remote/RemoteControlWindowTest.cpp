// The remote control in the window: turned on from its sheet with a
// password generated and kept in a real keyring (gnome-keyring on a private
// bus), a real client starting and stopping the capture screen's broadcast
// to nginx-rtmp through the Start button's own path, a start the window
// refuses answered in its words without an alert, and the schedule starting
// and stopping that broadcast on a clock moved by hand, a missed start said.

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QtTest>

#include "app/ui/MainWindow.h"
#include "capture/CaptureScreenSupport.h"
#include "capture/ui/CaptureView.h"
#include "platform/SecretStore.h"
#include "remote/ObsClient.h"
#include "remote/RemoteControlProtocol.h"
#include "remote/ui/RemoteControlApp.h"
#include "remote/ui/RemoteControlSheets.h"
#include "support/LogCapture.h"
#include "support/NginxRtmp.h"
#include "support/PlaceholderScreens.h"

using namespace orbelle;
using namespace orbelle::test;

namespace {

constexpr int kWaitMs = 60000;

template <typename T>
T* control(QWidget* parent, const char* name) {
  auto* c = parent->findChild<T*>(name);
  if (!c) qFatal("no control %s", name);
  return c;
}

ScreenFactory captureScreens() {
  ScreenFactory screens = placeholderScreens();
  screens.createCapture = [] { return std::make_unique<CaptureViewController>(); };
  return screens;
}

// The environment's delegate showing a capture screen whose preview runs
// the test sources, quick to encode.
CaptureViewController* showCaptureScreen(ScreenEnvironment& env) {
  auto& settings = env.delegate.settings();
  *settings.value("videosource") = "1";
  *settings.value("audiosource") = "1";
  *settings.value("preset") = "0";
  *settings.value("remote_port") = QString::number(freeTcpPort());
  env.delegate.hideLogin();
  env.delegate.window()->show();
  auto* screen = qobject_cast<CaptureViewController*>(env.delegate.captureViewController());
  if (!screen) return nullptr;
  auto* preview = control<CaptureView>(screen, "captureView");
  if (!QTest::qWaitFor([&] { return preview->pictureCount() > 0; }, kWaitMs)) return nullptr;
  return screen;
}

}  // namespace

class RemoteControlWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void turnedOnFromTheSheetAndDrivenByARealClient() {
    NginxRtmp server;
    QVERIFY(server.running());
    LogCapture log;
    ScreenEnvironment env(captureScreens());
    CaptureViewController* screen = showCaptureScreen(env);
    QVERIFY(screen);
    RemoteControlApp remote(env.delegate, "1.4.0");
    remote.begin();
    QVERIFY(!remote.isOn());  // off until the user turns it on

    // The menu entry opens the sheet; its box turns the server on.
    QAction* entry = env.delegate.window()->menuBar()->findChild<QAction*>("remoteControlAction");
    QVERIFY(entry);
    entry->trigger();
    auto* sheet = env.delegate.window()->findChild<RemoteControlSheet*>("remoteControlSheet");
    QVERIFY(sheet);
    control<QCheckBox>(sheet, "remoteControlCheckbox")->click();
    QTRY_VERIFY_WITH_TIMEOUT(remote.isOn(), kWaitMs);
    QCOMPARE(*env.delegate.remote_control(), QString("1"));
    const std::string password = remote.password();
    QCOMPARE(password.size(), size_t(20));
    // Kept in the keyring, shown in the sheet, on this computer only.
    QCOMPARE(SecretStore::lookupRemoteControlPassword().password, password);
    QCOMPARE(control<QLineEdit>(sheet, "remotePassword_field")->text().toStdString(), password);
    QCOMPARE(remote.server().address(), QHostAddress(QHostAddress::LocalHost));
    QVERIFY(control<QLineEdit>(sheet, "remoteAddress_field")->text().startsWith("ws://127.0.0.1:"));

    // Without a channel the window refuses the start, in its own words,
    // and shows no alert for a start nobody at the window asked for.
    const ClientRun refused = runClient("refused", remote.server().port(), password);
    QVERIFY2(refused.status == 0, refused.output.c_str());
    QVERIFY2(refused.output.find("refusal: Please select a channel to broadcast on.") !=
                 std::string::npos,
             refused.output.c_str());
    QVERIFY(env.alerts.isEmpty());

    env.delegate.setChannels({"One"}, QString::fromStdString(server.url("")), {"chan"}, {}, {},
                             "plain");
    const ClientRun run = runClient("main", remote.server().port(), password, "msgpack");
    QVERIFY2(run.status == 0, run.output.c_str());
    QVERIFY2(run.output.find("step StopStream ok") != std::string::npos, run.output.c_str());
    QVERIFY(env.alerts.isEmpty());
    QCOMPARE(screen->screenState(), ScreenState::Idle);

    // A new password: the keyring's item is replaced, the old one refused.
    control<QPushButton>(sheet, "remoteNewPassword_btn")->click();
    QTRY_VERIFY_WITH_TIMEOUT(remote.password() != password && remote.isOn(), kWaitMs);
    QCOMPARE(SecretStore::lookupRemoteControlPassword().password, remote.password());
    const ClientRun old = runClient("wrong-password", remote.server().port(), password.substr(1));
    QVERIFY2(old.status == 0, old.output.c_str());

    // No password reached the log.
    for (const std::string& line : log.lines()) {
      QVERIFY(line.find(password) == std::string::npos);
      QVERIFY(line.find(remote.password()) == std::string::npos);
    }
    sheet->close();
  }

  void theScheduleStartsAndStopsTheWindowsBroadcast() {
    NginxRtmp server;
    QVERIFY(server.running());
    ScreenEnvironment env(captureScreens());
    CaptureViewController* screen = showCaptureScreen(env);
    QVERIFY(screen);
    env.delegate.setChannels({"One"}, QString::fromStdString(server.url("")), {"chan"}, {}, {},
                             "plain");
    RemoteControlApp remote(env.delegate, "1.4.0");
    QDateTime now(QDate(2027, 1, 6), QTime(19, 0), Qt::UTC);  // a Wednesday
    remote.setScheduleClock([&now] { return now; });
    remote.begin();
    Schedule weekly;
    weekly.kind = Schedule::Kind::Weekly;
    weekly.weekday = 3;
    weekly.weeklyAt = QTime(20, 0);
    weekly.duration = std::chrono::minutes(30);
    remote.setSchedule(weekly);
    QCOMPARE(*env.delegate.schedule(), QString("weekly 3 20:00 for 30"));

    now = QDateTime(QDate(2027, 1, 6), QTime(20, 0, 1), Qt::UTC);
    remote.pollSchedule();
    QCOMPARE(screen->screenState(), ScreenState::Broadcasting);  // the Start button's path
    QTRY_VERIFY_WITH_TIMEOUT(screen->broadcastControl().isStreaming(), kWaitMs);
    now = QDateTime(QDate(2027, 1, 6), QTime(20, 30), Qt::UTC);
    remote.pollSchedule();
    QCOMPARE(screen->screenState(), ScreenState::Idle);
    QVERIFY(screen->broadcastControl().waitUntilSettled(std::chrono::seconds(60)));

    // Asleep through next week's start: said, not run late.
    now = QDateTime(QDate(2027, 1, 13), QTime(21, 0), Qt::UTC);
    remote.pollSchedule();
    QCOMPARE(screen->screenState(), ScreenState::Idle);
    QCOMPARE(env.alerts.size(), 1);
    QVERIFY2(env.alerts.first().contains("was missed") &&
                 env.alerts.first().contains("It was not started late."),
             qPrintable(env.alerts.first()));
  }
};

QTEST_MAIN(RemoteControlWindowTest)
#include "RemoteControlWindowTest.moc"
