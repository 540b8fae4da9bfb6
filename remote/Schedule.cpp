/*
 * Turns a schedule into its settings text and back, words it for a person, and decides when a
 * broadcast has to start or stop. SchedulePolicy works from two moments: next_, the start waited
 * for, and stopDue_, the stop pending after a start. startAfter gives the first, in the
 * constructor and again once a weekly start is used up; stopFor gives the second. poll compares
 * both with the clock and answers at most one action a call, which the caller must carry out.
 */
#include "remote/Schedule.h"

#include <QLocale>
#include <QStringList>

namespace orbelle {
namespace {

// 45 reads "45 min", 60 reads "1 h" and 90 reads "1 h 30 min".
QString minutesText(std::chrono::minutes m) {
  const auto h = m.count() / 60, rest = m.count() % 60;
  if (h == 0) return QStringLiteral("%1 min").arg(rest);
  if (rest == 0) return QStringLiteral("%1 h").arg(h);
  return QStringLiteral("%1 h %2 min").arg(h).arg(rest);
}

// The longest broadcast a schedule may ask for: a week, so that a weekly
// show never overlaps its next start.
constexpr std::chrono::minutes kLongest{7 * 24 * 60 - 1};

}  // namespace

std::string Schedule::toText() const {
  QString start;
  switch (kind) {
    case Kind::Off: return "off";
    case Kind::Once: start = "once " + once.toString(Qt::ISODate); break;
    case Kind::Weekly:
      start = QStringLiteral("weekly %1 %2").arg(weekday).arg(weeklyAt.toString("HH:mm"));
      break;
  }
  // A valid stopAt wins over duration here, in describe and in stopFor. The three must agree, or
  // the text would name another stop than the one made.
  const QString stop = stopAt.isValid() ? QStringLiteral(" until ") + stopAt.toString("HH:mm")
                                        : QStringLiteral(" for %1").arg(duration.count());
  return (start + stop).toStdString();
}

std::optional<Schedule> Schedule::fromText(const std::string& text) {
  const QStringList w = QString::fromStdString(text).simplified().split(' ', Qt::SkipEmptyParts);
  Schedule s;
  // An empty text gives the default Schedule, whose kind is Off, just as "off" does; nullopt is
  // kept for text that cannot be read.
  if (w.isEmpty() || (w.size() == 1 && w[0] == "off")) return s;
  // Ends up at the word "for" or "until": index 2 of 4 words for once, 3 of 5 for weekly. The
  // exact sizes tested below are what guarantee that w[i + 1] exists.
  qsizetype i = 0;
  if (w[0] == "once" && w.size() == 4) {
    s.kind = Kind::Once;
    s.once = QDateTime::fromString(w[1], Qt::ISODate);
    if (!s.once.isValid()) return std::nullopt;
    i = 2;
  } else if (w[0] == "weekly" && w.size() == 5) {
    s.kind = Kind::Weekly;
    bool ok = false;
    s.weekday = w[1].toInt(&ok);
    s.weeklyAt = QTime::fromString(w[2], "HH:mm");
    if (!ok || s.weekday < 1 || s.weekday > 7 || !s.weeklyAt.isValid()) return std::nullopt;
    i = 3;
  } else {
    return std::nullopt;
  }
  if (w[i] == "for") {
    bool ok = false;
    const int m = w[i + 1].toInt(&ok);
    // kLongest is 10079 minutes, so 10079 passes and 10080, a full week, is refused.
    if (!ok || m < 1 || std::chrono::minutes(m) > kLongest) return std::nullopt;
    s.duration = std::chrono::minutes(m);
  } else if (w[i] == "until") {
    s.stopAt = QTime::fromString(w[i + 1], "HH:mm");
    if (!s.stopAt.isValid()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return s;
}

std::string Schedule::describe() const {
  const QLocale c = QLocale::c();
  QString start;
  switch (kind) {
    case Kind::Off: return "No broadcast is scheduled.";
    case Kind::Once: start = once.toString("dddd d MMMM yyyy 'at' HH:mm"); break;
    case Kind::Weekly:
      start = QStringLiteral("Every %1 at %2")
                  .arg(c.dayName(weekday, QLocale::LongFormat), weeklyAt.toString("HH:mm"));
      break;
  }
  const QString stop = stopAt.isValid() ? QStringLiteral(", until ") + stopAt.toString("HH:mm")
                                        : QStringLiteral(", for ") + minutesText(duration);
  return (start + stop).toStdString();
}

std::optional<QDateTime> momentFromText(const std::string& text, const QDateTime& now) {
  const QString t = QString::fromStdString(text).trimmed();
  for (const char* format : {"yyyy-MM-ddTHH:mm:ss", "yyyy-MM-ddTHH:mm"}) {
    QDateTime when = QDateTime::fromString(t, QLatin1String(format));
    if (when.isValid()) {
      // Keeps the date and time of day as typed and changes the zone they are read in to that of
      // `now`. A moment already past is returned as it is.
      when.setTimeSpec(now.timeSpec());
      return when;
    }
  }
  for (const char* format : {"HH:mm:ss", "HH:mm"}) {
    const QTime time = QTime::fromString(t, QLatin1String(format));
    if (!time.isValid()) continue;
    QDateTime when(now.date(), time, now.timeSpec());
    // At 21:00 the text "20:00" means tomorrow, and so does "21:00" at exactly 21:00:00, since an
    // equal time counts as gone.
    if (when <= now) when = when.addDays(1);
    return when;
  }
  return std::nullopt;
}

SchedulePolicy::SchedulePolicy(Schedule schedule, Clock clock)
    : schedule_(std::move(schedule)), clock_(std::move(clock)) {
  next_ = startAfter(clock_());
}

QDateTime SchedulePolicy::startAfter(const QDateTime& after) const {
  switch (schedule_.kind) {
    case Schedule::Kind::Off: return {};
    case Schedule::Kind::Once:
      // A one-off start already behind, by more than a poll may be late,
      // is left: it was set for a time gone by.
      return schedule_.once.secsTo(after) <= kGrace.count() ? schedule_.once : QDateTime();
    case Schedule::Kind::Weekly: {
      QDateTime t(after.date(), schedule_.weeklyAt, after.timeSpec());
      // Days ahead to the weekday, 0 to 6. For Wednesday (3) seen from Friday (5): (3 - 5 + 7) % 7
      // = 5. Without the + 7 the remainder could be negative and lead into the past.
      t = t.addDays((schedule_.weekday - after.date().dayOfWeek() + 7) % 7);
      // Today's start, a moment gone: still to be made (within the grace).
      if (t.secsTo(after) > kGrace.count()) t = t.addDays(7);
      return t;
    }
  }
  return {};
}

QDateTime SchedulePolicy::stopFor(const QDateTime& start) const {
  if (!schedule_.stopAt.isValid()) return start.addSecs(schedule_.duration.count() * 60);
  QDateTime stop(start.date(), schedule_.stopAt, start.timeSpec());
  // A start at 22:00 until 01:30 stops the next day; a stop equal to the start's time of day comes
  // a whole day later, not at once.
  if (stop <= start) stop = stop.addDays(1);
  return stop;
}

SchedulePolicy::Decision SchedulePolicy::poll(bool live) {
  const QDateTime now = clock_();
  // The pending stop is looked at first, and answering it returns, so a start due at the same
  // moment waits for the next poll.
  if (stopDue_.isValid()) {
    if (!live) {
      stopDue_ = {};  // stopped by hand, or failed: nothing left to stop
    } else if (now >= stopDue_) {
      const QDateTime due = stopDue_;
      stopDue_ = {};
      return {Action::Stop, due};
    }
  }
  if (!next_.isValid() || now < next_) return {};
  const QDateTime start = next_;
  // Counts from 121 s after the start just used, one more than the grace, so that startAfter
  // passes over it and gives next week's. Counted from the start itself, it would give the same
  // one again.
  next_ = schedule_.kind == Schedule::Kind::Weekly ? startAfter(start.addSecs(kGrace.count() + 1))
                                                   : QDateTime();
  // next_ has already moved on, so a missed start is answered once and leaves no stop pending.
  if (start.secsTo(now) > kGrace.count()) return {Action::Missed, start};
  stopDue_ = stopFor(start);
  return {Action::Start, start};
}

}  // namespace orbelle
