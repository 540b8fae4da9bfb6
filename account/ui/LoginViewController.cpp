#include "account/ui/LoginViewController.h"

#include <QKeyEvent>
#include <QPalette>
#include <QPromise>

#include <system_error>
#include <thread>
#include <utility>

#include "account/QAuthentication.h"
#include "account/ServiceEndpoints.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/WebBrowser.h"
#include "platform/Log.h"
#include "ui_LoginViewController.h"

namespace orbelle {
namespace {

// Only spaces and tabs count here: a name or password made of line breaks
// goes to the service, which refuses it with its own reason.
bool isBlank(const QString& text) {
  for (QChar c : text) {
    if (c != u' ' && c != u'\t') return false;
  }
  return true;
}

void recolourTitle(QAbstractButton* button, const QColor& colour) {
  QPalette palette = button->palette();
  for (auto role : {QPalette::ButtonText, QPalette::WindowText}) {
    palette.setColor(QPalette::Active, role, colour);
    palette.setColor(QPalette::Inactive, role, colour);
  }
  button->setPalette(palette);
}

}  // namespace

LoginViewController::LoginViewController(QWidget* parent)
    : ScreenController(parent), ui(std::make_unique<Ui::LoginViewController>()) {
  ui->setupUi(this);
  ui->Error_box->hide();
  ui->busyIndicator->hide();
  ui->cancelSignIn_btn->hide();

  connect(ui->login_btn, &QPushButton::clicked, this, &LoginViewController::login_btnClick);
  connect(ui->forgotPass_btn, &QPushButton::clicked, this,
          &LoginViewController::forgotPass_btnClick);
  connect(ui->link_btn, &QPushButton::clicked, this, &LoginViewController::link_btnClick);
  connect(ui->cancelSignIn_btn, &QPushButton::clicked, this, &LoginViewController::cancelSignIn);
  // Return ends the editing of either field and signs in; Tab or a click
  // elsewhere only moves the focus.
  connect(ui->edit_Username, &QLineEdit::returnPressed, this,
          &LoginViewController::controlTextDidEndEditing);
  connect(ui->edit_Password, &QLineEdit::returnPressed, this,
          &LoginViewController::controlTextDidEndEditing);
}

// Quitting while a sign-in waits must not leave the worker blocked in the
// request, holding the process, until the service answers or the time-out
// ends it: the request is stopped at once and the worker waited for. Its
// result is then delivered to no one: the watcher, a child, goes with this
// screen before the event that would report the end is handled.
LoginViewController::~LoginViewController() {
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

void LoginViewController::initView() {
  recolourTitle(ui->forgotPass_btn, Qt::blue);
  recolourTitle(ui->link_btn, Qt::white);
  myAppDelegate = AppDelegate::instance();
  if (myAppDelegate && *myAppDelegate->remember() == QLatin1String("1")) {
    ui->edit_Username->setText(*myAppDelegate->username());
    ui->edit_Password->setText(*myAppDelegate->password());
    passwordFromFile_ = *myAppDelegate->password();
    ui->rememberCheckbox->setChecked(true);
    rememberedAtStart_ = true;
  }
}

// What the user typed or ticked meanwhile stays: the keyring only fills the
// field that is still as the start left it (empty, or holding an older
// settings file's password, which the keyring's replaces), for the name it
// was asked about.
void LoginViewController::keyringAnswered() {
  if (!myAppDelegate || isSigningIn()) return;
  if (*myAppDelegate->remember() != QLatin1String("1")) {
    if (std::exchange(rememberedAtStart_, false)) ui->rememberCheckbox->setChecked(false);
    return;
  }
  const QString shown = ui->edit_Password->text();
  if ((shown.isEmpty() || shown == std::exchange(passwordFromFile_, QString())) &&
      ui->edit_Username->text() == *myAppDelegate->username())
    ui->edit_Password->setText(*myAppDelegate->password());
}

void LoginViewController::login_btnClick() { authenticate(); }

void LoginViewController::controlTextDidEndEditing() {
  authenticate();
  logLine("Return was pressed!");
}

void LoginViewController::authenticate() {
  if (Authentication) return;
  myAppDelegate = AppDelegate::instance();
  ui->Error_box->hide();

  const QString user = ui->edit_Username->text();
  const QString password = ui->edit_Password->text();
  if (user.isEmpty() || password.isEmpty()) {
    showError(QStringLiteral("Please insert username or password"));
    return;
  }
  if (isBlank(user) || isBlank(password)) {
    showError(QStringLiteral("The username or password is incorrect"));
    return;
  }

  // authenticate() blocks for as long as the service takes, up to its
  // time-out: it runs on a thread of its own, which holds the client and the
  // promise for as long as it needs them, and the watcher brings the answer
  // back to the UI thread.
  Authentication = std::make_shared<QAuthentication>();
  attemptUser_ = user;
  attemptPassword_ = password;
  QPromise<bool> promise;
  // A watcher of its own for each attempt: a cancelled attempt's watcher
  // goes with the events it still had to deliver.
  watcher_ = new QFutureWatcher<bool>(this);
  connect(watcher_, &QFutureWatcherBase::finished, this, [this] { signInFinished(); });
  watcher_->setFuture(promise.future());
  promise.start();
  try {
    // The previous worker has handed its result over (Authentication was
    // clear): replacing it waits at most for its last steps.
    worker_ = std::jthread([client = Authentication, promise = std::move(promise), user,
                            password](std::stop_token stop) mutable {
      promise.addResult(client->authenticate(user, password, stop));
      promise.finish();
    });
  } catch (const std::system_error& e) {
    Authentication.reset();
    delete std::exchange(watcher_, nullptr);
    showError(QString::fromLocal8Bit(e.what()));
    return;
  }
  setBusy(true);
}

// UI thread, from the watcher: the worker is done with the client and only
// drops its own reference afterwards.
void LoginViewController::signInFinished() {
  // A request that never started (no thread could be made) was handled then.
  if (!Authentication) return;
  const bool succeeded = watcher_->future().resultCount() > 0 && watcher_->result();
  // Deleted once its signal has returned.
  std::exchange(watcher_, nullptr)->deleteLater();
  const std::shared_ptr<QAuthentication> client = std::exchange(Authentication, nullptr);
  const QString user = std::exchange(attemptUser_, QString());
  const QString password = std::exchange(attemptPassword_, QString());
  setBusy(false);

  if (!succeeded) {
    showError(client->error_message());
    // Most often the password was mistyped: the cursor goes back to it,
    // the whole of it selected, so that typing again replaces it.
    ui->edit_Password->setFocus(Qt::OtherFocusReason);
    ui->edit_Password->selectAll();
    return;
  }
  AppDelegate* delegate = myAppDelegate;
  if (!delegate) return;

  const bool remember = ui->rememberCheckbox->isChecked();
  *delegate->remember() = remember ? QStringLiteral("1") : QStringLiteral("0");
  *delegate->username() = remember ? user : QString();
  *delegate->password() = remember ? password : QString();
  // Kept now, not only at quit: a crash or a kill after the sign-in must
  // not forget it. The file at once; the password goes to the keyring off
  // this thread.
  delegate->saveSettings();
  if (remember) delegate->settings().savePasswordLater();

  const QStringList channels = client->channels();
  const QString host = client->host();
  const QStringList streams = client->streams();
  const QStringList instances = client->instances();
  const QStringList chats = client->chats();
  const QString serverType = client->server_type();

  // The delegate deletes this screen once control is back in the event loop;
  // from here on only the delegate and the results above are used.
  delegate->hideLogin();
  delegate->setChannels(channels, host, streams, instances, chats, serverType);
}

void LoginViewController::cancelSignIn() {
  if (!Authentication) return;
  // The form is given back now, not when the request has wound down: the
  // worker is told to stop and left to finish on its own (a name lookup
  // under way may hold it a while); the next attempt or the screen's end
  // waits for it. Its result goes to no one: the attempt's watcher goes
  // here, with any event it had yet to deliver.
  worker_.request_stop();
  delete std::exchange(watcher_, nullptr);
  Authentication.reset();
  attemptUser_.clear();
  attemptPassword_.clear();
  setBusy(false);
  ui->edit_Password->setFocus();
}

void LoginViewController::keyPressEvent(QKeyEvent* event) {
  // Escape reaches the screen from whichever of its controls has the focus
  // (none of them takes it for itself).
  if (event->key() == Qt::Key_Escape && isSigningIn()) {
    cancelSignIn();
    event->accept();
    return;
  }
  // The remember box leaves Return to the screen; the fields handle it
  // themselves (returnPressed) and pass it on too, so only the box's is
  // taken here.
  const bool returnKey = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (returnKey && focusWidget() == ui->rememberCheckbox) {
    controlTextDidEndEditing();
    event->accept();
    return;
  }
  ScreenController::keyPressEvent(event);
}

void LoginViewController::setBusy(bool busy) {
  // The window stays live during a request, but what the request was sent
  // with stays as it is until the answer.
  ui->login_btn->setEnabled(!busy);
  ui->rememberCheckbox->setEnabled(!busy);
  ui->edit_Username->setReadOnly(busy);
  ui->edit_Password->setReadOnly(busy);
  ui->busyIndicator->setVisible(busy);
  ui->cancelSignIn_btn->setVisible(busy);
  if (busy) {
    ui->busyIndicator->startAnimation();
  } else {
    ui->busyIndicator->stopAnimation();
  }
}

void LoginViewController::showError(const QString& text) {
  ui->Error_lbl->setText(text);
  ui->Error_box->show();
}

void LoginViewController::forgotPass_btnClick() {
  // The page is on the service host the user name names after "@", if any.
  const ServiceAccount account = splitUserName(ui->edit_Username->text());
  QString why;
  const QString host = addressHost(account.serviceHost, &why);
  if (host.isEmpty()) {
    showError(why);
    return;
  }
  openInWebBrowser(lostPasswordPage(host), QStringLiteral("the lost-password page"));
}

void LoginViewController::link_btnClick() {
  openInWebBrowser(productPage(), QStringLiteral("the product page"));
}

}  // namespace orbelle
