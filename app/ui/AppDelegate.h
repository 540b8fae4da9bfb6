#pragma once
// The root of the running application. It owns the settings, the main window
// and whichever screen shows in it (the login screen until a sign-in
// succeeds, then the capture screen until log-out), switches between the two,
// and saves the settings when the application ends (the file also whenever a
// screen asks, see saveSettings).
//
// Everything here runs on the UI thread. The keyring is asked on a worker:
// at start-up without waiting for it, at quit keeping this thread turning
// until it answers (see SettingsStore).

#include <QObject>
#include <QPointer>

#include <memory>

#include "app/SettingsStore.h"
#include "app/ui/ScreenController.h"

namespace orbelle {

class MainWindow;

class AppDelegate : public QObject {
  Q_OBJECT

 public:
  // Needs the QApplication. Creates the window (not yet shown) and the
  // settings values (one per row of app/SettingsTable.h), still empty. There is one delegate at a
  // time.
  explicit AppDelegate(ScreenFactory screens, SettingsStore::Location settingsLocation =
                                                  SettingsStore::standardLocation());
  ~AppDelegate() override;

  // The application's delegate, reachable from anywhere; null when none lives.
  static AppDelegate* instance();

  // Start-up: reads the settings file, shows the login screen, and returns;
  // the keyring is read meanwhile, off the UI thread, in one request. Once it
  // answered, the password goes into the login form (unless one was typed),
  // and a remembered sign-in whose password the keyring did not give says
  // why in an alert; with no keyring at all that is said instead, once a
  // run and in words, "Remember me" and the user name kept.
  void applicationDidFinishLaunching();

  // Asked before quitting begins (Quit, Ctrl+Q, closing the window): while
  // the capture screen is live, the user is asked "You are live. Stop the
  // broadcast and quit?"; Cancel answers false and nothing changes.
  bool applicationMayQuit();

  // The termination steps: ends any broadcast (at once; its tail drains off
  // the UI thread), hides the window, saves the settings, then closes the
  // capture screen if one shows. Runs once, however the application ends
  // (Quit, closing the window, or the application quitting); never refuses.
  // The screens, and with them a broadcast still draining, are destroyed
  // with the delegate, after the window is gone.
  bool applicationShouldTerminate();
  // Closing the window ends the application.
  bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }

  // Shows a fresh login screen in place of the capture screen (start-up and
  // log-out). Shows a fresh capture screen in place of the login screen (after
  // a sign-in). The screen replaced is deleted only once control is back in
  // the event loop, so it may ask for the switch from inside its own handler
  // and go on running that handler.
  void hideCapture();
  void hideLogin();

  // Hands the sign-in's results to the capture screen's setChannles, in the
  // same order.
  void setChannels(const QStringList& channels, const QString& host, const QStringList& streams,
                   const QStringList& instances, const QStringList& chats,
                   const QString& serverType);

  void readXmlSettings() { settings_.readXmlSettings(); }
  void writeXmlSettings() { settings_.writeXmlSettings(); }

  // Saves the settings file now, the keyring left alone (see
  // SettingsStore::writeSettingsFile), so that what the user has just
  // confirmed (a sheet's OK, a broadcast's start) outlives a crash or a
  // kill. Quick enough for a button's handler; a failed write is logged.
  void saveSettings() { settings_.writeSettingsFile(); }

  // The settings values; screens change them in place (see Setting).
#define ORBELLE_DELEGATE_SETTING(accessor, key, fallback, ...) \
  Setting accessor() const { return settings_.accessor(); }
  ORBELLE_SETTINGS(ORBELLE_DELEGATE_SETTING)
#undef ORBELLE_DELEGATE_SETTING
  SettingsStore& settings() { return settings_; }

  MainWindow* window() const { return window_.get(); }
  ScreenController* loginViewController() const { return loginViewController_; }
  ScreenController* captureViewController() const { return captureViewController_; }

 private:
  // The save at termination (see the .cpp).
  void saveAtTermination();
  void keyringAnswered(SecretStatus status);
  void explainMissingPassword();
  void present(ScreenController* screen);
  // The Help menu's actions.
  void connectHelpMenu();
  void copyDiagnosticLog();
  static void retire(QPointer<ScreenController>& screen);

  ScreenFactory screens_;
  SettingsStore settings_;
  std::unique_ptr<MainWindow> window_;
  // Both are children of the window's content view, so that a screen still
  // waiting for its deferred deletion goes with the window at the latest.
  QPointer<ScreenController> loginViewController_;
  QPointer<ScreenController> captureViewController_;
  // The Help menu's windows while they are open (they delete themselves).
  QPointer<QWidget> shortcutsWindow_;
  QPointer<QWidget> aboutWindow_;
  bool terminated_ = false;
  bool asking_ = false;  // the quit question is open
};

}  // namespace orbelle
