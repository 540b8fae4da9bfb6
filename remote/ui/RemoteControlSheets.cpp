/*
 * Builds two dialogs, one that mirrors and drives the remote control server and one that edits a
 * schedule. The first holds a reference to the app object: clicks go straight to it, and its
 * changed() signal brings the new state back through refresh(). The second knows nothing of the
 * app: it is filled from a Schedule in its constructor, and its owner reads the edited copy with
 * schedule(). There the entries of the combo boxes are matched by position, so their order is part
 * of the contract.
 */
#include "remote/ui/RemoteControlSheets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "app/ui/AppDelegate.h"
#include "remote/ui/RemoteControlApp.h"

namespace orbelle {
namespace {

// Returns the widget in its own type, so that creating, naming and storing it in a member fit in
// one expression. The object name must be Latin-1, as it is read as such.
template <typename W>
W* named(W* widget, const char* objectName, const QString& accessibleName) {
  widget->setObjectName(QLatin1String(objectName));
  widget->setAccessibleName(accessibleName);
  return widget;
}

}  // namespace

RemoteControlSheet::RemoteControlSheet(RemoteControlApp& app, QWidget* parent)
    : QDialog(parent), app_(app) {
  setWindowTitle(QStringLiteral("Remote control"));
  setObjectName(QStringLiteral("remoteControlSheet"));
  auto* layout = new QVBoxLayout(this);
  auto* intro = new QLabel(QStringLiteral(
      "Stream Deck, Bitfocus Companion, Touch Portal and other tools that speak "
      "obs-websocket 5 can start, stop and watch the broadcast. Give them the address "
      "and the password below."));
  intro->setWordWrap(true);
  layout->addWidget(intro);
  on_ = named(new QCheckBox(QStringLiteral("Let other programs control ORBELLE")),
              "remoteControlCheckbox", QStringLiteral("Remote control on"));
  layout->addWidget(on_);
  auto* form = new QFormLayout;
  address_ = named(new QLineEdit, "remoteAddress_field", QStringLiteral("Address"));
  address_->setReadOnly(true);
  form->addRow(QStringLiteral("Address:"), address_);
  password_ = named(new QLineEdit, "remotePassword_field", QStringLiteral("Password"));
  password_->setReadOnly(true);
  form->addRow(QStringLiteral("Password:"), password_);
  layout->addLayout(form);
  auto* renew = named(new QPushButton(QStringLiteral("New password")), "remoteNewPassword_btn",
                      QStringLiteral("New password"));
  layout->addWidget(renew);
  auto* note = new QLabel(QStringLiteral(
      "Only programs on this computer can connect (127.0.0.1) unless another address is "
      "set in the settings file (remote_address). A new password disconnects the tools "
      "connected with the old one."));
  note->setWordWrap(true);
  layout->addWidget(note);
  status_ = named(new QLabel, "remoteStatus_lbl", QStringLiteral("Remote control status"));
  status_->setWordWrap(true);
  layout->addWidget(status_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // toggled also fires when code changes the box, which is why refresh() has to block it.
  connect(on_, &QCheckBox::toggled, this, [this](bool on) { app_.turnOn(on); });
  connect(renew, &QPushButton::clicked, this, [this] { app_.makeNewPassword(); });
  connect(&app_, &RemoteControlApp::changed, this, &RemoteControlSheet::refresh);
  // No changed() has come yet, so the first values are fetched here.
  refresh();
}

void RemoteControlSheet::refresh() {
  // Without the block, showing that the server is on would call turnOn() again from within the
  // app's own notification.
  const QSignalBlocker block(on_);
  // The box follows the listening server, not the click: if the app reports a change while the
  // server is not listening, the tick goes away again.
  on_->setChecked(app_.isOn());
  address_->setText(app_.address());
  // The password shows only while the server listens; otherwise the field is emptied.
  password_->setText(app_.isOn() ? QString::fromStdString(app_.password()) : QString());
  QString status = app_.statusText();
  if (app_.isOn())
    status += QStringLiteral(" \u00B7 %1 connected").arg(app_.server().clientCount());
  status_->setText(status);
}

// Every field is filled whatever the kind of schedule, then the ones that do not apply are greyed
// out. Signals are connected before the kind is selected, and the enabling runs once more by hand
// at the end.
ScheduleSheet::ScheduleSheet(const Schedule& schedule, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Schedule"));
  setObjectName(QStringLiteral("scheduleSheet"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  kind_ = named(new QComboBox, "scheduleKind_popup", QStringLiteral("Go live"));
  // The positions 0, 1 and 2 are cast to and from Schedule::Kind, so a new kind must take the same
  // place in both lists.
  kind_->addItems(
      {QStringLiteral("Not on a schedule"), QStringLiteral("Once"), QStringLiteral("Every week")});
  form->addRow(QStringLiteral("Go live:"), kind_);
  once_ = named(new QDateTimeEdit, "scheduleOnce_field", QStringLiteral("Date and time"));
  once_->setCalendarPopup(true);
  once_->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm"));
  // With no valid date set, one hour from now is offered.
  once_->setDateTime(schedule.once.isValid() ? schedule.once
                                             : QDateTime::currentDateTime().addSecs(3600));
  form->addRow(QStringLiteral("On:"), once_);
  weekday_ = named(new QComboBox, "scheduleWeekday_popup", QStringLiteral("Weekday"));
  // Qt counts weekdays from 1 for Monday to 7 for Sunday while the box counts from 0: weekday 3,
  // Wednesday, is index 2. The C locale keeps the names English like the rest of the sheet.
  for (int d = 1; d <= 7; ++d) weekday_->addItem(QLocale::c().dayName(d));
  weekday_->setCurrentIndex(schedule.weekday - 1);
  form->addRow(QStringLiteral("Every:"), weekday_);
  weeklyAt_ = named(new QTimeEdit, "scheduleWeeklyAt_field", QStringLiteral("Time"));
  weeklyAt_->setDisplayFormat(QStringLiteral("HH:mm"));
  weeklyAt_->setTime(schedule.weeklyAt.isValid() ? schedule.weeklyAt : QTime(20, 0));
  form->addRow(QStringLiteral("At:"), weeklyAt_);
  stopKind_ = named(new QComboBox, "scheduleStopKind_popup", QStringLiteral("Stop"));
  stopKind_->addItems({QStringLiteral("After"), QStringLiteral("At")});
  // A valid stop time is what marks "stop at a time"; without one the duration counts.
  stopKind_->setCurrentIndex(schedule.stopAt.isValid() ? 1 : 0);
  form->addRow(QStringLiteral("Stop:"), stopKind_);
  duration_ = named(new QSpinBox, "scheduleDuration_field", QStringLiteral("Minutes"));
  // The longest run is 10079 minutes, one short of a week. The range has to be set before the
  // value, as a spin box's default maximum of 99 would cut 120 minutes down.
  duration_->setRange(1, 7 * 24 * 60 - 1);
  duration_->setSuffix(QStringLiteral(" min"));
  duration_->setValue(static_cast<int>(schedule.duration.count()));
  form->addRow(QStringLiteral("After:"), duration_);
  stopAt_ = named(new QTimeEdit, "scheduleStopAt_field", QStringLiteral("Stop time"));
  stopAt_->setDisplayFormat(QStringLiteral("HH:mm"));
  stopAt_->setTime(schedule.stopAt.isValid() ? schedule.stopAt : QTime(21, 0));
  form->addRow(QStringLiteral("At:"), stopAt_);
  layout->addLayout(form);
  auto* note = new QLabel(QStringLiteral(
      "ORBELLE must be running and signed in at that time. The broadcast starts as the "
      "Start button does, with the channel, devices and settings as last used. A start "
      "missed while the computer was asleep is said, not run late."));
  note->setWordWrap(true);
  layout->addWidget(note);
  news_ = named(new QLabel, "scheduleNews_lbl", QStringLiteral("Schedule news"));
  news_->setWordWrap(true);
  layout->addWidget(news_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // Index 1 is "Once" and 2 "Every week"; of the two stop fields at most one is open.
  const auto shown = [this] {
    const int kind = kind_->currentIndex();
    once_->setEnabled(kind == 1);
    weekday_->setEnabled(kind == 2);
    weeklyAt_->setEnabled(kind == 2);
    stopKind_->setEnabled(kind != 0);
    duration_->setEnabled(kind != 0 && stopKind_->currentIndex() == 0);
    stopAt_->setEnabled(kind != 0 && stopKind_->currentIndex() == 1);
  };
  connect(kind_, &QComboBox::currentIndexChanged, this, shown);
  connect(stopKind_, &QComboBox::currentIndexChanged, this, shown);
  kind_->setCurrentIndex(static_cast<int>(schedule.kind));
  // If the kind is 0 the box already stood there and sent no signal, so the fields would all have
  // stayed enabled.
  shown();
}

// Reads the greyed-out fields too, so the date of a one-off start survives a switch to a weekly
// one.
Schedule ScheduleSheet::schedule() const {
  Schedule s;
  s.kind = static_cast<Schedule::Kind>(kind_->currentIndex());
  s.once = once_->dateTime();
  // The field shows minutes, but the time offered may carry seconds: 14:30:27 becomes 14:30:00.
  s.once.setTime(QTime(s.once.time().hour(), s.once.time().minute()));
  s.weekday = weekday_->currentIndex() + 1;
  s.weeklyAt = QTime(weeklyAt_->time().hour(), weeklyAt_->time().minute());
  s.duration = std::chrono::minutes(duration_->value());
  // Set only for "At", since a valid stopAt would bring the sheet up in that mode next time.
  if (stopKind_->currentIndex() == 1)
    s.stopAt = QTime(stopAt_->time().hour(), stopAt_->time().minute());
  return s;
}

void ScheduleSheet::setNews(const QString& text) { news_->setText(text); }

}  // namespace orbelle
