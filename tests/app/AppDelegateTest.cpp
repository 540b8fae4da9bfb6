// The application shell with recording screens in place of the real ones:
// which screen is made, shown, handed the sign-in and released, and when.

#include <QAction>
#include <QFile>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "app/ui/AppDelegate.h"
#include "app/ui/MainWindow.h"
#include "platform/Alert.h"
#include "support/LogCapture.h"

namespace orbelle {
namespace {

// What the screens saw, in order, across the whole test.
struct Journal {
  QStringList events;
  int logins = 0;
  int captures = 0;
};

// A screen with one button whose handler the test sets, as a real screen's
// sign-in or log-out button would run it.
class RecordingScreen : public ScreenController {
 public:
  RecordingScreen(const QString& name, Journal& journal) : name_(name), journal_(journal) {
    setObjectName(name);
    resize(640, 480);
    button = new QPushButton(QStringLiteral("Go"), this);
    connect(button, &QPushButton::clicked, this, [this] {
      if (handler) handler(*this);
    });
  }
  ~RecordingScreen() override { journal_.events << name_ + ":destroyed"; }

  void initView() override { journal_.events << name_ + ":initView"; }
  void closeView() override {
    journal_.events << name_ + ":closeView";
    if (onClose) onClose();
  }
  bool isLive() const override { return live; }
  void stopBroadcast() override {
    journal_.events << name_ + (live ? ":stopBroadcast (was live)" : ":stopBroadcast");
    live = false;
  }
  void setChannles(const QStringList& channels, const QString& host, const QStringList& streams,
                   const QStringList& instances, const QStringList& chats,
                   const QString& serverType) override {
    journal_.events << name_ + ":setChannles";
    received = {channels.join('|'), host,      streams.join('|'), instances.join('|'),
                chats.join('|'),    serverType};
  }
  void record(const QString& event) { journal_.events << name_ + ":" + event; }

  QPushButton* button;
  std::function<void(RecordingScreen&)> handler;
  std::function<void()> onClose;
  QStringList received;
  bool live = false;

 private:
  QString name_;
  Journal& journal_;
};

const QStringList kChannels{"First", "Second"};
const QString kHost = "rtmp://127.0.0.1/live";
const QStringList kStreams{"s1", "s2"};
const QStringList kInstances{"", "inst1"};
const QStringList kChats{"http://127.0.0.1/c1", "http://127.0.0.1/c2"};
const QString kServerType = "wowza";

// The login screen's successful sign-in: switch, then hand on the results.
// The screen checks that it still exists after asking for the switch.
void signIn(RecordingScreen& login) {
  QPointer<RecordingScreen> self(&login);
  AppDelegate::instance()->hideLogin();
  if (self) login.record("alive after hideLogin");
  AppDelegate::instance()->setChannels(kChannels, kHost, kStreams, kInstances, kChats, kServerType);
}

// The capture screen's log-out.
void logOut(RecordingScreen& capture) {
  QPointer<RecordingScreen> self(&capture);
  capture.closeView();
  AppDelegate::instance()->hideCapture();
  if (self) capture.record("alive after hideCapture");
}

class AppDelegateTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();
  void startShowsTheLoginScreen();
  void signInLogOutSignInMakeFreshScreensAndReleaseTheOldOnes();
  void quittingSavesFirstThenClosesTheCaptureScreen_data();
  void quittingSavesFirstThenClosesTheCaptureScreen();
  void closingTheWindowQuitsTheApplication();
  void noKeyringIsSaidOnceAndTheUserNameKept();
  void quittingWhileLiveAsksFirst_data();
  void quittingWhileLiveAsksFirst();
  void theWindowKeepsTheSizeItsLayoutWasMadeFor();

