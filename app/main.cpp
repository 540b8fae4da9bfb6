// The orbelle program: the application, its delegate and the event loop.

#include <QApplication>
#include <QIcon>

#include <csignal>
#include <memory>
#include <utility>

#include "account/LoginViewController.h"
#include "app/AppDelegate.h"
#include "app/MainWindow.h"
#include "app/MessageBoxAlert.h"
#include "capture/CaptureViewController.h"
#include "platform/Alert.h"

int main(int argc, char* argv[]) {
  // A publication whose server went away must fail its write, not end the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  QApplication app(argc, argv);
  // Names the configuration folder: ~/.config/orbelle.
  QCoreApplication::setApplicationName(QStringLiteral("orbelle"));
  QGuiApplication::setDesktopFileName(QStringLiteral("orbelle"));
  QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/orbelle/orbelle.png")));

  orbelle::ScreenFactory screens{
      [] { return std::make_unique<orbelle::LoginViewController>(); },
      [] { return std::make_unique<orbelle::CaptureViewController>(); },
  };
  orbelle::AppDelegate delegate(std::move(screens));
  orbelle::installMessageBoxAlerts(delegate.window());
  delegate.applicationDidFinishLaunching();
  delegate.window()->show();
  const int status = app.exec();
  orbelle::setAlertHandler({});
  return status;
}
