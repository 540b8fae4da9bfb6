// The login screen in the real application shell, signing in against the
// stand-in service on 127.0.0.1: the input checks, Return and Tab, the
// remembered sign-in, the pages it opens, a sign-in cancelled, and a window
// closed mid-request.

#include <QCheckBox>
#include <QDesktopServices>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <memory>
#include <string>

#include "account/ServiceEndpoints.h"
#include "account/ui/LoginViewController.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/MainWindow.h"
#include "app/ui/ProgressIndicator.h"
#include "platform/Alert.h"
#include "support/Accessibility.h"
#include "support/LogCapture.h"
#include "support/ServiceFixture.h"

namespace orbelle {
namespace {

// Characters an address or a log line must not mangle or show.
const QString kPassword = QStringLiteral("Pa55 w&rd=%#");

std::string accountsJson() {
  return R"({"accounts": [
    {"username": "demo", "password": "Pa55 w&rd=%#", "channels": ["Demo Channel", "Second"],
     "streams": ["demo_1001", "demo_1002"], "instances": [],
     "uri": "127.0.0.1:{RTMP_PORT}/live/", "server_type": "plain", "token": "d3m0"}]})";
}

// The capture screen the delegate switches to, keeping what it was handed.
class ReceivingScreen : public ScreenController {
 public:
  void initView() override {}
  void setChannles(const QStringList& channels, const QString& host, const QStringList& streams,
                   const QStringList& instances, const QStringList& chats,
                   const QString& serverType) override {
    // Each list is joined with a bar, so that one comparison covers the six arguments in their
    // order. An empty list becomes an empty string and keeps its place.
    received = {channels.join('|'), host,      streams.join('|'), instances.join('|'),
                chats.join('|'),    serverType};
  }
  QStringList received;
};

// Stands in for the desktop's browser: pages "opened" land here.
class UrlSink : public QObject {
  Q_OBJECT

 public slots:
  // Called by name through Qt's meta-object system, so it must stay a slot called "open" that
  // takes a QUrl.
  void open(const QUrl& url) { urls << url.toString(); }

 public:
  // Filled in the order of opening and emptied before each test row.
  QStringList urls;
};

// A peer that accepts the sign-in request and answers only when told.
struct SilentService {
  QTcpServer server;
  // No port is given, so the system picks a free one and tests cannot collide; host() is
  // meaningful only once this has run.
  SilentService() { server.listen(QHostAddress::LocalHost); }
  QString host() const { return QStringLiteral("127.0.0.1:%1").arg(server.serverPort()); }
};

class LoginViewControllerTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  // init() and cleanup() run around each row, not just around each test.
  void init();
  void cleanup();

  void checksRefuseEmptyAndBlankInputWithoutARequest_data();
  void checksRefuseEmptyAndBlankInputWithoutARequest();
  void returnSignsInAndTabDoesNot_data();
  void returnSignsInAndTabDoesNot();
  void rememberBoxUpdatesTheRememberedSignIn_data();
  void rememberBoxUpdatesTheRememberedSignIn();
  void failedSignInLeavesTheSettingsAsTheyWere_data();
  void failedSignInLeavesTheSettingsAsTheyWere();
  void lostPasswordPageIsOnTheHostAfterAt_data();
  void lostPasswordPageIsOnTheHostAfterAt();
  void productLinkOpensTheProductPage();
  void closingTheWindowDuringASignInIsSafe();
  void everyControlHasAnAccessibleName();
  void quittingDuringASignInEndsTheRequest();
  void escapeOrCancelEndsASignInAndReturnOnSignInStartsTheNext_data();
  void escapeOrCancelEndsASignInAndReturnOnSignInStartsTheNext();
  void pagesWithoutABrowserAreShownInAnAlert_data();
  void pagesWithoutABrowserAreShownInAnAlert();

 private:
  // The three settings as they are stored: remember is the text "1" or "0", not a bool.
  struct Remembered {
    QString remember, username, password;
  };
  // Saves the settings of a previous run, then starts the application.
  void start(const Remembered& previous);
  // Starts the application on the settings file as it stands, which lets a test see what the
  // previous start left there.
  void startAgain();
  // Starts without a remembered sign-in and signs in at `peer`, which takes
  // the request and leaves it unanswered. Null, with the test failed, when
  // the sign-in did not start or its request never came.
  QTcpSocket* signInUnanswered(SilentService& peer);
  // Copies the values out of the running application's settings, so a result stays usable after
  // the application is gone.
  Remembered remembered() const {
    return {*delegate_->remember(), *delegate_->username(), *delegate_->password()};
  }

  // Null once the delegate has moved on to the capture screen.
  LoginViewController* login() const {
    return qobject_cast<LoginViewController*>(delegate_->loginViewController());
  }
  // The cast holds because the factory in startAgain() makes no other capture screen. Null passes
  // through, and the tests use that to tell whether the switch has happened.
  ReceivingScreen* capture() const {
    return static_cast<ReceivingScreen*>(delegate_->captureViewController());
  }
  template <typename T>
  T* control(const char* name) const {
    // Looks for both type and object name, so a control that changes its class is missed as well.
    // login() must not be null here.
    T* found = login()->findChild<T*>(QLatin1String(name));
    // Ends the whole run. QVERIFY is no choice here, as it leaves with a bare return and this
    // function must return a pointer.
    if (!found) qFatal("no control %s", name);
    return found;
  }
  QLineEdit* userField() const { return control<QLineEdit>("edit_Username"); }
  QLineEdit* passwordField() const { return control<QLineEdit>("edit_Password"); }
  // The fields may hold a remembered sign-in, so they are cleared first; the text then arrives as
  // single key presses, as from a user. An empty string leaves the field empty.
  void type(const QString& user, const QString& password) {
    userField()->clear();
    passwordField()->clear();
    QTest::keyClicks(userField(), user);
    QTest::keyClicks(passwordField(), password);
  }
  QString demoUser() const { return "demo@" + QString::fromStdString(service_->host()); }
  // Looks for the text anywhere within a line, so a password inside a longer message is found too.
  bool logCarries(const QString& text) const {
    for (const auto& line : log_->lines()) {
      if (QString::fromStdString(line).contains(text)) return true;
    }
    return false;
  }
  QString settingsFile() const { return dir_->filePath("Settings.plist"); }

  std::unique_ptr<test::ServiceFixture> service_;
  UrlSink browser_;
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<test::LogCapture> log_;
  std::unique_ptr<AppDelegate> delegate_;
};

void LoginViewControllerTest::initTestCase() {
  test::ServiceFixture::Options options;
  options.accountsJson = accountsJson();
  service_ = std::make_unique<test::ServiceFixture>(options);
  QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser_, "open");
  QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser_, "open");
}

void LoginViewControllerTest::cleanupTestCase() {
  QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
  QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
  service_.reset();
}

void LoginViewControllerTest::init() {
  dir_ = std::make_unique<QTemporaryDir>();
  // The capture stands before the application is created, so messages from its start are caught as
  // well.
  log_ = std::make_unique<test::LogCapture>();
  browser_.urls.clear();
}

void LoginViewControllerTest::cleanup() {
  // The application goes first, while its settings file and the log capture still exist. This also
  // runs after a failed check, so the next row starts afresh.
  delegate_.reset();
  log_.reset();
  dir_.reset();
}

void LoginViewControllerTest::start(const Remembered& previous) {
  {
    // The inner block ends this store before the application opens the same file with its own.
    SettingsStore store(SettingsStore::Location{settingsFile(), QString()});
    *store.remember() = previous.remember;
    *store.username() = previous.username;
    *store.password() = previous.password;
    store.writeXmlSettings();
  }
  startAgain();
}

void LoginViewControllerTest::startAgain() {
  // The old application is gone before the new one reads the file, so the two never use it at
  // once.
  delegate_.reset();
  ScreenFactory screens{
      [] { return std::make_unique<LoginViewController>(); },
      [] { return std::make_unique<ReceivingScreen>(); },
  };
  delegate_ =
      std::make_unique<AppDelegate>(screens, SettingsStore::Location{settingsFile(), QString()});
  delegate_->applicationDidFinishLaunching();
  // isVisible() is false for any control in a hidden window, so the checks on the error box and
  // the buttons need the window shown.
  delegate_->window()->show();
  QVERIFY(login());
  // The remembered password comes once the keyring has answered.
  QTRY_VERIFY_WITH_TIMEOUT(!delegate_->settings().readingSecrets(), 60000);
}

