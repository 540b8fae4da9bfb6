/*
 * Connects the remote-control server and the broadcast schedule to the window's capture screen,
 * and keeps their settings. begin adds the menu, then turns on what the settings or a one-time run
 * ask for. The server needs a password first: fetchPassword gets it on the keyring thread,
 * passwordReady takes it back on the application's thread, and listen opens the port. The schedule
 * runs apart from that: a timer polls its policy each second, and the answer goes through the same
 * Target that the server drives.
 */
#include "remote/ui/RemoteControlApp.h"

#include <QCoreApplication>
#include <QMenu>
#include <QMenuBar>

#include <thread>

#include "app/ui/AppDelegate.h"
#include "app/ui/MainWindow.h"
#include "capture/ui/CaptureViewController.h"
#include "platform/Alert.h"
#include "platform/Log.h"
#include "platform/SecretStore.h"
#include "remote/RemoteControlProtocol.h"
#include "remote/ui/RemoteControlSheets.h"

namespace orbelle {

// The capture screen that shows, if any, as the server's target.
class RemoteControlApp::Target : public RemoteControlTarget {
 public:
  explicit Target(AppDelegate& delegate) : delegate_(delegate) {}

  // The screen is looked up afresh on each call, since it may come and go with signing in; no
  // pointer to it is kept between calls.
  std::string startStream() override {
    CaptureViewController* s = screen();
    if (!s) return "ORBELLE is not signed in: sign in on its window first.";
    QString refusal;
    s->startStreamFrom(&refusal);
    return refusal.toStdString();
  }
  void stopStream() override {
    if (CaptureViewController* s = screen()) s->stopStream();
  }
  Broadcast::State state() const override {
    const CaptureViewController* s = screen();
    return s ? s->broadcastControl().state() : Broadcast::State::Idle;
  }
  Broadcast::Health health() const override {
    const CaptureViewController* s = screen();
    return s ? s->broadcastControl().health() : Broadcast::Health{};
  }

