// The keyring asked at start-up and at quit while the window goes on. A gate
// in front of the real Secret Service (a gnome-keyring on a private bus, see
// CMakeLists.txt) stands for the desktop's prompt, and only the UI thread
// opens it: a call that ends at all shows that the UI thread kept turning.
// At start-up the window does not even wait: it is up, with the login
// screen, while the keyring's one request still waits at the gate.

#include <QAction>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <vector>

#include "HeldKeyring.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/MainWindow.h"
#include "platform/Alert.h"
#include "platform/SecretStore.h"
#include "support/LogCapture.h"
#include "support/PlaceholderScreens.h"

namespace orbelle {
namespace {

const QString kUser = QStringLiteral("ana@example.org");

// The UI thread's side while a keyring call waits at the gate: every few
// milliseconds a timer asks the window for a repaint; once the timer has
// fired and a repaint has come during the wait, it opens the gate. At quit
// the window is already gone: the timer's turns are what shows the UI thread
// going on.
class UiTurns : public QObject {
 public:
  UiTurns(QWidget* window, test::HeldKeyring& keyring, bool windowShown = true)
      : keyring_(keyring) {
    window->installEventFilter(this);
    connect(&timer_, &QTimer::timeout, this, [this, window, windowShown] {
      if (keyring_.waiting() == 0) return;
      ++ticks;
      if (window->isVisible()) ++visibleTicks;
      window->update();
      if (ticks > 1 && (!windowShown || paints > 0)) keyring_.open();
    });
    timer_.start(5);
  }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint && keyring_.waiting() > 0) ++paints;
    return false;
  }

  int ticks = 0;         // timer shots while a call waited
  int visibleTicks = 0;  // of which with the window on the screen
  int paints = 0;        // repaints of the window while a call waited

 private:
  test::HeldKeyring& keyring_;
  QTimer timer_;
};

class KeyringWaitTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();
  void startAndQuitWaitForTheKeyringWhileTheWindowGoesOn();
  void aPasswordTheKeyringDoesNotKeepIsSaidAtQuitAndAtTheNextStart_data();
  void aPasswordTheKeyringDoesNotKeepIsSaidAtQuitAndAtTheNextStart();

 private:
  void start();
  void quit() { delegate_->window()->findChild<QAction*>(QStringLiteral("actionQuit"))->trigger(); }
  QString userFile() const { return dir_->filePath("config/Settings.plist"); }

  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<test::LogCapture> log_;
  std::shared_ptr<test::HeldKeyring> keyring_;
  std::unique_ptr<AppDelegate> delegate_;
  std::vector<AlertRequest> alerts_;
};

void KeyringWaitTest::init() {
  QCOMPARE(SecretStore::clear().status, SecretStatus::Ok);
  dir_ = std::make_unique<QTemporaryDir>();
  log_ = std::make_unique<test::LogCapture>();
  alerts_.clear();
  setAlertHandler([this](const AlertRequest& request) { alerts_.push_back(request); });
}

void KeyringWaitTest::cleanup() {
  delegate_.reset();
  setAlertHandler({});
  // Never a password in the log.
  for (const std::string& line : log_->lines())
    QVERIFY2(line.find("pw-") == std::string::npos, line.c_str());
  log_.reset();
  dir_.reset();
}

// A fresh delegate (and gate) on the same settings folder, started as the
// program starts it: start-up runs, then the window shows.
void KeyringWaitTest::start() {
  delegate_.reset();
  keyring_ = std::make_shared<test::HeldKeyring>();
  delegate_ = std::make_unique<AppDelegate>(placeholderScreens(),
                                            SettingsStore::Location{userFile(), QString()});
  delegate_->settings().setKeyring(keyring_);
  delegate_->applicationDidFinishLaunching();
  delegate_->window()->show();
  QVERIFY(delegate_->loginViewController());
  QVERIFY(QTest::qWaitForWindowExposed(delegate_->window()));
  QVERIFY(delegate_->settings().readingSecrets());  // the gate is still closed
  UiTurns turns(delegate_->window(), *keyring_);
  QTRY_VERIFY_WITH_TIMEOUT(!delegate_->settings().readingSecrets(), 60000);
  QVERIFY(turns.ticks > 1);
  QVERIFY(turns.paints > 0);
  QCOMPARE(keyring_->calls(), 1);  // the password and the keys in one request
}

