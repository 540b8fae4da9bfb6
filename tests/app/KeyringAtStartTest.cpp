// The login screen at start-up against a real gnome-keyring on a private bus
// (see CMakeLists.txt): the window is up before the keyring answers, the
// password comes into the form once it has, in one request, and a keyring
// that stayed locked is said as locked, not as one that holds nothing. A
// gate in front of the keyring stands for a prompt the user has not
// answered yet.

#include <QAction>
#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <memory>
#include <vector>

#include "HeldKeyring.h"
#include "account/ui/LoginViewController.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/MainWindow.h"
#include "platform/Alert.h"
#include "platform/SecretStore.h"
#include "support/KeyringLock.h"
#include "support/LogCapture.h"
#include "support/PlaceholderScreens.h"

namespace orbelle {
namespace {

const QString kUser = QStringLiteral("ana@example.org");

class KeyringAtStartTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();
  // Under `private-session.sh no-service`.
  void withNoKeyringTheUserNameIsKept();
  // Under `private-session.sh keyring`. Its last row locks the keyring for
  // good (the session has no prompter to unlock it with).
  void theRememberedPasswordComesAfterTheWindow_data();
  void theRememberedPasswordComesAfterTheWindow();

 private:
  void start(std::chrono::milliseconds keyringWait = std::chrono::minutes(2));
  QLineEdit* field(const char* name) const {
    return delegate_->loginViewController()->findChild<QLineEdit*>(name);
  }
  QString userFile() const { return dir_->filePath("config/Settings.plist"); }

  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<test::LogCapture> log_;
  std::shared_ptr<test::HeldKeyring> keyring_;
  std::unique_ptr<AppDelegate> delegate_;
  std::vector<AlertRequest> alerts_;
};

void KeyringAtStartTest::init() {
  dir_ = std::make_unique<QTemporaryDir>();
  log_ = std::make_unique<test::LogCapture>();
  alerts_.clear();
  setAlertHandler([this](const AlertRequest& request) { alerts_.push_back(request); });
  // A remembered sign-in, as the last run left it.
  QVERIFY(QDir().mkpath(QFileInfo(userFile()).absolutePath()));
  QFile file(userFile());
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>username</key><string>ana@example.org</string>"
      "<key>remember</key><string>1</string></dict></plist>\n");
}

void KeyringAtStartTest::cleanup() {
  delegate_.reset();
  setAlertHandler({});
  for (const std::string& line : log_->lines())
    QVERIFY2(line.find("pw-") == std::string::npos, line.c_str());
  log_.reset();
  dir_.reset();
}

// As the program starts: start-up, then the window shows, the keyring's
// answer held at the gate until the test opens it.
void KeyringAtStartTest::start(std::chrono::milliseconds keyringWait) {
  delegate_.reset();
  ScreenFactory screens = placeholderScreens();
  screens.createLogin = [] { return std::make_unique<LoginViewController>(); };
  keyring_ = std::make_shared<test::HeldKeyring>();
  delegate_ =
      std::make_unique<AppDelegate>(screens, SettingsStore::Location{userFile(), QString()});
  delegate_->settings().setKeyring(keyring_);
  delegate_->settings().setKeyringWait(keyringWait);
  delegate_->applicationDidFinishLaunching();
  delegate_->window()->show();
  QVERIFY(QTest::qWaitForWindowExposed(delegate_->window()));
  QVERIFY(delegate_->loginViewController()->isVisible());
}

void KeyringAtStartTest::withNoKeyringTheUserNameIsKept() {
  // Each start says it once, in words; "Remember me" stays ticked and the
  // user name filled in.
  for (int run = 0; run < 2; ++run) {
    alerts_.clear();
    start();
    auto* remember = delegate_->loginViewController()->findChild<QCheckBox*>("rememberCheckbox");
    QVERIFY(remember->isChecked());
    keyring_->open();
    QTRY_VERIFY_WITH_TIMEOUT(!delegate_->settings().readingSecrets(), 60000);
    QVERIFY(remember->isChecked());
    QCOMPARE(field("edit_Username")->text(), kUser);
    QCOMPARE(alerts_.size(), std::size_t{1});
    QCOMPARE(QString::fromStdString(alerts_[0].message),
             QLatin1String(SettingsStore::kNoKeyringMessage));
    QCOMPARE(*delegate_->remember(), QStringLiteral("1"));
  }
}

