#include "app/ui/AppDelegate.h"

#include <QAction>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMenuBar>
#include <QTimer>

#include <cassert>

#include "app/Destinations.h"
#include "app/RecordingFiles.h"
#include "app/ui/HelpWindows.h"
#include "app/ui/MainWindow.h"
#include "app/ui/WebBrowser.h"
#include "platform/Alert.h"
#include "platform/SecretStore.h"

namespace orbelle {
namespace {

AppDelegate* current = nullptr;

}  // namespace

AppDelegate::AppDelegate(ScreenFactory screens, SettingsStore::Location settingsLocation)
    : screens_(std::move(screens)),
      settings_(std::move(settingsLocation)),
      window_(std::make_unique<MainWindow>()) {
  assert(!current && "one application delegate at a time");
  current = this;
  QGuiApplication::setQuitOnLastWindowClosed(applicationShouldTerminateAfterLastWindowClosed());
  window_->setCloseGuard([this] { return applicationMayQuit(); });
  connect(window_.get(), &MainWindow::closing, this, &AppDelegate::applicationShouldTerminate);
  connect(window_->findChild<QAction*>(QStringLiteral("actionOpenRecordings")), &QAction::triggered,
          this, [this] { openFolder(this, recordingFolder(*record_folder())); });
  connect(qApp, &QCoreApplication::aboutToQuit, this, &AppDelegate::applicationShouldTerminate);
  connectHelpMenu();
}

void AppDelegate::connectHelpMenu() {
  const auto action = [this](const char* name) {
    return window_->findChild<QAction*>(QLatin1String(name));
  };
  connect(action("actionUserGuide"), &QAction::triggered, this, [] { openUserGuide(); });
  // One window of each kind: asked again, the open one comes forward.
  const auto raise = [](QWidget* w) {
    w->show();
    w->raise();
    w->activateWindow();
  };
  connect(action("actionShortcuts"), &QAction::triggered, this, [this, raise] {
    if (!shortcutsWindow_) {
      shortcutsWindow_ = new ShortcutsWindow(window_->findChildren<QAction*>(), window_.get());
      shortcutsWindow_->setAttribute(Qt::WA_DeleteOnClose);
    }
    raise(shortcutsWindow_);
  });
  connect(action("actionAbout"), &QAction::triggered, this, [this, raise] {
    if (!aboutWindow_) {
      aboutWindow_ = new AboutWindow(window_.get());
      aboutWindow_->setAttribute(Qt::WA_DeleteOnClose);
    }
    raise(aboutWindow_);
  });
  connect(action("actionCopyLog"), &QAction::triggered, this, &AppDelegate::copyDiagnosticLog);
}

// Besides what the log itself keeps out, whatever secret the program holds
// now is masked in the copy: the password and every stream key.
void AppDelegate::copyDiagnosticLog() {
  QStringList secrets{*password()};
  for (const auto& [id, key] : settings_.streamKeys()) secrets << key;
  const QString text = diagnosticLogText(secrets);
  QGuiApplication::clipboard()->setText(text);
  const auto lines = text.count(QLatin1Char('\n'));
  showAlert({"The diagnostic log is on the clipboard.",
             QStringLiteral("%1 recent line(s), keys and passwords masked: paste them into your "
                            "bug report.")
                 .arg(lines)
                 .toStdString()});
}

AppDelegate::~AppDelegate() {
  // The screens go with the window, before the settings they may refer to.
  window_.reset();
  current = nullptr;
}

AppDelegate* AppDelegate::instance() { return current; }

// The window first: the keyring may be locked and its prompt wait for the
// user, so the login screen shows from the file alone and the password comes
// into it once the keyring has answered.
void AppDelegate::applicationDidFinishLaunching() {
  settings_.readSettingsFile();
  hideCapture();
  settings_.readSecretsLater(this, [this](SecretStatus status) { keyringAnswered(status); });
}

void AppDelegate::keyringAnswered(SecretStatus status) {
  if (loginViewController_) loginViewController_->keyringAnswered();
  // Without a keyring nothing is kept beyond this run: said once, in words,
  // and only when it matters now (a sign-in or keys remembered); what is
  // kept meanwhile (the user name, "Remember me") stays as it is.
  if (status == SecretStatus::NoService) {
    bool matters = *remember() == QLatin1String("1");
    for (const DestinationEntry& entry : parseDestinations(*destinations()))
      matters = matters || keepsASecret(entry);
    if (matters && settings_.takeNoKeyringNotice())
      showAlert({SettingsStore::kNoKeyringMessage, SettingsStore::kNoKeyringDetail});
    return;
  }
  explainMissingPassword();
}

void AppDelegate::explainMissingPassword() {
  const QString problem = settings_.passwordReadProblem();
  if (problem.isEmpty()) return;
  showAlert({problem.toStdString(),
             "Type the password to sign in; with \"Remember me\" ticked it is kept again when "
             "ORBELLE quits."});
}

bool AppDelegate::applicationMayQuit() {
  if (terminated_ || !captureViewController_ || !captureViewController_->isLive()) return true;
  // A second Quit while the question is open adds nothing: the first answer
  // decides.
  if (asking_) return false;
  asking_ = true;
  const QuestionAnswer answer = askQuestion(
      QuestionRequest{"You are live. Stop the broadcast and quit?", "", "Stop and quit", "Cancel"});
  asking_ = false;
  return answer == QuestionAnswer::Accept;
}

bool AppDelegate::applicationShouldTerminate() {
  if (terminated_) return true;
  terminated_ = true;
  // The broadcast is asked to stop before anything else: tearing the capture
  // down first would leave a capture thread blocked in a write to a stalled
  // link, and the window with it. The stop returns at once.
  if (captureViewController_) captureViewController_->stopBroadcast();
  // Gone from the screen now; what follows (the settings, the capture's
  // teardown, the broadcast's drain at destruction) needs no window.
  window_->hide();
  // A start-up read still waiting (a prompt open) has nothing left to fill.
  settings_.stopReadingSecrets();
  saveAtTermination();
  if (captureViewController_) captureViewController_->closeView();
  return true;
}

// The save at termination. The keyring may hold it up for as long as its
// prompt stays open; the window goes on repainting and a broadcast on
// running meanwhile, and the application ends only once the keyring has
// answered (or the wait's bound has passed). A password that could not be
// kept is said now: the next start could not fill it in.
void AppDelegate::saveAtTermination() {
  writeXmlSettings();
  const QString problem = settings_.passwordSaveProblem();
  if (problem == QLatin1String(SettingsStore::kNoKeyringMessage)) {
    showAlert({problem.toStdString(), SettingsStore::kNoKeyringDetail});
  } else if (!problem.isEmpty()) {
    showAlert({problem.toStdString(),
               "The next start will not fill it in; type it again at the next sign-in."});
  }
}

void AppDelegate::hideCapture() {
  ScreenController* login = screens_.createLogin().release();
  retire(loginViewController_);
  loginViewController_ = login;
  present(login);
  login->initView();
  retire(captureViewController_);
}

void AppDelegate::hideLogin() {
  ScreenController* capture = screens_.createCapture().release();
  retire(captureViewController_);
  captureViewController_ = capture;
  if (loginViewController_) loginViewController_->hide();
  present(capture);
  capture->initView();
  retire(loginViewController_);
}

void AppDelegate::setChannels(const QStringList& channels, const QString& host,
                              const QStringList& streams, const QStringList& instances,
                              const QStringList& chats, const QString& serverType) {
  if (captureViewController_) {
    captureViewController_->setChannles(channels, host, streams, instances, chats, serverType);
  }
}

// The window is never resized by a switch: each screen keeps the size its
// layout gives it, with its origin at the content view's corner.
void AppDelegate::present(ScreenController* screen) {
  screen->setParent(window_->contentView());
  screen->move(0, 0);
  screen->show();
}

void AppDelegate::retire(QPointer<ScreenController>& screen) {
  if (!screen) return;
  screen->hide();
  screen->deleteLater();
  screen = nullptr;
}

}  // namespace orbelle
