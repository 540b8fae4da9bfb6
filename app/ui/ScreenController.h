#pragma once
// What the application delegate needs of the two screens that take turns in
// the main window: the login screen and the capture screen. A controller is
// its own view; the delegate puts it into the window, prepares it, and
// releases it once the other screen has taken its place.

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

namespace orbelle {

class ScreenController : public QWidget {
  Q_OBJECT

 public:
  using QWidget::QWidget;

  // Prepares the screen; called once, right after its view was put into the
  // window.
  virtual void initView() = 0;

  // Login screen: the keyring's start-up read has answered; a remembered
  // password it gave goes into an empty password field.
  virtual void keyringAnswered() {}

  // Capture screen: its teardown, at log-out and when the application quits.
  virtual void closeView() {}

  // Capture screen: whether a broadcast is on (connecting, publishing, or
  // lost and waiting to reconnect), so that quitting asks first.
  virtual bool isLive() const { return false; }
  // Capture screen: ends the broadcast, whatever its state, and returns at
  // once; what is left to send drains off the UI thread. The first step of
  // quitting, before anything is torn down.
  virtual void stopBroadcast() {}

  // Capture screen: the sign-in's results, handed on by the delegate's
  // setChannels. The lists line up by position (one entry per channel).
  virtual void setChannles(const QStringList& channels, const QString& host,
                           const QStringList& streams, const QStringList& instances,
                           const QStringList& chats, const QString& serverType) {}
};

// How the delegate makes a fresh screen each time one is shown.
struct ScreenFactory {
  std::function<std::unique_ptr<ScreenController>()> createLogin;
  std::function<std::unique_ptr<ScreenController>()> createCapture;
};

}  // namespace orbelle
