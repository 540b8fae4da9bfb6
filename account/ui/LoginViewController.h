#pragma once
// The login screen: the user name and password, the remember box, the
// sign-in button, the lost-password and product links, and the error box.
// It checks the input, signs in through QAuthentication, and on success
// keeps or forgets the sign-in in the settings and hands the account's
// channels to the capture screen through the application delegate.
//
// The sign-in request runs on a worker thread so that the window stays live
// for as long as the service takes to answer; the result is handled back on
// the UI thread. Escape, or the Cancel button beside the busy indicator,
// cancels it and gives the form back at once; a screen destroyed
// mid-request (the application quitting) ends the request too. Everything
// else here runs on the UI thread.

#include <QFutureWatcher>
#include <QString>

#include <memory>
#include <thread>

#include "app/ui/ScreenController.h"

namespace Ui {
class LoginViewController;
}

namespace orbelle {

class AppDelegate;
class QAuthentication;

class LoginViewController : public ScreenController {
  Q_OBJECT

 public:
  explicit LoginViewController(QWidget* parent = nullptr);
  ~LoginViewController() override;

  // Colours the two links and fills in a remembered sign-in.
  void initView() override;
  // Fills in the remembered password once the keyring gave it, unless the
  // field was typed in meanwhile; unticks "Remember me" when the sign-in can
  // no longer be remembered.
  void keyringAnswered() override;

  // Checks the fields and, when they pass, starts one sign-in. Does nothing
  // while a sign-in is already under way.
  void authenticate();

  // True from the start of a sign-in request until its result was handled
  // or the sign-in was cancelled.
  bool isSigningIn() const { return Authentication != nullptr; }

  // Ends the sign-in under way, if any, and gives the form back at once,
  // with no error shown. Escape and the Cancel button do this.
  void cancelSignIn();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void login_btnClick();
  // Return (or the keypad's Enter) in either text field or on the remember
  // box; leaving a field by Tab or a click does not sign in.
  void controlTextDidEndEditing();
  void forgotPass_btnClick();
  void link_btnClick();

  // UI thread, once the worker has finished with `Authentication`.
  void signInFinished();
  void setBusy(bool busy);
  void showError(const QString& text);

  std::unique_ptr<Ui::LoginViewController> ui;
  // The client of the sign-in under way, else null. Shared with the worker
  // thread, which alone touches it until the watcher reports the end; the
  // worker's own reference keeps it alive if this screen goes first.
  std::shared_ptr<QAuthentication> Authentication;
  // What the request under way was sent with: the remembered sign-in is
  // taken from these, not from fields the user may have edited meanwhile.
  QString attemptUser_;
  // "Remember me" was ticked from the settings, not by the user.
  bool rememberedAtStart_ = false;
  // The password the form was filled with from the settings file (an older
  // file's "password" entry), which the keyring's gives way to.
  QString passwordFromFile_;
  QString attemptPassword_;
  // The watcher of the sign-in under way, else null; a child of this
  // screen. When the attempt is cancelled, or the screen destroyed
  // mid-request, the watcher goes and the worker's result is delivered to
  // no one.
  QFutureWatcher<bool>* watcher_ = nullptr;
  AppDelegate* myAppDelegate = nullptr;
  // The thread of the latest sign-in request. Declared last, so that it is
  // stopped and joined first when the screen goes (see the destructor).
  std::jthread worker_;
};

}  // namespace orbelle