void KeyringWaitTest::startAndQuitWaitForTheKeyringWhileTheWindowGoesOn() {
  {
    QFile file(userFile());
    QVERIFY(QDir().mkpath(QFileInfo(userFile()).absolutePath()));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>username</key><string>ana@example.org</string>"
        "<key>remember</key><string>1</string></dict></plist>\n");
  }
  QCOMPARE(SecretStore::store(kUser.toStdString(), "pw-kept-before").status, SecretStatus::Ok);

  start();
  QCOMPARE(*delegate_->password(), QStringLiteral("pw-kept-before"));

  // The sign-in changed the password; quitting keeps the new one.
  *delegate_->password() = QStringLiteral("pw-kept-at-quit");
  keyring_->close();
  {
    UiTurns turns(delegate_->window(), *keyring_, false);
    quit();
    QVERIFY(turns.ticks > 1);
    QCOMPARE(turns.visibleTicks, 0);  // the window went before the wait
  }
  QVERIFY(!delegate_->window()->isVisible());
  QCOMPARE(SecretStore::lookup(kUser.toStdString()).password, std::string("pw-kept-at-quit"));
  QCoreApplication::processEvents();
  QCOMPARE(alerts_.size(), std::size_t{0});
}

void KeyringWaitTest::aPasswordTheKeyringDoesNotKeepIsSaidAtQuitAndAtTheNextStart_data() {
  QTest::addColumn<QString>("refusal");  // empty: the gate never opens
  QTest::addColumn<QString>("reason");
  QTest::addColumn<int>("stopped");
  QTest::newRow("the prompt is dismissed") << "Prompt was dismissed"
                                           << "Prompt was dismissed" << 0;
  QTest::newRow("nobody answers the prompt") << ""
                                             << "it did not answer within 0.2 s" << 1;
}

void KeyringWaitTest::aPasswordTheKeyringDoesNotKeepIsSaidAtQuitAndAtTheNextStart() {
  QFETCH(QString, refusal);
  QFETCH(QString, reason);
  QFETCH(int, stopped);

  start();
  *delegate_->username() = kUser;
  *delegate_->password() = QStringLiteral("pw-not-kept");
  *delegate_->remember() = QStringLiteral("1");
  keyring_->close();
  if (refusal.isEmpty()) {
    delegate_->settings().setKeyringWait(std::chrono::milliseconds(200));
  } else {
    keyring_->refuse(refusal.toStdString());
    keyring_->open();
  }
  quit();

  // Said before the application ends, in the keyring's words.
  QCOMPARE(alerts_.size(), std::size_t{1});
  QCOMPARE(QString::fromStdString(alerts_[0].message),
           QStringLiteral("The password could not be kept in the keyring: ") + reason);
  QVERIFY(alerts_[0].message.find("pw-") == std::string::npos);
  QCOMPARE(keyring_->stopped(), stopped);
  QCOMPARE(SecretStore::lookup(kUser.toStdString()).status, SecretStatus::NotFound);

  // The next start: "Remember me" over an empty password says why.
  alerts_.clear();
  start();
  QCOMPARE(*delegate_->remember(), QStringLiteral("1"));
  QCOMPARE(*delegate_->username(), kUser);
  QCOMPARE(*delegate_->password(), QString());
  QTRY_COMPARE(alerts_.size(), std::size_t{1});
  QCOMPARE(QString::fromStdString(alerts_[0].message),
           QStringLiteral("The password could not be read from the keyring: it holds none for ") +
               kUser);
}

}  // namespace
}  // namespace orbelle

QTEST_MAIN(orbelle::KeyringWaitTest)
#include "KeyringWaitTest.moc"