void LoginViewControllerTest::checksRefuseEmptyAndBlankInputWithoutARequest_data() {
  QTest::addColumn<QString>("user");
  QTest::addColumn<QString>("password");
  QTest::addColumn<QString>("error");
  const QString empty = QStringLiteral("Please insert username or password");
  const QString incorrect = QStringLiteral("The username or password is incorrect");
  // "@SILENT" names a peer that would see any request.
  QTest::newRow("empty user name") << ""
                                   << "secret" << empty;
  QTest::newRow("empty password") << "demo@SILENT"
                                  << "" << empty;
  QTest::newRow("both empty") << ""
                              << "" << empty;
  // Empty wins over blank: with three spaces as the user name and no password, the message is the
  // one for a missing input, not the one for an incorrect one.
  QTest::newRow("blank user name, empty password") << "   "
                                                   << "" << empty;
  QTest::newRow("password of three spaces") << "demo@SILENT"
                                            << "   " << incorrect;
  QTest::newRow("user name of spaces and tabs") << " \t \t"
                                                << "secret" << incorrect;
}

void LoginViewControllerTest::checksRefuseEmptyAndBlankInputWithoutARequest() {
  QFETCH(QString, user);
  QFETCH(QString, password);
  QFETCH(QString, error);
  SilentService peer;
  // An empty Remembered stores three empty values, so the form comes up without a sign-in filled
  // in.
  start({});
  // The port is known only now, so the placeholder in the row is replaced here; a row without it
  // is typed as it is.
  type(user.replace("SILENT", peer.host()), password);

  QTest::mouseClick(control<QPushButton>("login_btn"), Qt::LeftButton);
  // Checked without waiting: the refusal has to show before the click returns.
  QVERIFY(control<QFrame>("Error_box")->isVisible());
  QCOMPARE(control<QLabel>("Error_lbl")->text(), error);
  QVERIFY(!login()->isSigningIn());
  QVERIFY(control<QPushButton>("login_btn")->isEnabled());
  // False after 300 ms means that no connection came. Rows that do not name the peer could not
  // reach it anyway; for them isSigningIn() is the check that counts.
  QVERIFY(!peer.server.waitForNewConnection(300));
  QCOMPARE(capture(), nullptr);
}

void LoginViewControllerTest::returnSignsInAndTabDoesNot_data() {
  QTest::addColumn<QString>("field");
  QTest::addColumn<int>("key");
  QTest::addColumn<int>("modifiers");
  // Keyboards have two such keys: Qt reports the main one as Key_Return and the keypad's as
  // Key_Enter with this modifier. Handling just one of them would fail half the rows.
  const int keypad = Qt::KeypadModifier;
  QTest::newRow("Return in the user name") << "edit_Username" << int(Qt::Key_Return) << 0;
  QTest::newRow("Return in the password") << "edit_Password" << int(Qt::Key_Return) << 0;
  QTest::newRow("Return on the remember box") << "rememberCheckbox" << int(Qt::Key_Return) << 0;
  QTest::newRow("keypad Enter in the user name") << "edit_Username" << int(Qt::Key_Enter) << keypad;
  QTest::newRow("keypad Enter in the password") << "edit_Password" << int(Qt::Key_Enter) << keypad;
  QTest::newRow("keypad Enter on the remember box")
      << "rememberCheckbox" << int(Qt::Key_Enter) << keypad;
}

