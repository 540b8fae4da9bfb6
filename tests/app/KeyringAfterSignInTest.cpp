// A sign-in with "Remember me" keeps the password in the keyring while the
// program runs, not only at quit: a real process of the program's shell
// (this test's own binary, run as a child with the real login screen) signs
// in against the stand-in service, is killed with SIGKILL, and the next
// start still fills the password in. In front of a real gnome-keyring on a
// private bus (see CMakeLists.txt).

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "account/ui/LoginViewController.h"
#include "app/Plist.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/MainWindow.h"
#include "platform/Alert.h"
#include "platform/SecretStore.h"
#include "support/PlaceholderScreens.h"
#include "support/Process.h"
#include "support/ServiceFixture.h"

namespace orbelle {
namespace {

constexpr char kChildFlag[] = "--sign-in-and-wait";
const QString kPassword = QStringLiteral("pw-kept at the sign-in");
constexpr int kWaitMs = 120000;

std::string accountsJson() {
  return R"({"accounts": [
    {"username": "demo", "password": "pw-kept at the sign-in", "channels": ["Demo Channel"],
     "streams": ["demo_1001"], "instances": [], "uri": "127.0.0.1:{RTMP_PORT}/live/",
     "server_type": "plain", "token": "d3m0"}]})";
}

ScreenFactory realLogin() {
  ScreenFactory screens = placeholderScreens();
  screens.createLogin = [] { return std::make_unique<LoginViewController>(); };
  return screens;
}

// The child: starts as the program does, signs in with "Remember me"
// through the login screen's controls, says so, and waits to be killed.
int signInAndWait(int argc, char* argv[]) {
  QApplication app(argc, argv);
  const QString settingsFile = QString::fromLocal8Bit(argv[2]);
  const QString user = QString::fromLocal8Bit(argv[3]);
  setAlertHandler([](const AlertRequest& r) {
    std::fprintf(stderr, "alert: %s %s\n", r.message.c_str(), r.informativeText.c_str());
  });
  AppDelegate delegate(realLogin(), SettingsStore::Location{settingsFile, {}});
  delegate.applicationDidFinishLaunching();
  delegate.window()->show();
  if (!QTest::qWaitFor([&] { return !delegate.settings().readingSecrets(); }, kWaitMs)) return 3;
  auto* screen = delegate.loginViewController();
  screen->findChild<QLineEdit*>("edit_Username")->setText(user);
  screen->findChild<QLineEdit*>("edit_Password")->setText(kPassword);
  screen->findChild<QCheckBox*>("rememberCheckbox")->setChecked(true);
  QTest::mouseClick(screen->findChild<QPushButton*>("login_btn"), Qt::LeftButton);
  if (!QTest::qWaitFor([&] { return delegate.captureViewController() != nullptr; }, kWaitMs))
    return 4;
  std::printf("signed in\n");
  std::fflush(stdout);
  return app.exec();  // until killed
}

class KeyringAfterSignInTest : public QObject {
  Q_OBJECT

 private slots:
  void aRememberedSignInOutlivesAKill() {
    test::ServiceFixture::Options options;
    options.accountsJson = accountsJson();
    test::ServiceFixture service(options);
    const QString user = QStringLiteral("demo@") + QString::fromStdString(service.host());
    QCOMPARE(SecretStore::clear().status, SecretStatus::Ok);
    QTemporaryDir dir;
    const QString settingsFile = dir.filePath("config/Settings.plist");
    const std::string childLog = dir.filePath("child.log").toStdString();

    const pid_t child =
        test::spawnProcess({QCoreApplication::applicationFilePath().toStdString(), kChildFlag,
                            settingsFile.toStdString(), user.toStdString()},
                           {{"QT_QPA_PLATFORM", "offscreen"}}, childLog);
    QVERIFY(child > 0);
    const auto childSaid = [&childLog] {
      QFile log(QString::fromStdString(childLog));
      return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    };
    QTRY_VERIFY2_WITH_TIMEOUT(childSaid().contains("signed in"), qPrintable(childSaid()), kWaitMs);
    // While it runs, signed in and nothing more: the keyring holds the
    // password already.
    QTRY_VERIFY_WITH_TIMEOUT(SecretStore::lookup(user.toStdString()).status == SecretStatus::Ok,
                             kWaitMs);
    QCOMPARE(::kill(child, SIGKILL), 0);
    QCOMPARE(test::waitProcess(child, kWaitMs), -1);
    QVERIFY2(!childSaid().contains("alert:"), qPrintable(childSaid()));

    const SecretResult kept = SecretStore::lookup(user.toStdString());
    QCOMPARE(kept.status, SecretStatus::Ok);
    QCOMPARE(QString::fromStdString(kept.password), kPassword);
    // The file too: remembered, under the name typed, and no password in it.
    QFile file(settingsFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray xml = file.readAll();
    QString error;
    const auto values = readPlistDictionary(xml, &error);
    QVERIFY2(values, qPrintable(error));
    QCOMPARE(values->value("remember"), QStringLiteral("1"));
    QCOMPARE(values->value("username"), user);
    QVERIFY(!xml.contains("pw-kept"));

    // The next start fills both fields in, and says nothing.
    std::vector<AlertRequest> alerts;
    setAlertHandler([&alerts](const AlertRequest& r) { alerts.push_back(r); });
    auto delegate =
        std::make_unique<AppDelegate>(realLogin(), SettingsStore::Location{settingsFile, {}});
    delegate->applicationDidFinishLaunching();
    delegate->window()->show();
    QTRY_VERIFY_WITH_TIMEOUT(!delegate->settings().readingSecrets(), kWaitMs);
    QCoreApplication::processEvents();
    auto* screen = delegate->loginViewController();
    QCOMPARE(screen->findChild<QLineEdit*>("edit_Username")->text(), user);
    QCOMPARE(screen->findChild<QLineEdit*>("edit_Password")->text(), kPassword);
    QVERIFY(screen->findChild<QCheckBox*>("rememberCheckbox")->isChecked());
    QVERIFY(alerts.empty());
    delegate.reset();
    setAlertHandler({});
  }
};

}  // namespace
}  // namespace orbelle

int main(int argc, char* argv[]) {
  if (argc == 4 && std::string(argv[1]) == orbelle::kChildFlag)
    return orbelle::signInAndWait(argc, argv);
  QApplication app(argc, argv);
  orbelle::KeyringAfterSignInTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "KeyringAfterSignInTest.moc"
