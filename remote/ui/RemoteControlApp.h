#pragma once
// The remote control and the schedule in the running program: the server
// (remote/RemoteControlServer.h) driving the capture screen that shows, the
// "Remote control…" and "Schedule…" entries of the window's menu and their
// sheets, the password in the keyring, and the schedule's once-a-second
// poll. The capture screen is reached only through the small target below,
// so the screens know nothing of it.
//
// UI thread only. The keyring is asked on a thread of its own, and its
// answer comes back queued, dropped when this object is gone.

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <memory>
#include <optional>
#include <string>

#include "remote/RemoteControlServer.h"
#include "remote/Schedule.h"

class QMenu;

namespace orbelle {

class AppDelegate;
class RemoteControlSheet;
class ScheduleSheet;

class RemoteControlApp : public QObject {
  Q_OBJECT

 public:
  // For one run, from the command line: on at `port` with the password of
  // `password` (from a file), whatever the settings say; the settings'
  // choice is left as it was.
  struct OneRun {
    quint16 port = 0;
    std::optional<std::string> password;  // none: the keyring's
  };

  RemoteControlApp(AppDelegate& delegate, std::string version, QObject* parent = nullptr);
  ~RemoteControlApp() override;

  // After the settings were read: adds the menu entries, turns the server
  // on when the settings (or `oneRun`) say so, and arms the schedule.
  void begin(std::optional<OneRun> oneRun = std::nullopt);
  // The application quits: clients hear ExitStarted, the server closes.
  void exitStarted();

  RemoteControlServer& server() { return *server_; }
  // Whether the server is on; the address and the password clients use.
  bool isOn() const { return server_->isListening(); }
  QString address() const;
  const std::string& password() const { return password_; }
  // What the sheet says of the server ("Listening on ws://...", or why not).
  QString statusText() const { return status_; }

  // The sheet's actions. UI thread.
  void turnOn(bool on);
  void makeNewPassword();
  void setSchedule(const Schedule& schedule);
  const SchedulePolicy* schedulePolicy() const { return policy_.get(); }
  // The last thing the schedule said (a missed start, a refused start).
  QString scheduleNews() const { return scheduleNews_; }

  void openRemoteControlSheet();
  void openScheduleSheet();

  // One poll of the schedule (the timer's, and tests' on a moved clock).
  void pollSchedule();
  // The schedule's clock; the local time by default. Set before setSchedule.
  void setScheduleClock(SchedulePolicy::Clock clock) { scheduleClock_ = std::move(clock); }

 signals:
  void changed();

 private:
  class Target;
  // Listens with the password at hand; says why not.
  void listen();
  // The keyring's password, or a new one kept there; then `then`.
  void fetchPassword(bool renew);
  void passwordReady(const std::string& password, const QString& problem);

  AppDelegate& delegate_;
  std::unique_ptr<Target> target_;
  std::unique_ptr<RemoteControlServer> server_;
  std::optional<OneRun> oneRun_;
  std::string password_;  // never logged nor written to a file
  QString status_;
  bool wanted_ = false;
  bool asking_ = false;
  QTimer scheduleTimer_;
  SchedulePolicy::Clock scheduleClock_;
  std::unique_ptr<SchedulePolicy> policy_;
  QString scheduleNews_;
  QPointer<RemoteControlSheet> remoteSheet_;
  QPointer<ScheduleSheet> scheduleSheet_;
};

}  // namespace orbelle