void LoginViewControllerTest::returnSignsInAndTabDoesNot() {
  QFETCH(QString, field);
  QFETCH(int, key);
  QFETCH(int, modifiers);
  start({});
  // A previous failure shows until the next attempt starts.
  type(demoUser(), QString());
  // The password is still empty, so this attempt is refused and leaves the error box up for the
  // real one to clear.
  QTest::mouseClick(control<QPushButton>("login_btn"), Qt::LeftButton);
  QVERIFY(control<QFrame>("Error_box")->isVisible());
  type(demoUser(), kPassword);
  auto* edit = control<QWidget>(field.toLatin1().constData());
  const bool remember = control<QCheckBox>("rememberCheckbox")->isChecked();
  // Becomes null by itself when the screen is deleted, which is checked at the end.
  QPointer<LoginViewController> screen = login();

  // Tab comes first, as it must leave the field without signing in; the focus it moved is then set
  // back for the Return key.
  edit->setFocus();
  QTest::keyClick(edit, Qt::Key_Tab);
  QVERIFY(!login()->isSigningIn());
  QCOMPARE(log_->count("Return was pressed!"), 0);

  edit->setFocus();
  QTest::keyClick(edit, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
  // Signing in, not ticking: the box is left as it was.
  QCOMPARE(control<QCheckBox>("rememberCheckbox")->isChecked(), remember);
  // Exactly one: a key handled both by the field and by the form around it would be logged twice.
  QCOMPARE(log_->count("Return was pressed!"), 1);
  // No event loop has run since the key press, so the service's answer cannot have been taken in
  // yet and the busy state is certain to be seen.
  QVERIFY(login()->isSigningIn());
  QVERIFY(!control<QFrame>("Error_box")->isVisible());
  QVERIFY(!control<QPushButton>("login_btn")->isEnabled());
  QVERIFY(control<ProgressIndicator>("busyIndicator")->isAnimating());
  QVERIFY(control<QPushButton>("cancelSignIn_btn")->isVisible());

  QTRY_VERIFY(capture());
  const QString chatHost = QString::fromStdString(service_->host());
  // Shows what becomes of the service's answer: the address gains its rtmp scheme and port, the
  // missing instances stay as an empty entry, and each stream yields a chat address from the token
  // and its number, so demo_1001 gives channel_id=1001.
  QCOMPARE(
      capture()->received,
      QStringList({"Demo Channel|Second", "rtmp://127.0.0.1:1935/live/", "demo_1001|demo_1002", "",
                   "http://" + chatHost + "/index.php?token=d3m0&channel_id=1001|http://" +
                       chatHost + "/index.php?token=d3m0&channel_id=1002",
                   "plain"}));
  // The screen may be deleted a little after the switch, so its end is waited for.
  QTRY_VERIFY(!screen);
  QCOMPARE(delegate_->loginViewController(), nullptr);
  QVERIFY(!logCarries(kPassword));
}

void LoginViewControllerTest::rememberBoxUpdatesTheRememberedSignIn_data() {
  QTest::addColumn<bool>("rememberBox");
  QTest::addColumn<bool>("throughAccessibility");  // as a screen reader or automation turns it
  QTest::newRow("box on") << true << false;
  QTest::newRow("box off") << false << false;
  // The box starts ticked, so the one toggle in this row turns it off.
  QTest::newRow("box turned off through the accessibility interface") << false << true;
}

void LoginViewControllerTest::rememberBoxUpdatesTheRememberedSignIn() {
  QFETCH(bool, rememberBox);
  QFETCH(bool, throughAccessibility);
  // The previous run remembered another sign-in, which fills the screen.
  start({"1", "old@127.0.0.1:1", "old secret"});
  QCOMPARE(userField()->text(), QStringLiteral("old@127.0.0.1:1"));
  QCOMPARE(passwordField()->text(), QStringLiteral("old secret"));
  QVERIFY(control<QCheckBox>("rememberCheckbox")->isChecked());

  type(demoUser(), kPassword);
  if (throughAccessibility) {
    // This flips the box instead of setting it, so the next line makes sure it ended where the row
    // wants it.
    QVERIFY(test::toggleThroughAccessibility(control<QCheckBox>("rememberCheckbox")));
    QCOMPARE(control<QCheckBox>("rememberCheckbox")->isChecked(), rememberBox);
  } else {
    control<QCheckBox>("rememberCheckbox")->setChecked(rememberBox);
  }
  QTest::mouseClick(control<QPushButton>("login_btn"), Qt::LeftButton);
  QTRY_VERIFY(capture());

  // With the box off, the earlier sign-in is wiped too: the old name and password must not outlive
  // a sign-in that was not to be remembered.
  const Remembered expected =
      rememberBox ? Remembered{"1", demoUser(), kPassword} : Remembered{"0", QString(), QString()};
  QCOMPARE(remembered().remember, expected.remember);
  QCOMPARE(remembered().username, expected.username);
  QCOMPARE(remembered().password, expected.password);

  // The next start fills in what was kept, and signs in to the same host.
  delegate_->applicationShouldTerminate();
  // Not start(), which would write the settings anew and hide what the application saved.
  startAgain();
  QCOMPARE(userField()->text(), expected.username);
  QCOMPARE(passwordField()->text(), expected.password);
  QCOMPARE(control<QCheckBox>("rememberCheckbox")->isChecked(), rememberBox);
  if (rememberBox) {
    // Nothing is typed, so the sign-in succeeds only if name, host and password came back exactly,
    // special characters included.
    QTest::keyClick(passwordField(), Qt::Key_Return);
    QTRY_VERIFY(capture());
  }
  QVERIFY(!logCarries(kPassword));
}

void LoginViewControllerTest::failedSignInLeavesTheSettingsAsTheyWere_data() {
  QTest::addColumn<QString>("user");
  QTest::addColumn<QString>("password");
  QTest::addColumn<QString>("error");  // empty: any reason, as long as one shows
  QTest::newRow("service refuses the password") << "demo@SERVICE"
                                                << "wrong"
                                                << "The username or password is incorrect";
  // The space in front makes it a different user from the one the service knows. If the screen
  // trimmed the name, this row would sign in.
  QTest::newRow("service refuses the user")
      << " demo@SERVICE" << kPassword << "The username or password is incorrect";
  QTest::newRow("nothing listens")
      << "demo@127.0.0.1:1" << kPassword << "Cannot reach 127.0.0.1:1 (connection refused)";
  // No exact text is asked for here, just that one is shown.
  QTest::newRow("no host after @") << "demo@" << kPassword << "";
}

void LoginViewControllerTest::failedSignInLeavesTheSettingsAsTheyWere() {
  QFETCH(QString, user);
  QFETCH(QString, password);
  QFETCH(QString, error);
  // Differs from what is typed in both name and password, and its "1" ticks the box, so an attempt
  // that saved before the service agreed would be noticed.
  const Remembered previous{"1", "kept@127.0.0.1:1", "kept secret"};
  start(previous);
  type(user.replace("SERVICE", QString::fromStdString(service_->host())), password);

  QTest::mouseClick(control<QPushButton>("login_btn"), Qt::LeftButton);
  // An attempt refused on the spot passes at once; the others are waited for.
  QTRY_VERIFY(!login()->isSigningIn());
  QVERIFY(control<QFrame>("Error_box")->isVisible());
  const QString shown = control<QLabel>("Error_lbl")->text();
  if (error.isEmpty()) {
    QVERIFY2(!shown.isEmpty(), "a failure names its reason");
  } else {
    QCOMPARE(shown, error);
  }
  QCOMPARE(remembered().remember, previous.remember);
  QCOMPARE(remembered().username, previous.username);
  QCOMPARE(remembered().password, previous.password);
  QCOMPARE(capture(), nullptr);
  QVERIFY(control<QPushButton>("login_btn")->isEnabled());
  QVERIFY(!userField()->isReadOnly());
  QVERIFY(!control<ProgressIndicator>("busyIndicator")->isAnimating());
  QVERIFY(!control<QPushButton>("cancelSignIn_btn")->isVisible());
  // The cursor is back in the password field, the password selected:
  // typing again replaces it.
  auto* passwordField = control<QLineEdit>("edit_Password");
  // Asks the screen which child holds its focus, which works even when the window is not the
  // active one, as can happen in an automated run.
  QCOMPARE(login()->focusWidget(), passwordField);
  // Equal to the whole password, so nothing of it is left unselected.
  QCOMPARE(passwordField->selectedText(), password);
}

void LoginViewControllerTest::lostPasswordPageIsOnTheHostAfterAt_data() {
  QTest::addColumn<QString>("user");
  QTest::addColumn<QString>("page");  // empty: refused, no page opens
  // Taken from the program's own default, so the rows keep working when that changes.
  const QString onDefault = "http://" + defaultServiceHost() + "/lostpassword";
  QTest::newRow("host after @") << "demo@127.0.0.1:8080"
                                << "http://127.0.0.1:8080/lostpassword";
  // The host is what stands between the first and the second @.
  QTest::newRow("a second @ ends the host") << "demo@live.example@other"
                                            << "http://live.example/lostpassword";
  QTest::newRow("no @") << "demo" << onDefault;
  QTest::newRow("empty field") << "" << onDefault;
  // A slash and a question mark in the host would turn the rest of the address into a path and a
  // query, so the page is refused.
  QTest::newRow("host that would change the address") << "demo@evil.example/x?"
                                                      << "";
}

void LoginViewControllerTest::lostPasswordPageIsOnTheHostAfterAt() {
  QFETCH(QString, user);
  QFETCH(QString, page);
  start({});
  type(user, QString());

  QTest::mouseClick(control<QPushButton>("forgotPass_btn"), Qt::LeftButton);
  if (page.isEmpty()) {
    // The error must come instead of the page, not along with it.
    QCOMPARE(browser_.urls, QStringList());
    QVERIFY(control<QFrame>("Error_box")->isVisible());
    QVERIFY(!control<QLabel>("Error_lbl")->text().isEmpty());
  } else {
    QCOMPARE(browser_.urls, QStringList{page});
    QVERIFY(!control<QFrame>("Error_box")->isVisible());
  }
}

QTcpSocket* LoginViewControllerTest::signInUnanswered(SilentService& peer) {
  start({"0", "", ""});
  type("demo@" + peer.host(), kPassword);
  QTest::mouseClick(control<QPushButton>("login_btn"), Qt::LeftButton);
  // QVERIFY cannot be used in a function that returns a value, so qVerify is called directly: it
  // records the failure and returns false. When the sign-in did not start, the ten-second wait for
  // a connection is skipped.
  if (!QTest::qVerify(login()->isSigningIn(), "login()->isSigningIn()", "", __FILE__, __LINE__) ||
      !QTest::qVerify(peer.server.waitForNewConnection(10000),
                      "peer.server.waitForNewConnection(10000)", "", __FILE__, __LINE__))
    return nullptr;
  // The socket belongs to the peer's server, so the pointer is good only as long as the peer
  // lives.
  return peer.server.nextPendingConnection();
}

void LoginViewControllerTest::productLinkOpensTheProductPage() {
  start({});
  QTest::mouseClick(control<QPushButton>("link_btn"), Qt::LeftButton);
  QCOMPARE(browser_.urls, QStringList{productPage()});
}

// The window goes while the service has not answered yet; the answer that
// comes afterwards must reach no screen.
void LoginViewControllerTest::closingTheWindowDuringASignInIsSafe() {
  SilentService peer;
  QTcpSocket* request = signInUnanswered(peer);
  if (!request) return;

  // Closing comes before destroying, as when a user shuts the window, and the request is still
  // open through both.
  delegate_->window()->close();
  delegate_.reset();

  const QByteArray body = "success=false&message=Too+late.";
  // A complete reply with its true length, 31 bytes for this body, so the client has no reason to
  // keep waiting for more. It is a refusal, which a living screen would have shown as an error.
  request->write(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
      QByteArray::number(body.size()) + "\r\n\r\n" + body);
  // The client hangs up once it has the answer; its result then has no one
  // to go to.
  QTRY_COMPARE_WITH_TIMEOUT(request->state(), QAbstractSocket::UnconnectedState, 10000);
  // Gives a result still queued for the closed screen time to be delivered; a use of the deleted
  // screen would show here.
  QTest::qWait(100);
}

void LoginViewControllerTest::everyControlHasAnAccessibleName() {
  start({});
  const QStringList unnamed = test::controlsWithoutAccessibleName(login());
  // The names of the controls at fault go into the failure message.
  QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(", ")));
}