 private:
  // Null when there is no controller or when it is of another class; the callers above then answer
  // as if idle.
  CaptureViewController* screen() const {
    return qobject_cast<CaptureViewController*>(delegate_.captureViewController());
  }
  AppDelegate& delegate_;
};

namespace {
// A keyring's answer waited for on a thread of its own; stopped (its prompt
// dismissed) when the application ends first.
std::jthread& keyringThread() {
  // One thread object for the whole program, so a new request has to finish with the previous one
  // before it can take its place. It has no lock of its own.
  static std::jthread thread;
  return thread;
}
}  // namespace

// server_ is built from *target_, so the class must declare target_ before it: members are
// initialised in the order of declaration, not of this list.
RemoteControlApp::RemoteControlApp(AppDelegate& delegate, std::string version, QObject* parent)
    : QObject(parent),
      delegate_(delegate),
      target_(std::make_unique<Target>(delegate)),
      server_(std::make_unique<RemoteControlServer>(*target_, std::move(version), this)),
      scheduleClock_([] { return QDateTime::currentDateTime(); }) {
  scheduleTimer_.setInterval(1000);
  connect(&scheduleTimer_, &QTimer::timeout, this, &RemoteControlApp::pollSchedule);
  connect(server_.get(), &RemoteControlServer::clientsChanged, this, &RemoteControlApp::changed);
}

RemoteControlApp::~RemoteControlApp() {
  server_->close();
  if (keyringThread().joinable()) {
    // The stop token reaches the SecretStore calls, so that a keyring prompt still open can be
    // given up; join then waits for the thread to return.
    keyringThread().request_stop();
    keyringThread().join();
  }
}

void RemoteControlApp::begin(std::optional<OneRun> oneRun) {
  if (MainWindow* window = delegate_.window()) {
    // Before a Help menu, which stays last.
    QMenu* menu = new QMenu(QStringLiteral("&Broadcast"), window->menuBar());
    // Stays null when no Help menu is found, and insertMenu then appends the new menu at the end.
    QAction* before = nullptr;
    for (QAction* action : window->menuBar()->actions())
      if (action->menu() && action->menu()->objectName().contains(QLatin1String("Help")))
        before = action;
    window->menuBar()->insertMenu(before, menu);
    menu->setObjectName(QStringLiteral("broadcastMenu"));
    QAction* remote = menu->addAction(QStringLiteral("Remote control\u2026"), this,
                                      &RemoteControlApp::openRemoteControlSheet);
    remote->setObjectName(QStringLiteral("remoteControlAction"));
    QAction* schedule = menu->addAction(QStringLiteral("Schedule\u2026"), this,
                                        &RemoteControlApp::openScheduleSheet);
    schedule->setObjectName(QStringLiteral("scheduleAction"));
  }
  oneRun_ = std::move(oneRun);
  if (oneRun_) {
    // A one-time run sets wanted_ directly instead of calling turnOn. A password it brings is used
    // as it is, without asking the keyring.
    wanted_ = true;
    if (oneRun_->password)
      passwordReady(*oneRun_->password, {});
    else
      fetchPassword(false);
  } else if (delegate_.remote_control()->toInt() != 0) {
    turnOn(true);
  }
  // Armed in a one-time run too. Text that cannot be read, or "off", leaves the timer stopped.
  if (const auto s = Schedule::fromText(delegate_.schedule()->toStdString());
      s && s->kind != Schedule::Kind::Off)
    setSchedule(*s);
}

void RemoteControlApp::exitStarted() {
  if (!server_->isListening() && !scheduleTimer_.isActive()) return;
  // Must come before close, which drops the clients that are to hear of the exit.
  server_->exitStarted();
  server_->close();
  // Keeps the schedule from starting a broadcast while the application quits.
  scheduleTimer_.stop();
}

QString RemoteControlApp::address() const {
  if (!server_->isListening()) return {};
  return QStringLiteral("ws://%1:%2").arg(server_->address().toString()).arg(server_->port());
}

void RemoteControlApp::turnOn(bool on) {
  // Set before the password is asked for, because passwordReady reads it when the answer comes.
  // Turned off in the meantime, the password is still kept but the server does not listen.
  wanted_ = on;
  // A one-time run leaves the saved on/off setting untouched.
  if (!oneRun_) {
    *delegate_.remote_control() = on ? QStringLiteral("1") : QStringLiteral("0");
    delegate_.saveSettings();
  }
  if (!on) {
    server_->close();
    status_ = QStringLiteral("The remote control is off.");
    emit changed();
    return;
  }
  if (password_.empty())
    fetchPassword(false);
  else
    listen();
}

void RemoteControlApp::makeNewPassword() { fetchPassword(true); }

void RemoteControlApp::fetchPassword(bool renew) {
  // One request at a time: a second call while the first is pending does nothing, even if it asks
  // for a new password.
  if (asking_) return;
  asking_ = true;
  status_ = QStringLiteral("Asking the keyring for the password\u2026");
  emit changed();
  // asking_ is lowered in passwordReady, which the previous thread posts as its last step, so this
  // join has next to nothing to wait for.
  if (keyringThread().joinable()) keyringThread().join();
  QPointer<RemoteControlApp> self(this);
  keyringThread() = std::jthread([self, renew](std::stop_token stop) {
    std::string password;
    QString problem;
    if (!renew) {
      const SecretResult found = SecretStore::lookupRemoteControlPassword(stop);
      if (found.status == SecretStatus::Ok) password = found.password;
    }
    // Reached when a new password is asked for, and also when the lookup gave none, as on a first
    // use.
    if (password.empty()) {
      password = remote::generatePassword();
      const SecretResult kept = SecretStore::storeRemoteControlPassword(password, stop);
      if (kept.status != SecretStatus::Ok)
        problem =
            QStringLiteral("The keyring did not keep the password: it holds until ORBELLE quits.");
    }
    // Goes through the application object because this one may be gone by then. `self` is tested
    // on the application's thread, where it is null once the object is destroyed, and the answer
    // is then dropped.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, password, problem] {
          if (self) self->passwordReady(password, problem);
        },
        Qt::QueuedConnection);
  });
}

void RemoteControlApp::passwordReady(const std::string& password, const QString& problem) {
  asking_ = false;
  password_ = password;
  if (wanted_) listen();
  // Appended after listen, which replaces status_; set earlier, the keyring's problem would be
  // lost.
  if (!problem.isEmpty()) status_ += QStringLiteral(" ") + problem;
  emit changed();
}

