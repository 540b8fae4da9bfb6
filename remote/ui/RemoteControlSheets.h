#pragma once
// The "Remote control" sheet (on or off, the address, the password and a
// new one) and the "Schedule" sheet (a one-off or weekly start, stopping
// after a duration or at a time). Window-modal, opened with open(). UI
// thread only.

#include <QDialog>

#include "remote/Schedule.h"

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QSpinBox;
class QStackedWidget;
class QTimeEdit;

namespace orbelle {

class RemoteControlApp;

class RemoteControlSheet : public QDialog {
  Q_OBJECT

 public:
  RemoteControlSheet(RemoteControlApp& app, QWidget* parent = nullptr);
  void refresh();

 private:
  RemoteControlApp& app_;
  QCheckBox* on_;
  QLineEdit* address_;
  QLineEdit* password_;
  QLabel* status_;
};

class ScheduleSheet : public QDialog {
  Q_OBJECT

 public:
  ScheduleSheet(const Schedule& schedule, QWidget* parent = nullptr);
  // The schedule as set in the sheet.
  Schedule schedule() const;
  void setNews(const QString& text);

 private:
  QComboBox* kind_;
  QDateTimeEdit* once_;
  QComboBox* weekday_;
  QTimeEdit* weeklyAt_;
  QComboBox* stopKind_;
  QSpinBox* duration_;
  QTimeEdit* stopAt_;
  QLabel* news_;
};

}  // namespace orbelle