// Quit while the service has not answered: the request ends with the
// application, not when the service answers or its minute-long time-out
// runs out.
void LoginViewControllerTest::quittingDuringASignInEndsTheRequest() {
  SilentService peer;
  QTcpSocket* request = signInUnanswered(peer);
  if (!request) return;

  // What main() does once the event loop has ended.
  delegate_->applicationShouldTerminate();
  delegate_.reset();

  // Ten seconds is far below the request's own time-out, so passing means that quitting ended it.
  // The peer sees that as its socket becoming unconnected.
  QTRY_COMPARE_WITH_TIMEOUT(request->state(), QAbstractSocket::UnconnectedState, 10000);
}

void LoginViewControllerTest::escapeOrCancelEndsASignInAndReturnOnSignInStartsTheNext_data() {
  QTest::addColumn<QString>("way");
  QTest::newRow("Escape in the password") << "escape";
  QTest::newRow("a click on Cancel") << "click";
  QTest::newRow("Space on the focused Cancel") << "space";
}

// The service keeps silent; Escape, or the Cancel button shown beside the
// busy indicator, gives the form back at once, with no error, and the
// abandoned request is ended. The next sign-in, by Return on the focused
// "Sign in" button (the form's default button), goes through.
void LoginViewControllerTest::escapeOrCancelEndsASignInAndReturnOnSignInStartsTheNext() {
  // The three ways share the checks below, so they have to leave the form in the same state.
  QFETCH(QString, way);
  SilentService peer;
  QTcpSocket* request = signInUnanswered(peer);
  if (!request) return;
  QVERIFY(control<QPushButton>("login_btn")->isDefault());
  auto* cancel = control<QPushButton>("cancelSignIn_btn");
  QVERIFY(cancel->isVisible());
  QVERIFY(cancel->isEnabled());

  if (way == "escape") {
    QTest::keyClick(passwordField(), Qt::Key_Escape);
  } else if (way == "click") {
    QTest::mouseClick(cancel, Qt::LeftButton);
  } else {
    // Space presses the button that has the focus, so the focus has to be moved to Cancel first.
    cancel->setFocus();
    QTest::keyClick(cancel, Qt::Key_Space);
  }
  // These checks do not wait: the form has to be usable again before the key press or click
  // returns, even if the request takes longer to end.
  QVERIFY(!cancel->isVisible());
  QVERIFY(!login()->isSigningIn());
  QVERIFY(control<QPushButton>("login_btn")->isEnabled());
  QVERIFY(!userField()->isReadOnly());
  QVERIFY(!passwordField()->isReadOnly());
  QVERIFY(!control<ProgressIndicator>("busyIndicator")->isAnimating());
  QVERIFY(!control<QFrame>("Error_box")->isVisible());
  QTRY_COMPARE_WITH_TIMEOUT(request->state(), QAbstractSocket::UnconnectedState, 10000);
  // The cancelled attempt's end, whenever it came, reached no one.
  QTest::qWait(100);
  QVERIFY(!control<QFrame>("Error_box")->isVisible());
  QCOMPARE(capture(), nullptr);

  // Typed in full again, because the name from the first attempt points at the silent peer.
  type(demoUser(), kPassword);
  auto* signIn = control<QPushButton>("login_btn");
  signIn->setFocus();
  QTest::keyClick(signIn, Qt::Key_Return);
  QVERIFY(login()->isSigningIn());
  QTRY_VERIFY_WITH_TIMEOUT(capture(), 30000);
  // The first entry holds the channels, enough to show that the real service answered and not the
  // abandoned request.
  QCOMPARE(capture()->received.first(), QStringLiteral("Demo Channel|Second"));
}

