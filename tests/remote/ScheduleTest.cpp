// The schedule's decisions on a clock moved by hand, and the stream states
// the server says for each move of the broadcast.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/RemoteControlProtocol.h"
#include "remote/RemoteControlServer.h"
#include "remote/Schedule.h"

namespace orbelle {
namespace {

using Action = SchedulePolicy::Action;

// The text carries no zone, so Qt reads it as local time. Setting the spec to UTC relabels it
// without shifting the digits, so "2027-01-06T20:00:00" means 20:00 UTC whatever zone the machine
// is in.
QDateTime at(const char* iso) {
  QDateTime t = QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate);
  t.setTimeSpec(Qt::UTC);
  return t;
}

// One poll of the policy. The steps of a case share one policy, so what a step expects can depend
// on the steps before it. Without about, the time in the decision is left unchecked.
struct Step {
  const char* now;  // the clock, moved by hand
  bool live;        // whether a broadcast is on at the poll
  Action expected;
  const char* about = nullptr;  // the start or stop the decision is about
};

// armedAt is what the clock shows when the policy is built. It decides which starts count as
// already past: a one-off for January 1 armed on January 4 must give None, not Missed.
struct ScheduleCase {
  const char* name;
  const char* schedule;  // Schedule::toText's form
  const char* armedAt;
  std::vector<Step> steps;
};

// Each case walks one policy through its steps in order. The late polls bracket how late a start
// may be: at 20:01:01 a 20:00 start is still made, at 20:40:00 it is Missed. Once either has been
// said, the next poll gives None, and a weekly schedule picks up again seven days later.
TEST(SchedulePolicy, DecisionsOnAHandMovedClock) {
  // 2027-01-06 is a Wednesday (weekday 3).
  const std::vector<ScheduleCase> cases = {
      {"a weekly show starts on its day, stops after its duration, and again next week",
       "weekly 3 20:00 for 90",
       "2027-01-04T12:00:00",
       {{"2027-01-06T19:59:59", false, Action::None},
        {"2027-01-06T20:00:00", false, Action::Start, "2027-01-06T20:00:00"},
        {"2027-01-06T20:00:01", true, Action::None},
        {"2027-01-06T21:29:59", true, Action::None},
        {"2027-01-06T21:30:00", true, Action::Stop, "2027-01-06T21:30:00"},
        {"2027-01-06T21:30:01", false, Action::None},
        {"2027-01-13T20:00:30", false, Action::Start, "2027-01-13T20:00:00"}}},
      {"a weekly show armed a minute after its start still makes it",
       "weekly 3 20:00 until 21:00",
       "2027-01-06T20:01:00",
       {{"2027-01-06T20:01:01", false, Action::Start, "2027-01-06T20:00:00"},
        {"2027-01-06T21:00:00", true, Action::Stop, "2027-01-06T21:00:00"}}},
      {"a stop time before the start time is the next day's",
       "weekly 7 23:30 until 00:30",
       "2027-01-04T12:00:00",
       {{"2027-01-10T23:30:00", false, Action::Start, "2027-01-10T23:30:00"},
        {"2027-01-11T00:29:59", true, Action::None},
        {"2027-01-11T00:30:00", true, Action::Stop, "2027-01-11T00:30:00"}}},
      {"a one-off start happens once",
       "once 2027-01-05T18:00:00Z for 30",
       "2027-01-04T12:00:00",
       {{"2027-01-05T18:00:05", false, Action::Start, "2027-01-05T18:00:00"},
        {"2027-01-05T18:30:00", true, Action::Stop, "2027-01-05T18:30:00"},
        {"2027-01-12T18:00:00", false, Action::None}}},
      {"a start missed while asleep is said once and not run late",
       "weekly 3 20:00 for 60",
       "2027-01-06T08:00:00",
       {{"2027-01-06T19:00:00", false, Action::None},
        {"2027-01-06T20:40:00", false, Action::Missed, "2027-01-06T20:00:00"},
        {"2027-01-06T20:40:01", false, Action::None},
        {"2027-01-06T21:30:00", false, Action::None},
        {"2027-01-13T20:00:00", false, Action::Start, "2027-01-13T20:00:00"}}},
      {"a one-off start missed is said, and nothing after",
       "once 2027-01-05T18:00:00Z for 30",
       "2027-01-04T12:00:00",
       {{"2027-01-05T19:00:00", false, Action::Missed, "2027-01-05T18:00:00"},
        {"2027-01-05T19:00:01", false, Action::None}}},
      {"a one-off start set for a time gone by is never made",
       "once 2027-01-01T18:00:00Z for 30",
       "2027-01-04T12:00:00",
       {{"2027-01-04T12:00:01", false, Action::None}}},
      {"a broadcast stopped by hand is not stopped again",
       "weekly 3 20:00 for 60",
       "2027-01-04T12:00:00",
       {{"2027-01-06T20:00:00", false, Action::Start, "2027-01-06T20:00:00"},
        {"2027-01-06T20:10:00", false, Action::None},
        {"2027-01-06T21:00:00", true, Action::None}}},
  };
  for (const ScheduleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto schedule = Schedule::fromText(c.schedule);
    // A failed ASSERT leaves the whole test, not only this case, because the lines below
    // dereference the schedule.
    ASSERT_TRUE(schedule);
    // The text form must survive a round trip. Both sides come from toText, so the case's own
    // spelling need not match it letter for letter.
    EXPECT_EQ(Schedule::fromText(schedule->toText())->toText(), schedule->toText());
    QDateTime now = at(c.armedAt);
    // The lambda holds now by reference, so assigning now below moves the policy's clock. For that
    // now has to be declared before the policy and outlive it.
    SchedulePolicy policy(*schedule, [&now] { return now; });
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.now);
      now = at(step.now);
      const SchedulePolicy::Decision d = policy.poll(step.live);
      // Compared as ints so that a mismatch prints as two plain numbers.
      EXPECT_EQ(static_cast<int>(d.action), static_cast<int>(step.expected));
      // The decision names the scheduled moment, not the moment of the poll: polled at 20:00:30,
      // the start is still about 20:00:00. Seconds since the epoch compare the instants
      // themselves, whatever time spec each side carries.
      if (step.about) EXPECT_EQ(d.at.toSecsSinceEpoch(), at(step.about).toSecsSinceEpoch());
    }
  }
}

