// The capture screen's Start press saves the settings file before anything
// else, so that a crash while live keeps what was chosen since start-up. Run
// with no capture device at all: the press goes no further than the alert
// that says so, and the file is written all the same.

#include <QCheckBox>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "app/Plist.h"
#include "app/ui/AppDelegate.h"
#include "capture/ui/CaptureViewController.h"
#include "platform/Alert.h"
#include "support/LogCapture.h"
#include "support/PlaceholderScreens.h"

namespace orbelle {
namespace {

class SavedAtStartTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();
  void theStartPressSavesTheSettingsFile_data();
  void theStartPressSavesTheSettingsFile();

 private:
  QString file() const { return dir_->filePath("Settings.plist"); }

  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<test::LogCapture> log_;
  std::unique_ptr<AppDelegate> delegate_;
  std::unique_ptr<CaptureViewController> screen_;
  QStringList alerts_;
};

void SavedAtStartTest::init() {
  dir_ = std::make_unique<QTemporaryDir>();
  log_ = std::make_unique<test::LogCapture>();
  alerts_.clear();
  setAlertHandler([this](const AlertRequest& request) {
    alerts_ << QString::fromStdString(request.informativeText);
  });
  delegate_ = std::make_unique<AppDelegate>(placeholderScreens(),
                                            SettingsStore::Location{file(), QString()});
  delegate_->readXmlSettings();  // no file: the defaults
  // The screen as the delegate sets it up after a sign-in.
  screen_ = std::make_unique<CaptureViewController>();
  screen_->show();
  screen_->initView();
}

void SavedAtStartTest::cleanup() {
  screen_->closeView();
  screen_.reset();
  delegate_.reset();
  setAlertHandler({});
  log_.reset();
  dir_.reset();
}

void SavedAtStartTest::theStartPressSavesTheSettingsFile_data() {
  QTest::addColumn<QString>("change");  // a control's name to click, or "key=text" in the store
  QTest::addColumn<QString>("onDisk");  // "key=text"
  QTest::newRow("the recording box, ticked on the screen") << "recordCheckbox"
                                                           << "record=1";
  QTest::newRow("a sheet's choice not saved before") << "preset=2"
                                                     << "preset=2";
}

void SavedAtStartTest::theStartPressSavesTheSettingsFile() {
  QFETCH(QString, change);
  QFETCH(QString, onDisk);
  if (change.contains(u'='))
    *delegate_->settings().value(change.section(u'=', 0, 0)) = change.section(u'=', 1);
  else
    QTest::mouseClick(screen_->findChild<QCheckBox*>(change), Qt::LeftButton);
  QVERIFY(!QFile::exists(file()));

  auto* start = screen_->findChild<QPushButton*>(QStringLiteral("startBroadcast_btn"));
  QVERIFY(start && start->isEnabled());
  QTest::mouseClick(start, Qt::LeftButton);
  QCOMPARE(alerts_, QStringList{"Please select Video or Audio Sources"});

  QFile saved(file());
  QVERIFY(saved.open(QIODevice::ReadOnly));
  QString error;
  const auto dict = readPlistDictionary(saved.readAll(), &error);
  QVERIFY2(dict, qPrintable(error));
  const QString key = onDisk.section(u'=', 0, 0);
  QCOMPARE(key + u'=' + dict->value(key), onDisk);
}

}  // namespace
}  // namespace orbelle

QTEST_MAIN(orbelle::SavedAtStartTest)
#include "SavedAtStartTest.moc"