void RemoteControlApp::listen() {
  // A setting that does not parse as an address gives a null one, and the server then listens on
  // this computer alone.
  QHostAddress address(delegate_.remote_address()->trimmed());
  if (address.isNull()) address = QHostAddress::LocalHost;
  const quint16 port =
      oneRun_ ? oneRun_->port : static_cast<quint16>(delegate_.remote_port()->toUInt());
  QString error;
  // Port 0, which toUInt also gives for text that is no number, means the default port here, not a
  // free one picked by the system.
  if (server_->listen(address, port ? port : remote::kDefaultPort, password_, &error)) {
    status_ = QStringLiteral("Listening on %1").arg(this->address());
  } else {
    status_ = error;
    logLine(error.toStdString());
  }
  emit changed();
}

void RemoteControlApp::setSchedule(const Schedule& schedule) {
  *delegate_.schedule() = QString::fromStdString(schedule.toText());
  delegate_.saveSettings();
  scheduleNews_.clear();
  if (schedule.kind == Schedule::Kind::Off) {
    policy_.reset();
    scheduleTimer_.stop();
  } else {
    // A fresh policy counts from the clock's now and carries nothing over from the one it
    // replaces, a pending stop included. A start less than two minutes gone is still made at the
    // first poll.
    policy_ = std::make_unique<SchedulePolicy>(schedule, scheduleClock_);
    scheduleTimer_.start();
  }
  emit changed();
}

void RemoteControlApp::pollSchedule() {
  if (!policy_) return;
  const Broadcast::State state = target_->state();
  // A broadcast that is stopping counts as over, so the policy forgets its pending stop instead of
  // asking for a second one.
  const bool live = state != Broadcast::State::Idle && state != Broadcast::State::Stopping;
  const SchedulePolicy::Decision d = policy_->poll(live);
  const QString at = d.at.toString(QStringLiteral("dddd d MMMM 'at' HH:mm"));
  switch (d.action) {
    case SchedulePolicy::Action::None: return;
    case SchedulePolicy::Action::Start: {
      // startStream is not called on a running broadcast; the news says so instead.
      if (live) {
        scheduleNews_ = QStringLiteral("The broadcast of %1 was already on.").arg(at);
        break;
      }
      const std::string refusal = target_->startStream();
      scheduleNews_ = refusal.empty() ? QStringLiteral("Started the broadcast of %1.").arg(at)
                                      : QStringLiteral("The broadcast of %1 could not start: %2")
                                            .arg(at, QString::fromStdString(refusal));
      break;
    }
    case SchedulePolicy::Action::Stop:
      target_->stopStream();
      scheduleNews_ = QStringLiteral("Stopped the scheduled broadcast at its end.");
      break;
    case SchedulePolicy::Action::Missed:
      scheduleNews_ = QStringLiteral(
                          "The broadcast scheduled for %1 was missed: the computer was asleep "
                          "or ORBELLE was not running then. It was not started late.")
                          .arg(at);
      showAlert(AlertRequest{"ORBELLE 1.4", scheduleNews_.toStdString()});
      break;
  }
  logLine("Schedule: " + scheduleNews_.toStdString());
  // Reached for every action but None: remote clients learn of the change now instead of at the
  // server's next tick.
  server_->broadcastChanged();
  emit changed();
}

void RemoteControlApp::openRemoteControlSheet() {
  // One sheet at a time. The sheet is destroyed when it closes, so this test depends on the member
  // becoming null by itself, as a QPointer does.
  if (remoteSheet_) return remoteSheet_->raise();
  remoteSheet_ = new RemoteControlSheet(*this, delegate_.window());
  remoteSheet_->setAttribute(Qt::WA_DeleteOnClose);
  remoteSheet_->setWindowModality(Qt::WindowModal);
  remoteSheet_->open();
}

void RemoteControlApp::openScheduleSheet() {
  if (scheduleSheet_) return scheduleSheet_->raise();
  Schedule current;
  // Saved text that cannot be read opens the sheet on the default: off, 60 minutes.
  if (const auto s = Schedule::fromText(delegate_.schedule()->toStdString())) current = *s;
  scheduleSheet_ = new ScheduleSheet(current, delegate_.window());
  scheduleSheet_->setAttribute(Qt::WA_DeleteOnClose);
  scheduleSheet_->setWindowModality(Qt::WindowModal);
  scheduleSheet_->setNews(scheduleNews_);
  // The schedule changes only when the sheet is accepted; closing it otherwise leaves the running
  // policy as it was.
  connect(scheduleSheet_, &QDialog::accepted, this, [this, sheet = scheduleSheet_] {
    if (sheet) setSchedule(sheet->schedule());
  });
  scheduleSheet_->open();
}

}  // namespace orbelle