// Each text breaks the form in some way, such as weekday 8, hour 25 or a missing end. The upper
// limit on length matters too: 20000 minutes is nearly 14 days, longer than the 10080 minutes
// between two weekly starts.
TEST(Schedule, TextsThatDoNotReadAsOneAreRefused) {
  for (const char* text : {"weekly 8 20:00 for 60", "weekly 3 25:00 for 60", "weekly 3 20:00",
                           "once yesterday for 60", "once 2027-01-05T18:00:00 for 0",
                           "weekly 3 20:00 for 20000", "weekly 3 20:00 until 7pm", "sometimes"})
    EXPECT_FALSE(Schedule::fromText(text)) << text;
  EXPECT_EQ(Schedule::fromText("")->kind, Schedule::Kind::Off);
  // Weekdays count from Monday as 1, so 3 is Wednesday, and 90 minutes are written as 1 h 30 min.
  EXPECT_EQ(Schedule::fromText("weekly 3 20:00 for 90")->describe(),
            "Every Wednesday at 20:00, for 1 h 30 min");
}

TEST(Schedule, MomentsFromACommandLine) {
  // A text with a date is taken as it stands. A bare time means its next occurrence strictly after
  // now: with now at 19:30, 20:00 is today, while 19:00 and 19:30 itself are tomorrow.
  const QDateTime now = at("2027-01-06T19:30:00");
  struct Case {
    const char* text;
    const char* expected;  // nullptr: refused
  };
  for (const Case& c : std::vector<Case>{{"2027-01-07T08:15", "2027-01-07T08:15:00"},
                                         {"2027-01-07T08:15:30", "2027-01-07T08:15:30"},
                                         {"20:00", "2027-01-06T20:00:00"},
                                         {"19:00", "2027-01-07T19:00:00"},
                                         {"19:30", "2027-01-07T19:30:00"},
                                         {"19:45:10", "2027-01-06T19:45:10"},
                                         {"25:00", nullptr},
                                         {"tomorrow", nullptr},
                                         {"", nullptr}}) {
    const auto when = momentFromText(c.text, now);
    if (!c.expected) {
      EXPECT_FALSE(when) << c.text;
      continue;
    }
    ASSERT_TRUE(when) << c.text;
    EXPECT_EQ(when->toSecsSinceEpoch(), at(c.expected).toSecsSinceEpoch()) << c.text;
  }
}

// Clients must see a full sequence even when the broadcast skips a state between two looks. Idle
// to Live therefore says STARTING and then STARTED, and Stopping to Connecting finishes the old
// stream before it announces the new one. No move says nothing.
TEST(RemoteControlServer, StreamStatesSaidForEachMove) {
  using S = Broadcast::State;
  struct Move {
    S from, to;
    std::vector<std::string> said;
  };
  const std::vector<Move> moves = {
      {S::Idle, S::Connecting, {"STARTING"}},
      {S::Connecting, S::Live, {"STARTED"}},
      {S::Idle, S::Live, {"STARTING", "STARTED"}},
      {S::Live, S::Lost, {"RECONNECTING"}},
      {S::Lost, S::Live, {"RECONNECTED"}},
      {S::Live, S::Stopping, {"STOPPING"}},
      {S::Lost, S::Stopping, {"STOPPING"}},
      {S::Connecting, S::Stopping, {"STOPPING"}},
      {S::Stopping, S::Idle, {"STOPPED"}},
      {S::Connecting, S::Idle, {"STOPPING", "STOPPED"}},
      {S::Live, S::Idle, {"STOPPING", "STOPPED"}},
      {S::Stopping, S::Connecting, {"STOPPED", "STARTING"}},
      {S::Idle, S::Idle, {}},
  };
  for (const Move& m : moves) {
    std::vector<std::string> said;
    // The common prefix is cut off by its length, so OBS_WEBSOCKET_OUTPUT_STARTED is compared as
    // STARTED and the table above stays short.
    for (const char* s : RemoteControlServer::streamStateChanges(m.from, m.to))
      said.push_back(std::string(s).substr(std::string("OBS_WEBSOCKET_OUTPUT_").size()));
    EXPECT_EQ(said, m.said) << static_cast<int>(m.from) << " -> " << static_cast<int>(m.to);
  }
}

TEST(RemoteControlProtocol, PasswordsAreLongRandomAndTypeable) {
  const std::string a = remote::generatePassword(), b = remote::generatePassword();
  EXPECT_EQ(a.size(), 20u);
  EXPECT_NE(a, b);
  // isalnum is undefined for negative values, which a plain char can hold, hence the cast.
  for (char c : a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << a;
  EXPECT_TRUE(remote::equalInConstantTime("abc", "abc"));
  // The pairs differ in the last character and then only in length, so neither a matching start
  // nor a matching prefix may pass as equal.
  EXPECT_FALSE(remote::equalInConstantTime("abc", "abd"));
  EXPECT_FALSE(remote::equalInConstantTime("abc", "abcd"));
}

}  // namespace
}  // namespace orbelle
