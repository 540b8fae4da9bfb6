// What the rate graph draws, from readings on a hand-moved clock: the last
// five minutes of each output, a gap while one is not publishing, a mark
// where it came back, and a scale that fits the highest rate.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "engine/RateHistory.h"

namespace orbelle {
namespace {

using std::chrono::seconds;
using Clock = RateHistory::Clock;

const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

RateHistory::Reading live(double kbit) { return {true, kbit}; }
const RateHistory::Reading kDown{false, std::nullopt};

TEST(RateHistory, KeepsFiveMinutesOfEachOutputAndMarksEachComeback) {
  RateHistory history;
  history.begin({"Demo Channel", "Backup"});
  // Ten minutes: the channel live throughout but for 20 s at minute 7; the
  // destination connecting for 3 s, then live, lost twice.
  for (int s = 0; s < 600; ++s) {
    const auto at = t0 + seconds(s);
    history.add(0, at, s >= 420 && s < 440 ? kDown : live(2000 + s));
    const bool backupUp = s >= 3 && !(s >= 100 && s < 110) && !(s >= 500 && s < 530);
    history.add(1, at, backupUp ? live(1000) : kDown);
  }
  const auto& series = history.series();
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0].name, "Demo Channel");
  ASSERT_TRUE(history.newest());
  EXPECT_EQ(*history.newest(), t0 + seconds(599));
  for (const auto& s : series) {
    // Five minutes back from the newest reading, the reading on the edge kept.
    EXPECT_EQ(s.points.size(), 301u) << s.name;
    EXPECT_EQ(s.points.front().at, t0 + seconds(299)) << s.name;
  }
  // The gap: no rate while it was down.
  EXPECT_FALSE(series[0].points[420 - 299].kbitPerSecond);
  EXPECT_EQ(series[0].points[440 - 299].kbitPerSecond, 2440);
  // Comebacks within the span only: the first connect is none, nor is the
  // destination's comeback at 110 s, now older than five minutes.
  EXPECT_EQ(series[0].comebacks, std::deque<Clock::time_point>{t0 + seconds(440)});
  EXPECT_EQ(series[1].comebacks, std::deque<Clock::time_point>{t0 + seconds(530)});
  EXPECT_DOUBLE_EQ(history.scaleTop(), 3000);  // highest 2599 kbit/s
  // The outages within the span, from the reading that found each lost to
  // the one that found it back; the first connect is none.
  const auto spans = [](const RateHistory::Series& s) {
    std::vector<std::pair<int, int>> out;
    for (const auto& o : s.outages)
      out.push_back({static_cast<int>((o.from - t0) / seconds(1)),
                     o.to ? static_cast<int>((*o.to - t0) / seconds(1)) : -1});
    return out;
  };
  EXPECT_EQ(spans(series[0]), (std::vector<std::pair<int, int>>{{420, 440}}));
  EXPECT_EQ(spans(series[1]), (std::vector<std::pair<int, int>>{{500, 530}}));
  // One still lost at the newest reading has an outage without an end.
  history.add(1, t0 + seconds(600), kDown);
  EXPECT_EQ(spans(series[1]), (std::vector<std::pair<int, int>>{{500, 530}, {600, -1}}));

  // A new broadcast starts from nothing.
  history.begin({"Demo Channel"});
  EXPECT_EQ(history.series().size(), 1u);
  EXPECT_TRUE(history.series()[0].points.empty());
  EXPECT_FALSE(history.newest());
}

TEST(RateHistory, ScaleTopIsARoundFigureAboveTheHighestRate) {
  struct Row {
    std::optional<double> highest;
    double top;
  } rows[] = {{std::nullopt, 100}, {0, 100},      {37, 100},     {90.9, 100},  {91, 150},
              {136.3, 150},        {2000, 2500},  {2480, 3000},  {5000, 6000}, {5500, 8000},
              {7200, 8000},        {7300, 10000}, {12000, 15000}};
  for (const Row& row : rows) {
    RateHistory history;
    history.begin({"Demo Channel"});
    history.add(0, t0, {row.highest.has_value(), row.highest});
    EXPECT_DOUBLE_EQ(history.scaleTop(), row.top) << row.highest.value_or(-1);
  }
}

TEST(RateHistory, StaysBoundedWhateverThePaceOfReadings) {
  RateHistory history;
  history.begin({"Demo Channel"});
  for (int i = 0; i < 5000; ++i) history.add(0, t0 + std::chrono::milliseconds(i * 10), live(1000));
  EXPECT_EQ(history.series()[0].points.size(), RateHistory::kMaxPoints);
  // An output the broadcast does not have is ignored.
  history.add(7, t0, live(1000));
  EXPECT_EQ(history.series().size(), 1u);
}

}  // namespace
}  // namespace orbelle
