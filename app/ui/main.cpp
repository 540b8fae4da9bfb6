// The orbelle program: the application, its delegate and the event loop.

#include <QApplication>
#include <QIcon>
#include <QSocketNotifier>

#include <getopt.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/ui/LoginViewController.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/MainWindow.h"
#include "app/ui/MessageBoxAlert.h"
#include "capture/ui/CaptureViewController.h"
#include "platform/Alert.h"
#include "platform/SecretFile.h"
#include "remote/ui/RemoteControlApp.h"

#ifndef ORBELLE_VERSION
#error "ORBELLE_VERSION must give the program's version"
#endif

namespace {

void usage(std::FILE* out) {
  std::fputs(
      "usage: orbelle [--help] [--version]\n"
      "       [--remote-control PORT [--remote-control-password-file FILE]]\n"
      "       [Qt options such as -platform NAME or -style NAME]\n"
      "Broadcasts a camera and a microphone live to a channel of the service.\n"
      "--remote-control PORT turns the remote control (obs-websocket 5) on for this run,\n"
      "on PORT of the address the settings give (127.0.0.1 unless changed). Its password\n"
      "is the first line of --remote-control-password-file FILE (a regular file of at most\n"
      "4096 bytes; one other users may read is taken with a warning), else the one kept\n"
      "in the keyring.\n"
      "Settings live in ~/.config/orbelle/Settings.plist ($XDG_CONFIG_HOME/orbelle when set).\n"
      "SIGTERM and Ctrl+C quit as Quit does, the settings saved.\n",
      out);
}

// The standard options every Qt program takes (QGuiApplication, QApplication):
// QApplication reads and removes them itself, so they are let through.
// `takesValue` when the option's value is the next argument.
struct QtOption {
  const char* name;
  bool takesValue;
};
constexpr QtOption kQtOptions[] = {
    {"platform", true},        {"platformpluginpath", true},
    {"platformtheme", true},   {"plugin", true},
    {"qwindowgeometry", true}, {"qwindowicon", true},
    {"qwindowtitle", true},    {"display", true},
    {"geometry", true},        {"style", true},
    {"stylesheet", true},      {"session", true},
    {"reverse", false},        {"widgetcount", false},
    {"nograb", false},         {"dograb", false},
    {"sync", false},
};

// The Qt option `arg` names ("-style", "--style", "-style=fusion"), if any.
const QtOption* qtOption(const char* arg) {
  if (arg[0] != '-') return nullptr;
  const char* name = arg + (arg[1] == '-' ? 2 : 1);
  const std::size_t length = std::strcspn(name, "=");
  for (const QtOption& option : kQtOptions)
    if (std::strlen(option.name) == length && std::strncmp(option.name, name, length) == 0)
      return &option;
  return nullptr;
}

// Answers --help and --version, and refuses what is neither ours nor Qt's,
// before any window system is touched: both must work without a display.
// Returns the exit status when the program is to end here, else -1.
int parseOwnOptions(int argc, char* argv[],
                    std::optional<orbelle::RemoteControlApp::OneRun>& remote) {
  std::vector<char*> own{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (const QtOption* option = qtOption(argv[i])) {
      if (option->takesValue && !std::strchr(argv[i], '=') && i + 1 < argc) ++i;
      continue;
    }
    own.push_back(argv[i]);
  }
  own.push_back(nullptr);
  static const option kOptions[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {"remote-control", required_argument, nullptr, 'R'},
      {"remote-control-password-file", required_argument, nullptr, 'P'},
      {nullptr, 0, nullptr, 0},
  };
  const int count = static_cast<int>(own.size()) - 1;
  optind = 1;
  for (int c; (c = getopt_long(count, own.data(), "hV", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'h': usage(stdout); return 0;
      case 'V': std::printf("orbelle %s\n", ORBELLE_VERSION); return 0;
      case 'R': {
        char* end = nullptr;
        const long port = std::strtol(optarg, &end, 10);
        if (!*optarg || *end || port < 1 || port > 65535) {
          std::fprintf(stderr, "orbelle: --remote-control takes a port from 1 to 65535\n");
          return 2;
        }
        if (!remote) remote.emplace();
        remote->port = static_cast<quint16>(port);
        break;
      }
      case 'P': {
        const orbelle::SecretFile file = orbelle::readSecretFile(
            optarg, std::string("the --remote-control-password-file ") + optarg);
        if (!file.error.empty()) {
          std::fprintf(stderr, "orbelle: %s\n", file.error.c_str());
          return 2;
        }
        if (!file.warning.empty())
          std::fprintf(stderr, "orbelle: warning: %s\n", file.warning.c_str());
        if (!remote) remote.emplace();
        remote->password = file.secret;
        break;
      }
      default: usage(stderr); return 2;
    }
  }
  if (remote && remote->port == 0) {
    std::fprintf(stderr,
                 "orbelle: --remote-control-password-file goes with --remote-control PORT\n");
    return 2;
  }
  if (optind < count) {
    std::fprintf(stderr, "orbelle: unexpected argument '%s'\n", own[optind]);
    usage(stderr);
    return 2;
  }
  return -1;
}

// SIGTERM (a desktop session ending, `kill`) and SIGINT (Ctrl+C in the
// terminal that started it) end the program as the application's own quit
// does, the settings saved. The handler only writes a byte; the event loop
// reads it and quits.
int quitSignalPipe[2] = {-1, -1};

void onQuitSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(quitSignalPipe[1], &byte, 1);
}

void quitOnSignals(QCoreApplication& app) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quitSignalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(quitSignalPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [notifier] {
    notifier->setEnabled(false);
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = onQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int main(int argc, char* argv[]) {
  std::optional<orbelle::RemoteControlApp::OneRun> remote;
  if (const int status = parseOwnOptions(argc, argv, remote); status >= 0) return status;

  // A publication whose server went away must fail its write, not end the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  QApplication app(argc, argv);
  // Names the configuration folder: ~/.config/orbelle.
  QCoreApplication::setApplicationName(QStringLiteral("orbelle"));
  // The desktop entry's name, after the AppStream id: under Wayland the
  // window is matched to its entry (name, icon) by it.
  QGuiApplication::setDesktopFileName(QStringLiteral("org.orbelle.Orbelle"));
  QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/orbelle/orbelle.png")));
  quitOnSignals(app);

  orbelle::ScreenFactory screens{
      [] { return std::make_unique<orbelle::LoginViewController>(); },
      [] { return std::make_unique<orbelle::CaptureViewController>(); },
  };
  orbelle::AppDelegate delegate(std::move(screens));
  orbelle::installMessageBoxAlerts(delegate.window());
  delegate.applicationDidFinishLaunching();
  orbelle::RemoteControlApp remoteControl(delegate, ORBELLE_VERSION);
  remoteControl.begin(std::move(remote));
  // Quit, the window closed, or a signal: clients hear it once.
  QObject::connect(delegate.window(), &orbelle::MainWindow::closing, &remoteControl,
                   &orbelle::RemoteControlApp::exitStarted);
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &remoteControl,
                   &orbelle::RemoteControlApp::exitStarted);
  delegate.window()->show();
  const int status = app.exec();
  orbelle::setAlertHandler({});
  orbelle::setQuestionHandler({});
  return status;
}
