// Takes a screenshot of the capture screen during a test broadcast on a real
// X display (Xvfb), for a person to look at: ORBELLE_SCREENSHOT names the
// file (CI keeps it as an artifact).

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QtTest>

#include "app/ui/MainWindow.h"
#include "capture/CaptureScreenSupport.h"
#include "capture/ui/CaptureView.h"
#include "support/NginxRtmp.h"

using namespace orbelle;
using namespace orbelle::test;

class ScreenshotTest : public QObject {
  Q_OBJECT

 private slots:
  void captureScreenDuringABroadcast() {
    const QString path = qEnvironmentVariable("ORBELLE_SCREENSHOT");
    QVERIFY(!path.isEmpty());
    NginxRtmp server;
    QVERIFY(server.running());

    ScreenFactory screens = placeholderScreens();
    screens.createCapture = [] { return std::make_unique<CaptureViewController>(); };
    ScreenEnvironment env(std::move(screens));
    *env.delegate.settings().value("videosource") = "1";
    *env.delegate.settings().value("audiosource") = "1";
    *env.delegate.settings().value("preset") = "2";
    env.delegate.hideLogin();
    env.delegate.setChannels({"Demo Channel", "Second Channel"},
                             QString::fromStdString(server.url("")), {"demo_1001", "demo_1002"}, {},
                             {"http://127.0.0.1/chat"}, "plain");
    env.delegate.window()->show();
    env.delegate.window()->activateWindow();
    QVERIFY(QTest::qWaitForWindowExposed(env.delegate.window()));

    auto* screen = static_cast<CaptureViewController*>(env.delegate.captureViewController());
    QTRY_VERIFY_WITH_TIMEOUT(screen->findChild<QCheckBox*>("videoCheckbox")->isChecked(), 10000);
    auto* preview = screen->findChild<CaptureView*>("captureView");
    QTRY_VERIFY_WITH_TIMEOUT(preview->pictureCount() > 0, 20000);
    QTest::mouseClick(screen->findChild<QPushButton*>("startBroadcast_btn"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(screen->broadcastControl().isStreaming(), 10000);
    // The shot shows the status line with its measured rate.
    auto* status = screen->findChild<QLabel*>("broadcastStatus_lbl");
    QTRY_VERIFY_WITH_TIMEOUT(status->isVisible() && status->text().contains("kbit/s"), 30000);

    // The window alone, as the README shows it: the display around it is
    // empty (Xvfb has no desktop).
    const QRect area = env.delegate.window()->frameGeometry();
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(),
                                                                      area.width(), area.height());
    QVERIFY(!shot.isNull());
    QDir().mkpath(QFileInfo(path).absolutePath());
    QVERIFY(shot.save(path));
    QVERIFY(env.alerts.isEmpty());
    screen->stopStream();
  }
};

QTEST_MAIN(ScreenshotTest)
#include "ScreenshotTest.moc"
