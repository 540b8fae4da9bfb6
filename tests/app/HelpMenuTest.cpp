// The main window's Help menu through its actions: the user's guide opened
// with the desktop's handler (or an alert saying where it is looked for),
// the keyboard shortcuts and About in windows that are not modal, and the
// diagnostic log on the clipboard with every secret the program holds
// masked.

#include <QAction>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avutil.h>
}

#include <memory>
#include <vector>

#include "app/ui/AppDelegate.h"
#include "app/ui/HelpWindows.h"
#include "app/ui/MainWindow.h"
#include "platform/Alert.h"
#include "platform/Log.h"
#include "support/PlaceholderScreens.h"

namespace orbelle {
namespace {

// Takes the addresses the desktop is asked to open instead of opening them.
class Opener : public QObject {
  Q_OBJECT

 public:
  QList<QUrl> opened;
 public slots:
  void open(const QUrl& url) { opened << url; }
};

class HelpMenuTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    alerts_.clear();
    setAlertHandler([this](const AlertRequest& r) { alerts_.push_back(r); });
    delegate_ = std::make_unique<AppDelegate>(
        placeholderScreens(), SettingsStore::Location{dir_.filePath("Settings.plist"), {}});
    delegate_->window()->show();
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener_, "open");
    opener_.opened.clear();
  }
  void cleanup() {
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    delegate_.reset();
    setAlertHandler({});
  }

  // A menu of its own, after the application's, with its four items in
  // this order, each named.
  void theHelpMenuHoldsItsItems() {
    auto* bar = delegate_->window()->menuBar();
    QStringList titles;
    for (QAction* a : bar->actions()) titles << a->text();
    QCOMPARE(titles.last(), QStringLiteral("&Help"));
    auto* help = delegate_->window()->findChild<QMenu*>("menuHelp");
    QVERIFY(help);
    QStringList items, names;
    for (QAction* a : help->actions()) {
      if (a->isSeparator()) continue;
      items << a->text().remove('&');
      names << a->objectName();
    }
    QCOMPARE(items, (QStringList{"User's Guide", "Keyboard Shortcuts", "Copy the Diagnostic Log",
                                 "About ORBELLE"}));
    QCOMPARE(names,
             (QStringList{"actionUserGuide", "actionShortcuts", "actionCopyLog", "actionAbout"}));
  }

  // The first guide that exists is opened by the desktop's handler for
  // files; with none, an alert says where it is looked for, installed.
  void theUserGuideOpensWithTheDesktopsHandler() {
    const QStringList candidates = userGuideCandidates();
    QVERIFY(candidates.size() >= 1);
    QCOMPARE(candidates.first(), QDir::cleanPath(QCoreApplication::applicationDirPath() +
                                                 "/../share/doc/orbelle/user-guide.md"));
    QTemporaryDir docs;
    const QString guide = docs.filePath("user-guide.md");
    QVERIFY(openUserGuide({docs.filePath("missing.md"), guide}) == false);
    QCOMPARE(alerts_.size(), size_t{1});
    QCOMPARE(QString::fromStdString(alerts_[0].message), "The user's guide is not installed.");
    QVERIFY(QString::fromStdString(alerts_[0].informativeText).contains("missing.md"));
    QFile file(guide);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("# ORBELLE\n");
    file.close();
    QVERIFY(openUserGuide({docs.filePath("missing.md"), guide}));
    QCOMPARE(opener_.opened, QList<QUrl>{QUrl::fromLocalFile(guide)});

    // From the menu (F1): the installed guide, else the source tree's; or
    // the alert when neither is there yet.
    alerts_.clear();
    opener_.opened.clear();
    auto* action = delegate_->window()->findChild<QAction*>("actionUserGuide");
    QCOMPARE(action->shortcut(), QKeySequence(Qt::Key_F1));
    action->trigger();
    bool any = false;
    for (const QString& c : candidates) any = any || QFileInfo(c).isFile();
    QCOMPARE(opener_.opened.size(), any ? 1 : 0);
    QCOMPARE(alerts_.size(), any ? size_t{0} : size_t{1});
  }

  // A window beside the main one, not modal; asked again, the same one.
  // Every menu shortcut is listed with what it does, and the screens' keys.
  void theShortcutsAreListedInAWindowThatIsNotModal() {
    auto* action = delegate_->window()->findChild<QAction*>("actionShortcuts");
    action->trigger();
    auto* window = delegate_->window()->findChild<QDialog*>("shortcutsWindow");
    QVERIFY(window && window->isVisible());
    QVERIFY(!window->isModal());
    QVERIFY(delegate_->window()->isEnabled());
    auto* table = window->findChild<QTableWidget*>("shortcuts_table");
    QVERIFY(table);
    QStringList rows;
    for (int i = 0; i < table->rowCount(); ++i)
      rows << table->item(i, 0)->text() + " | " + table->item(i, 1)->text();
    const QString quit = QKeySequence(QStringLiteral("Ctrl+Q")).toString(QKeySequence::NativeText);
    QVERIFY2(rows.contains(quit + " | Quit"), qPrintable(rows.join('\n')));
    QVERIFY2(rows.contains("F1 | User's Guide"), qPrintable(rows.join('\n')));
    QVERIFY(rows.filter(QRegularExpression("^Return \\| Sign in")).size() == 1);
    QVERIFY(rows.filter(QRegularExpression("^Escape \\| Cancel a sign-in")).size() == 1);
    action->trigger();
    QCOMPARE(delegate_->window()->findChildren<QDialog*>("shortcutsWindow").size(), 1);
    window->close();
    QTRY_VERIFY(!delegate_->window()->findChild<QDialog*>("shortcutsWindow"));
  }

  // The recent lines, as logged, whatever secret they might hold masked:
  // the password and the stream keys the program holds now.
  void theDiagnosticLogIsCopiedWithItsSecretsMasked() {
    *delegate_->password() = QStringLiteral("pw-zorkmid-9");
    *delegate_->destinations() =
        QStringLiteral("[{\"id\":\"d1\",\"name\":\"One\",\"address\":\"rtmp://127.0.0.1/live\"}]");
    delegate_->settings().saveStreamKeys({{"d1", "sk-frobozz-77"}});
    logLine("Help menu test: a line with pw-zorkmid-9 and sk-frobozz-77 in it");
    logLine("Help menu test: the last line");
    alerts_.clear();
    delegate_->window()->findChild<QAction*>("actionCopyLog")->trigger();
    const QString copied = QGuiApplication::clipboard()->text();
    QVERIFY2(copied.contains(QString::fromUtf8(
                 "Help menu test: a line with \u2022\u2022\u2022 and \u2022\u2022\u2022 in it\n")),
             qPrintable(copied.right(300)));
    QVERIFY(copied.endsWith("Help menu test: the last line\n"));
    QVERIFY(!copied.contains("zorkmid"));
    QVERIFY(!copied.contains("frobozz"));
    QCOMPARE(alerts_.size(), size_t{1});
    QCOMPARE(QString::fromStdString(alerts_[0].message), "The diagnostic log is on the clipboard.");
  }

  // The versions the process runs with, read from the libraries.
  void aboutSaysTheVersionsInUse() {
    auto* action = delegate_->window()->findChild<QAction*>("actionAbout");
    action->trigger();
    auto* window = delegate_->window()->findChild<QDialog*>("aboutWindow");
    QVERIFY(window && window->isVisible());
    QVERIFY(!window->isModal());
    auto* label = window->findChild<QLabel*>("aboutVersions_lbl");
    const QStringList lines = label->text().split('\n');
    QCOMPARE(label->accessibleDescription(), label->text());
    QCOMPARE(lines.size(), 5);
    QCOMPARE(lines[0], QStringLiteral("ORBELLE " ORBELLE_TEST_VERSION));
    const unsigned codec = avcodec_version();
    QVERIFY2(lines[1].startsWith(QStringLiteral("FFmpeg %1 (").arg(av_version_info())),
             qPrintable(lines[1]));
    QVERIFY2(lines[1].contains(QStringLiteral("libavcodec %1.%2.%3")
                                   .arg(AV_VERSION_MAJOR(codec))
                                   .arg(AV_VERSION_MINOR(codec))
                                   .arg(AV_VERSION_MICRO(codec))),
             qPrintable(lines[1]));
    QVERIFY2(QRegularExpression("^x264 core \\d+( r\\d+)?").match(lines[2]).hasMatch(),
             qPrintable(lines[2]));
    QVERIFY2(QRegularExpression("^GStreamer \\d+\\.\\d+").match(lines[3]).hasMatch(),
             qPrintable(lines[3]));
    QCOMPARE(lines[4], QStringLiteral("Qt %1").arg(qVersion()));
    action->trigger();
    QCOMPARE(delegate_->window()->findChildren<QDialog*>("aboutWindow").size(), 1);
  }

 private:
  QTemporaryDir dir_;
  Opener opener_;
  std::vector<AlertRequest> alerts_;
  std::unique_ptr<AppDelegate> delegate_;
};

}  // namespace
}  // namespace orbelle

QTEST_MAIN(orbelle::HelpMenuTest)
#include "HelpMenuTest.moc"