void LoginViewControllerTest::pagesWithoutABrowserAreShownInAnAlert_data() {
  QTest::addColumn<QString>("button");
  QTest::addColumn<QString>("message");
  QTest::addColumn<QString>("address");
  QTest::newRow("lost password") << "forgotPass_btn"
                                 << "No web browser could be started for the lost-password page."
                                 << "http://127.0.0.1:8080/lostpassword";
  QTest::newRow("product page") << "link_btn"
                                << "No web browser could be started for the product page."
                                << productPage();
}

// With no handler for web addresses, the offscreen platform starts no
// browser: opening fails as on a desktop without one, and the alert shows
// the address to be copied.
void LoginViewControllerTest::pagesWithoutABrowserAreShownInAnAlert() {
  QFETCH(QString, button);
  QFETCH(QString, message);
  QFETCH(QString, address);
  QList<AlertRequest> alerts;
  // The handler writes into a local list, so it must be taken out again before this function
  // returns.
  setAlertHandler([&](const AlertRequest& alert) { alerts << alert; });
  QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
  QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
  start({});
  type("demo@127.0.0.1:8080", QString());

  QTest::mouseClick(control<QPushButton>(button.toLatin1().constData()), Qt::LeftButton);
  QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser_, "open");
  QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser_, "open");
  setAlertHandler({});
  // Comes before the list is indexed, and also catches an alert shown twice.
  QCOMPARE(alerts.size(), 1);
  QCOMPARE(QString::fromStdString(alerts[0].message), message);
  QCOMPARE(QString::fromStdString(alerts[0].informativeText),
           "Open this address in a web browser:\n" + address);
  QCOMPARE(browser_.urls, QStringList());
}

}  // namespace
}  // namespace orbelle

// Supplies main() with a QApplication, which widgets need. The moc file below is included because
// the Q_OBJECT classes are declared in this source file and not in a header.
QTEST_MAIN(orbelle::LoginViewControllerTest)
#include "LoginViewControllerTest.moc"
