#pragma once
// A broadcast on a schedule: go live at a date and time (or every week on a
// weekday at a time) and stop after a duration or at a time of day. The
// decisions are SchedulePolicy's, on a clock it is given, so that a test
// moves the time by hand; whoever owns it polls it (once a second) and
// carries out what it answers through the same start as the Start button.
//
// A start whose moment went by while nobody polled (the computer was asleep,
// ORBELLE was not running) is not run late: it is answered as missed, once,
// and the next week's start, if any, is waited for.

#include <QDateTime>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace orbelle {

struct Schedule {
  enum class Kind { Off, Once, Weekly };
  Kind kind = Kind::Off;
  QDateTime once;   // Once: the start, local time
  int weekday = 1;  // Weekly: 1 Monday .. 7 Sunday (Qt's numbering)
  QTime weeklyAt;   // Weekly: the start's time of day
  // The stop: after `duration` from the start, or at `stopAt` (the first
  // such time of day after the start) when it is valid.
  std::chrono::minutes duration{60};
  QTime stopAt;

  // "once 2027-01-05T20:00 for 90", "weekly 3 20:00 until 21:30", "off":
  // the settings' form. A text that does not read as one answers nothing.
  std::string toText() const;
  static std::optional<Schedule> fromText(const std::string& text);
  // The schedule in words for a person ("Every Wednesday at 20:00 for 1 h
  // 30 min").
  std::string describe() const;
};

// A moment given on a command line: "2027-01-05T20:00" (seconds may
// follow), or "20:00" for the next such time of day after `now` (today's
// when it is still to come, else tomorrow's). Local time, as `now` is.
// Nothing when the text is neither.
std::optional<QDateTime> momentFromText(const std::string& text, const QDateTime& now);

class SchedulePolicy {
 public:
  using Clock = std::function<QDateTime()>;
  // How late a poll may find a start and still make it: more than this, and
  // the start is missed. Polls come once a second while the program runs.
  static constexpr std::chrono::seconds kGrace{120};

  enum class Action { None, Start, Stop, Missed };
  struct Decision {
    Action action = Action::None;
    QDateTime at;  // Start, Missed: the start it is about; Stop: when it was due
  };

  // Starts waiting for the schedule's next start after the clock's now.
  SchedulePolicy(Schedule schedule, Clock clock);

  // What to do now. `live`: whether a broadcast is on (a Stop is answered
  // only for a broadcast the schedule started and that is still on).
  Decision poll(bool live);
  // The next start waited for; invalid when none is left (a one-off done).
  QDateTime nextStart() const { return next_; }
  // While a scheduled broadcast runs: when it stops.
  QDateTime stopDue() const { return stopDue_; }
  const Schedule& schedule() const { return schedule_; }

 private:
  // The first start of the schedule at or after `after`.
  QDateTime startAfter(const QDateTime& after) const;
  QDateTime stopFor(const QDateTime& start) const;

  Schedule schedule_;
  Clock clock_;
  QDateTime next_;
  QDateTime stopDue_;  // valid while a broadcast it started is on
};

}  // namespace orbelle
