// The capture screen on a recording folder whose disk hangs (StallingDisk:
// in this process, every call that names the folder or a file in it waits,
// opens, stats and mkdirs too, as they wait for a network share whose server
// is gone). Start, Stop, "Open folder" and the menu item never hold the
// window: what they ask of the disk runs on threads that are left behind
// once kDiskCallWait has passed, and the screen says what it could not do,
// in words. The screen's end (the quit) does not wait for the disk either.
//
// Each wait is for the other threads or the screen's own bound, generously
// bounded; none is timed.

#include <QAction>
#include <QCheckBox>
#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include "app/OffThread.h"
#include "app/ui/MainWindow.h"
#include "capture/CaptureScreenSupport.h"
#include "engine/LeftBehind.h"
#include "support/NginxRtmp.h"
#include "support/StallingDisk.h"

using namespace orbelle;
using namespace orbelle::test;

namespace {

// Past the screen's own bound, which a busy machine may reach late.
const int kPastTheBoundMs = int(kDiskCallWait.count()) + 60000;
constexpr std::chrono::seconds kSettle{60};

template <typename T>
T* control(QWidget* screen, const char* name) {
  auto* c = screen->findChild<T*>(name);
  if (!c) qFatal("no control %s", name);
  return c;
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

class HungDiskScreenTest : public QObject {
  Q_OBJECT

 private slots:
  // The disk hangs before Start: the folder's check gives up at its bound
  // with the alert a folder that refuses gets, naming the reason, and
  // nothing starts; the window turned all the while. With the disk back,
  // the start goes. It hangs again while the broadcast records: Stop
  // returns, the recording's end is left to come on its own, and the saved
  // line gives the engine's path and size (the disk is not asked), saying
  // the end is missing and why. "Open folder" and the menu item give up
  // making the folder with an alert that says where it is; no file manager
  // is started. The screen then goes (the quit) with the disk still hung.
  void aHungDiskNeverHoldsTheWindow() {
    NginxRtmp server;
    QVERIFY(server.running());
    ScreenEnvironment env;
    auto& settings = env.delegate.settings();
    *settings.value("audiosource") = "1";
    *settings.value("record") = "1";
    QTemporaryDir tmp;
    const QString folder = tmp.filePath("recordings");
    QVERIFY(QDir().mkpath(folder));
    *settings.value("record_folder") = folder;
    StallingDisk disk(folder.toStdString());
    auto screen = env.openScreen();
    screen->setChannles({"Hung"}, QString::fromStdString(server.url("")), {"hungdisk"}, {}, {},
                        "plain");
    auto* start = control<QPushButton>(screen.get(), "startBroadcast_btn");
    auto* stop = control<QPushButton>(screen.get(), "stopBroadcast_btn");
    auto* status = control<QLabel>(screen.get(), "broadcastStatus_lbl");
    QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled() && screen->audioDevice, 20000);
    int turns = 0;  // of the window's thread
    QTimer timer;
    connect(&timer, &QTimer::timeout, [&turns] { ++turns; });
    timer.start(5);
    const QString seconds =
        QString::number(std::chrono::duration_cast<std::chrono::seconds>(kDiskCallWait).count());

    // Start.
    disk.stall();
    QTest::mouseClick(start, Qt::LeftButton);
    QVERIFY(disk.waitForAStuckCall(kSettle));
    const int atStart = turns;
    QTRY_VERIFY_WITH_TIMEOUT(!env.alerts.isEmpty(), kPastTheBoundMs);
    QVERIFY2(turns > atStart + 20, "the window did not turn while the disk hung");
    QCOMPARE(env.alerts, QStringList{"The recording folder cannot be written: " + folder +
                                     " (its disk has not answered within " + seconds +
                                     " s). Choose another folder or turn the recording off."});
    QVERIFY(!screen->isLive());
    QVERIFY(start->isVisible());
    QVERIFY(screen->broadcastControl().waitUntilSettled(kSettle));
    QVERIFY(!screen->broadcastControl().session());
    QCOMPARE(leftBehind::running(), 1);
    disk.release();
    QVERIFY(leftBehind::waitUntilNoneRuns(kSettle));
    env.alerts.clear();
    env.alertMessages.clear();

    // Stop.
    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(screen->broadcastControl().isStreaming(), 30000);
    QVERIFY(env.alerts.isEmpty());
    const QString file = screen->recordingFilePath();
    QCOMPARE(QFileInfo(file).absolutePath(), folder);
    QTRY_VERIFY_WITH_TIMEOUT(screen->broadcastControl().health().recordingBytes > 0, 60000);
    disk.stall();
    QVERIFY(disk.waitForAStuckCall(kSettle));
    QTest::mouseClick(stop, Qt::LeftButton);
    QVERIFY(start->isVisible());
    const int atStop = turns;
    const QString saved = QStringLiteral("Saved %1 (").arg(QFileInfo(file).fileName());
    QTRY_VERIFY2_WITH_TIMEOUT(
        status->isVisible() && status->accessibleDescription().startsWith(saved),
        qPrintable(status->accessibleDescription()), kPastTheBoundMs);
    QVERIFY2(turns > atStop + 20, "the window did not turn while the disk hung");
    QVERIFY(screen->broadcastControl().lastRecordingLeftToEnd());
    QVERIFY2(status->accessibleDescription().contains(
                 "; it stopped early: its end could not be written within 10 s (the disk is "
                 "too slow or does not answer)"),
             qPrintable(status->accessibleDescription()));
    QCOMPARE(status->toolTip(), file);
    QVERIFY(disk.waiting() > 0);

    // "Open folder" and the menu item.
    FolderOpener opener;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "open");
    auto* openFolder = control<QPushButton>(screen.get(), "openRecordingFolder_btn");
    QVERIFY(openFolder->isVisible());
    QTest::mouseClick(openFolder, Qt::LeftButton);
    env.delegate.window()->findChild<QAction*>(QStringLiteral("actionOpenRecordings"))->trigger();
    const int atOpen = turns;
    QTRY_COMPARE_WITH_TIMEOUT(env.alerts.size(), 2, kPastTheBoundMs);
    QVERIFY2(turns > atOpen + 20, "the window did not turn while the disk hung");
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    QVERIFY(opener.opened.isEmpty());
    const QString cannot =
        "The folder cannot be opened: its disk has not answered within " + seconds + " s.";
    QCOMPARE(env.alertMessages, (QStringList{cannot, cannot}));
    QCOMPARE(env.alerts, (QStringList{"The folder is:\n" + folder, "The folder is:\n" + folder}));

    // The quit, with the disk still hung.
    screen.reset();
    QVERIFY(disk.waiting() > 0);
    disk.release();
    QVERIFY(leftBehind::waitUntilNoneRuns(kSettle));
  }
};

QTEST_MAIN(HungDiskScreenTest)
#include "HungDiskScreenTest.moc"