void KeyringAtStartTest::theRememberedPasswordComesAfterTheWindow_data() {
  QTest::addColumn<bool>("kept");      // the keyring holds the password
  QTest::addColumn<QString>("typed");  // into the field before the keyring answers
  // "open"; "locked", and it stays so; "silent": its prompt is never answered
  QTest::addColumn<QString>("keyring");
  QTest::addColumn<QString>("password");  // in the field once it answered
  QTest::addColumn<QString>("alert");     // empty: none
  // the "password" entry an older settings file still holds; empty: none
  QTest::addColumn<QString>("inFile");
  const QString why = QStringLiteral("The password could not be read from the keyring: ");
  QTest::newRow("kept") << true << ""
                        << "open"
                        << "pw-kept"
                        << ""
                        << "";
  QTest::newRow("an older file's password gives way to the keyring's") << true << ""
                                                                       << "open"
                                                                       << "pw-kept"
                                                                       << ""
                                                                       << "pw-old";
  QTest::newRow("an older file's password stays when the keyring holds none") << false << ""
                                                                              << "open"
                                                                              << "pw-old"
                                                                              << ""
                                                                              << "pw-old";
  QTest::newRow("typed while the keyring is asked") << true << "pw-typed"
                                                    << "open"
                                                    << "pw-typed"
                                                    << ""
                                                    << "";
  QTest::newRow("not kept") << false << ""
                            << "open"
                            << "" << why + "it holds none for ana@example.org"
                            << "";
  QTest::newRow("no answer") << true << ""
                             << "silent"
                             << "" << why + "it did not answer within 0.2 s"
                             << "";
  QTest::newRow("locked") << true << ""
                          << "locked"
                          << "" << why + "it is locked (the unlock prompt was cancelled)"
                          << "";
}

void KeyringAtStartTest::theRememberedPasswordComesAfterTheWindow() {
  QFETCH(bool, kept);
  QFETCH(QString, typed);
  QFETCH(QString, keyring);
  QFETCH(QString, password);
  QFETCH(QString, alert);
  QFETCH(QString, inFile);
  QCOMPARE(SecretStore::clear().status, SecretStatus::Ok);
  if (!inFile.isEmpty()) {
    QFile file(userFile());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>username</key><string>ana@example.org</string>"
        "<key>password</key><string>" +
        inFile.toUtf8() + "</string><key>remember</key><string>1</string></dict></plist>\n");
  }
  if (kept) QCOMPARE(SecretStore::store(kUser.toStdString(), "pw-kept").status, SecretStatus::Ok);
  if (keyring == "locked") QVERIFY(test::lockDefaultKeyring());

  // A prompt nobody answers is given up after the wait, and dismissed.
  start(keyring == "silent" ? std::chrono::milliseconds(200) : std::chrono::minutes(2));
  // The window is up and usable while the keyring has not answered.
  QVERIFY(delegate_->settings().readingSecrets());
  QCOMPARE(field("edit_Username")->text(), kUser);
  QCOMPARE(field("edit_Password")->text(), inFile);
  if (!typed.isEmpty()) QTest::keyClicks(field("edit_Password"), typed);
  if (keyring != "silent") keyring_->open();
  QTRY_VERIFY_WITH_TIMEOUT(!delegate_->settings().readingSecrets(), 60000);
  QCoreApplication::processEvents();

  QCOMPARE(keyring_->stopped(), keyring == "silent" ? 1 : 0);
  QCOMPARE(field("edit_Password")->text(), password);
  QCOMPARE(keyring_->calls(), 1);  // one request, whatever the keyring held
  if (alert.isEmpty()) {
    QCOMPARE(alerts_.size(), std::size_t{0});
  } else {
    QCOMPARE(alerts_.size(), std::size_t{1});
    QCOMPARE(QString::fromStdString(alerts_[0].message), alert);
  }
}

}  // namespace
}  // namespace orbelle

QTEST_MAIN(orbelle::KeyringAtStartTest)
#include "KeyringAtStartTest.moc"