 private:
  RecordingScreen* login() const {
    return static_cast<RecordingScreen*>(delegate_->loginViewController());
  }
  RecordingScreen* capture() const {
    return static_cast<RecordingScreen*>(delegate_->captureViewController());
  }
  QString userFile() const { return dir_->filePath("config/Settings.plist"); }
  void makeDelegate();
  void click(RecordingScreen* screen) { QTest::mouseClick(screen->button, Qt::LeftButton); }
  int visibleScreens() const {
    int n = 0;
    for (auto* s : delegate_->window()->contentView()->findChildren<ScreenController*>())
      n += s->isVisible();
    return n;
  }

  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<test::LogCapture> log_;
  Journal journal_;
  std::unique_ptr<AppDelegate> delegate_;
};

void AppDelegateTest::init() {
  dir_ = std::make_unique<QTemporaryDir>();
  log_ = std::make_unique<test::LogCapture>();
  journal_ = {};
  makeDelegate();
}

// A delegate on the test's settings folder, its window shown.
void AppDelegateTest::makeDelegate() {
  ScreenFactory screens{
      [this] {
        auto screen = std::make_unique<RecordingScreen>(
            QStringLiteral("login%1").arg(++journal_.logins), journal_);
        screen->handler = signIn;
        return screen;
      },
      [this] {
        auto screen = std::make_unique<RecordingScreen>(
            QStringLiteral("capture%1").arg(++journal_.captures), journal_);
        screen->handler = logOut;
        return screen;
      },
  };
  delegate_ =
      std::make_unique<AppDelegate>(screens, SettingsStore::Location{userFile(), QString()});
  delegate_->window()->show();
}

void AppDelegateTest::cleanup() {
  delegate_.reset();
  log_.reset();
  dir_.reset();
}

void AppDelegateTest::startShowsTheLoginScreen() {
  QCOMPARE(AppDelegate::instance(), delegate_.get());
  delegate_->applicationDidFinishLaunching();

  QVERIFY(login());
  QCOMPARE(capture(), nullptr);
  QCOMPARE(login()->parentWidget(), delegate_->window()->contentView());
  QCOMPARE(login()->pos(), QPoint(0, 0));
  QCOMPARE(login()->size(), QSize(640, 480));
  QVERIFY(login()->isVisible());
  QCOMPARE(journal_.events, QStringList{"login1:initView"});
  // The settings were read before: with no file, the defaults.
  QCOMPARE(log_->countPrefix("Error reading plist: "), 1);
  QCOMPARE(*delegate_->videoFps(), QStringLiteral("10"));
}

void AppDelegateTest::signInLogOutSignInMakeFreshScreensAndReleaseTheOldOnes() {
  delegate_->applicationDidFinishLaunching();
  const QSize windowSize = delegate_->window()->size();

  QPointer<RecordingScreen> login1 = login();
  click(login1);
  QPointer<RecordingScreen> capture1 = capture();
  QVERIFY(capture1);
  QCOMPARE(delegate_->loginViewController(), nullptr);
  QCOMPARE(capture1->received, (QStringList{kChannels.join('|'), kHost, kStreams.join('|'),
                                            kInstances.join('|'), kChats.join('|'), kServerType}));
  QCOMPARE(visibleScreens(), 1);
  QTRY_VERIFY(login1.isNull());

  click(capture1);
  QPointer<RecordingScreen> login2 = login();
  QVERIFY(login2);
  QCOMPARE(delegate_->captureViewController(), nullptr);
  QCOMPARE(visibleScreens(), 1);
  QTRY_VERIFY(capture1.isNull());

  click(login2);
  QVERIFY(capture());
  QTRY_VERIFY(login2.isNull());
  QCOMPARE(visibleScreens(), 1);
  QCOMPARE(capture()->pos(), QPoint(0, 0));
  QCOMPARE(delegate_->window()->size(), windowSize);

  QCOMPARE(journal_.events, (QStringList{
                                "login1:initView",
                                "capture1:initView",
                                "login1:alive after hideLogin",
                                "capture1:setChannles",
                                "login1:destroyed",
                                "capture1:closeView",
                                "login2:initView",
                                "capture1:alive after hideCapture",
                                "capture1:destroyed",
                                "capture2:initView",
                                "login2:alive after hideLogin",
                                "capture2:setChannles",
                                "login2:destroyed",
                            }));
  QCOMPARE(journal_.logins, 2);
  QCOMPARE(journal_.captures, 2);
}

void AppDelegateTest::quittingSavesFirstThenClosesTheCaptureScreen_data() {
  QTest::addColumn<bool>("signedIn");
  QTest::newRow("from the login screen") << false;
  QTest::newRow("from the capture screen") << true;
}

void AppDelegateTest::quittingSavesFirstThenClosesTheCaptureScreen() {
  QFETCH(bool, signedIn);
  delegate_->applicationDidFinishLaunching();
  if (signedIn) {
    QPointer<RecordingScreen> signedInFrom = login();
    click(signedInFrom);
    // The released login screen goes before the quit: the save turns the
    // event loop while the keyring answers, and would let it go there.
    QTRY_VERIFY(signedInFrom.isNull());
    capture()->onClose = [this] {
      QFile file(userFile());
      const bool saved =
          file.open(QIODevice::ReadOnly) && file.readAll().contains("<string>4</string>");
      capture()->record(saved ? "settings were saved" : "settings were NOT saved");
    };
  }
  *delegate_->channel_index() = QStringLiteral("4");
  journal_.events.clear();

  QAction* quit = delegate_->window()->findChild<QAction*>(QStringLiteral("actionQuit"));
  QVERIFY(quit);
  QCOMPARE(quit->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
  quit->trigger();

  QVERIFY(!delegate_->window()->isVisible());
  QVERIFY(QFile::exists(userFile()));
  // The broadcast is asked to stop before the settings and the teardown.
  const QStringList expected = signedIn
                                   ? QStringList{"capture1:stopBroadcast", "capture1:closeView",
                                                 "capture1:settings were saved"}
                                   : QStringList{};
  QCOMPARE(journal_.events, expected);

  // The application's own quitting comes after the window closed: the
  // termination steps do not run twice.
  QVERIFY(delegate_->applicationShouldTerminate());
  QCOMPARE(journal_.events, expected);
}

void AppDelegateTest::closingTheWindowQuitsTheApplication() {
  delegate_->applicationDidFinishLaunching();
  QTimer::singleShot(0, delegate_->window(), &QWidget::close);
  // A bound, should the application not quit: exec would return 1.
  QTimer watchdog;
  watchdog.setSingleShot(true);
  connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  watchdog.start(10000);
  QCOMPARE(QCoreApplication::exec(), 0);
  QVERIFY(QFile::exists(userFile()));
}

// This test runs with no session bus at all: no Secret Service answers. It
// is said once a run, in words ("keys are kept until ORBELLE quits"), never
// with the bus's own message, and only when it matters: a first start with
// nothing remembered says nothing, the quit after a sign-in remembered says
// it, and each later start says it once and nothing at its quit. "Remember
// me" and the user name stay: the next start fills the name in.
void AppDelegateTest::noKeyringIsSaidOnceAndTheUserNameKept() {
  std::vector<AlertRequest> alerts;
  setAlertHandler([&alerts](const AlertRequest& request) { alerts.push_back(request); });
  const auto quit = [this] {
    delegate_->window()->findChild<QAction*>(QStringLiteral("actionQuit"))->trigger();
  };
  const QString words = QLatin1String(SettingsStore::kNoKeyringMessage);
  QVERIFY(words.contains("keys are kept until ORBELLE quits"));
  delegate_->applicationDidFinishLaunching();
  QTRY_VERIFY_WITH_TIMEOUT(!delegate_->settings().readingSecrets(), 60000);
  QCOMPARE(alerts.size(), std::size_t{0});
  *delegate_->username() = QStringLiteral("ana@example.org");
  *delegate_->password() = QStringLiteral("pw-xyzzy");
  *delegate_->remember() = QStringLiteral("1");
  quit();
  QCOMPARE(alerts.size(), std::size_t{1});
  QCOMPARE(QString::fromStdString(alerts[0].message), words);
  for (const AlertRequest& alert : alerts) {
    QVERIFY(alert.informativeText.find("xyzzy") == std::string::npos);
    QVERIFY(alert.informativeText.find("org.freedesktop") == std::string::npos);
  }

  for (int run = 0; run < 2; ++run) {
    delegate_.reset();
    alerts.clear();
    makeDelegate();
    delegate_->applicationDidFinishLaunching();
    QTRY_VERIFY_WITH_TIMEOUT(!delegate_->settings().readingSecrets(), 60000);
    QCoreApplication::processEvents();
    QCOMPARE(alerts.size(), std::size_t{1});
    QCOMPARE(QString::fromStdString(alerts[0].message), words);
    QCOMPARE(QString::fromStdString(alerts[0].informativeText),
             QLatin1String(SettingsStore::kNoKeyringDetail));
    QCOMPARE(*delegate_->remember(), QStringLiteral("1"));
    QCOMPARE(*delegate_->username(), QStringLiteral("ana@example.org"));
    QCOMPARE(*delegate_->password(), QString());
    *delegate_->password() = QStringLiteral("pw-xyzzy");  // signed in again
    quit();
    QCOMPARE(alerts.size(), std::size_t{1});
  }
  setAlertHandler({});
}

const QString kQuestion =
    "Question: You are live. Stop the broadcast and quit?  [Stop and quit / Cancel] answered ";

// Every way out of the application, with the capture screen live or not and
// each answer: only a live screen asks, Cancel changes nothing at all, and
// "Stop and quit" stops the broadcast before anything else of the ending.
void AppDelegateTest::quittingWhileLiveAsksFirst_data() {
  QTest::addColumn<QString>("way");
  QTest::addColumn<bool>("live");
  QTest::addColumn<bool>("stop");  // the answer: "Stop and quit", else "Cancel"
  QTest::newRow("not live: Quit ends at once") << "menu" << false << false;
  QTest::newRow("not live: closing the window ends at once") << "close" << false << false;
  QTest::newRow("live, Quit, Cancel") << "menu" << true << false;
  QTest::newRow("live, Ctrl+Q, Cancel") << "ctrl+q" << true << false;
  QTest::newRow("live, closing the window, Cancel") << "close" << true << false;
  QTest::newRow("live, Quit, Stop and quit") << "menu" << true << true;
  QTest::newRow("live, Ctrl+Q, Stop and quit") << "ctrl+q" << true << true;
  QTest::newRow("live, closing the window, Stop and quit") << "close" << true << true;
}

void AppDelegateTest::quittingWhileLiveAsksFirst() {
  QFETCH(QString, way);
  QFETCH(bool, live);
  QFETCH(bool, stop);
  delegate_->applicationDidFinishLaunching();
  click(login());
  capture()->live = live;
  MainWindow* window = delegate_->window();
  window->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(window));  // for the shortcut
  QTRY_VERIFY(journal_.events.contains("login1:destroyed"));
  journal_.events.clear();
  if (live) setNextAnswer(stop ? QuestionAnswer::Accept : QuestionAnswer::Cancel);

  if (way == "menu") {
    window->findChild<QAction*>(QStringLiteral("actionQuit"))->trigger();
  } else if (way == "ctrl+q") {
    QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
  } else {
    window->close();
  }

  const bool quits = !live || stop;
  QCOMPARE(log_->countPrefix(kQuestion.toStdString()), live ? 1 : 0);
  if (live) {
    QCOMPARE(log_->count((kQuestion + (stop ? "Stop and quit" : "Cancel")).toStdString()), 1);
  }
  QCOMPARE(window->isVisible(), !quits);
  QCOMPARE(QFile::exists(userFile()), quits);
  if (quits) {
    QCOMPARE(journal_.events,
             (QStringList{live ? "capture1:stopBroadcast (was live)" : "capture1:stopBroadcast",
                          "capture1:closeView"}));
  } else {
    // Cancelled: the broadcast goes on, nothing was saved or torn down, and
    // a later Quit asks again.
    QVERIFY2(journal_.events.isEmpty(), qPrintable(journal_.events.join(", ")));
    QVERIFY(capture()->live);
    setNextAnswer(QuestionAnswer::Accept);
    QVERIFY(window->close());
    QCOMPARE(log_->countPrefix(kQuestion.toStdString()), 2);
    QVERIFY(!window->isVisible());
    QVERIFY(QFile::exists(userFile()));
    QVERIFY(!capture()->live);
  }
}

// The screens are laid out for one size: the window neither grows nor
// shrinks, and its content view is the size the screens were made for.
void AppDelegateTest::theWindowKeepsTheSizeItsLayoutWasMadeFor() {
  delegate_->applicationDidFinishLaunching();
  MainWindow* window = delegate_->window();
  QTRY_COMPARE(window->contentView()->size(), QSize(1000, 700));
  const QSize size = window->size();
  QCOMPARE(window->minimumSize(), size);
  QCOMPARE(window->maximumSize(), size);
  QCOMPARE(window->contentView()->geometry().bottom() + 1, size.height());
  for (const QSize& asked : {QSize(1400, 900), QSize(600, 400)}) {
    window->resize(asked);
    QCOMPARE(window->size(), size);
  }
  // A switch to the capture screen keeps it too.
  click(login());
  QCOMPARE(window->size(), size);
}

}  // namespace
}  // namespace orbelle

QTEST_MAIN(orbelle::AppDelegateTest)
#include "AppDelegateTest.moc"
