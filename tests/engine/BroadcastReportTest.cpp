// The broadcast's report from health snapshots on a clock moved by hand:
// each output's losses with their reasons and lengths, the reconnections,
// the drops by cause and what the recording holds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/BroadcastReport.h"
#include "tests/engine/HandClock.h"

namespace orbelle::test {
namespace {

using namespace std::chrono_literals;
using State = Publication::State;

// Plays a broadcast to a BroadcastJournal as a series of Health snapshots and compares the text
// lines it gives back. Each test begins the journal, moves a HandClock, adds a snapshot at chosen
// instants, finishes, and only then reads the lines. Times in the report count from the clock's
// value at begin, and a loss is dated by the snapshot that first shows it. One Health object is
// edited between snapshots, so whatever a step leaves alone is reported again unchanged.
Broadcast::Health::Destination destination(std::string name, State state, std::string reason = {},
                                           uint64_t attempts = 0, uint64_t reconnections = 0) {
  Broadcast::Health::Destination d;
  d.name = std::move(name);
  d.state = state;
  d.reason = std::move(reason);
  d.attempts = attempts;
  d.reconnections = reconnections;
  return d;
}

TEST(BroadcastJournal, ReportsEveryOutputsLossesDropsAndTheRecording) {
  HandClock hand;
  BroadcastJournal journal(hand.clock());
  journal.begin("Demo Channel", {"Backup", "Twitch"}, "2027-01-04 20:00");
  Broadcast::Health h;
  h.streaming = true;
  h.live = 1s;
  h.sentWidth = 1280, h.sentHeight = 720, h.sentFps = 30;
  h.recording = true;
  h.recordingPath = "/home/u/Videos/Show.mkv";
  h.destinations = {destination("Backup", State::Live), destination("Twitch", State::Connecting)};
  // Sets the clock to an absolute offset from HandClock's starting hour, which is also when begin
  // was called, so at(60) is reported as 0:01:00. Calls must go in ascending order or time would
  // run backwards. The snapshot is captured by reference, so edits made to it before the call are
  // what the journal gets.
  const auto at = [&](int second) {
    hand.at = PolicyTime{} + 1h + std::chrono::seconds(second);
    journal.add(h);
  };
  at(1);
  // Twitch refuses the key at once and is never live.
  h.destinations[1] = destination("Twitch", State::Refused, "the server refused the stream key");
  at(2);
  // Backup is lost at 0:01:00; two attempts meet a refused connection; it
  // is back at 0:01:30.
  h.destinations[0] = destination("Backup", State::Reconnecting, "Connection reset by peer");
  at(60);
  h.destinations[0] =
      destination("Backup", State::Reconnecting, "127.0.0.1:1935 refused the connection", 2);
  at(75);
  // The attempts are back to 0 in this snapshot, yet the report still expects "after 2 attempts":
  // the count has to come from the snapshot at 75 s, taken during the loss.
  h.destinations[0] = destination("Backup", State::Live, {}, 0, 1);
  at(90);
  // The channel: lost at 0:02:00, back at 0:02:09.
  h.streaming = false;
  h.reconnecting = true;
  // The channel's reason comes from the snapshot's own field, where a destination's comes from its
  // entry in the list.
  h.attemptReason = "Broken pipe";
  at(120);
  h.streaming = true;
  h.reconnecting = false;
  h.reconnections = 1;
  h.picturesDroppedByCapture = 4;
  h.engine.picturesEncoded = 5400;
  h.engine.soundFramesEncoded = 7000;
  h.engine.picturesNotSent = 12;
  h.recordingBytes = 41'000'000;
  h.recordingPicturesLeftOut = 3;
  at(129);
  // 129 s + 51 s = 180 s. The channel was streaming in the snapshots from 1 s to 120 s and again
  // from 129 s, so its time on the air is 119 + 51 = 170 s, the 0:02:50 expected below.
  hand.at += 51s;  // the stop, at 0:03:00
  journal.finish("/home/u/Videos/Show.mkv", "");

  const std::vector<std::string> expected = {
      "Broadcast report: Demo Channel",
      "Started 2027-01-04 20:00, ran 0:03:00, on the air 0:02:50 of it",
      "Pictures: 5400 encoded at 1280x720, 30 fps asked; 7000 sound frames encoded",
      "Dropped: 4 pictures by the capture (the computer was behind), 0 sound buffers by the "
      "capture, 0 by the encoder (repeated or backwards capture times), 12 not sent (the "
      "connection was far behind)",
      "Demo Channel (the channel): lost 1 time, 1 reconnection",
      "  at 0:02:00: lost for 0:00:09 \u2014 Broken pipe",
      "Backup: lost 1 time, 1 reconnection",
      "  at 0:01:00: lost for 0:00:30 after 2 attempts \u2014 Connection reset by peer; the last "
      "attempt: 127.0.0.1:1935 refused the connection",
      "Twitch: lost 1 time, 0 reconnections, never live",
      "  at 0:00:02: refused, still at the stop \u2014 the server refused the stream key",
      "Recording: Show.mkv",
      "  it holds the whole broadcast (0:03:00), the time the channel was lost included",
      "  3 pictures not recorded: the disk was too slow",
  };
  EXPECT_EQ(journal.lines(), expected);
}

// Destinations changed while live: one taken off keeps its story, marked
// so; one added has its own from then; one that went on keeps its own.
TEST(BroadcastJournal, KeepsEachDestinationsStoryThroughChangesWhileLive) {
  HandClock hand;
  BroadcastJournal journal(hand.clock());
  journal.begin("Demo Channel", {"Backup", "Old"}, "");
  Broadcast::Health h;
  h.streaming = true;
  h.destinations = {destination("Backup", State::Live),
                    destination("Old", State::Reconnecting, "Broken pipe")};
  const auto at = [&](int second) {
    hand.at = PolicyTime{} + 1h + std::chrono::seconds(second);
    journal.add(h);
  };
  at(1);
  // At 0:00:30 "Old" is taken off and "New" added after "Backup".
  hand.at = PolicyTime{} + 1h + 30s;
  // Each entry pairs a name with its index in the previous list, or nullopt for a new one. Backup
  // keeps index 0; nothing claims index 1, so Old is closed at this instant. The snapshots that
  // follow list their destinations in this new order.
  journal.regroup({{"Backup", 0}, {"New", std::nullopt}});
  h.destinations = {destination("Backup", State::Live),
                    destination("New", State::Reconnecting, "Connection refused")};
  // New was added at 0:00:30 but is first seen reconnecting here, so its loss runs from 0:00:40 to
  // 0:00:50, 10 s.
  at(40);
  h.destinations[1] = destination("New", State::Live, {}, 0, 1);
  at(50);
  hand.at += 10s;
  journal.finish("", "");
  const std::vector<std::string> lines = journal.lines();
  // Leaves out the four heading lines (title, start, pictures, drops) and the single closing line
  // about the recording, keeping the channel and the destinations.
  const std::vector<std::string> outputs(lines.begin() + 4, lines.end() - 1);
  const std::vector<std::string> expected = {
      "Demo Channel (the channel): never lost, 0 reconnections",
      "Backup: never lost, 0 reconnections",
      "Old: taken off or corrected at 0:00:30, lost 1 time, 0 reconnections, never live",
      "  at 0:00:01: still lost when it was taken off or corrected \u2014 Broken pipe",
      "New: added at 0:00:30, lost 1 time, 1 reconnection",
      "  at 0:00:40: lost for 0:00:10 \u2014 Connection refused",
  };
  EXPECT_EQ(outputs, expected);
}

TEST(BroadcastJournal, SaysWhatARecordingThatStoppedEarlyAndABroadcastNeverLiveLeave) {
  struct Case {
    const char* name;
    bool live;
    std::string recording, error;
    std::vector<std::string> tail;  // the lines from the channel's on
  };
  const Case cases[] = {
      {"never live, no recording",
       false,
       "",
       "",
       {"Demo Channel (the channel): never went live", "No recording was kept"}},
      {"a recording that stopped early: the gap after it",
       true,
       "/v/Show.mkv",
       "No space left on\ndevice",
       {"Demo Channel (the channel): never lost, 0 reconnections", "Recording: Show.mkv",
        "  it stopped early, and holds nothing after that: No space left on device"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandClock hand;
    BroadcastJournal journal(hand.clock());
    journal.begin("Demo Channel", {}, "");
    // With no snapshot added at all, the journal has nothing that shows the channel streaming,
    // which is what the "never went live" case relies on.
    if (c.live) {
      Broadcast::Health h;
      h.streaming = true;
      hand.at += 1s;
      journal.add(h);
    }
    hand.at += 10s;
    // The second case's error contains a line break, which must come out as a space so that the
    // reason stays on one report line.
    journal.finish(c.recording, c.error);
    const std::vector<std::string> lines = journal.lines();
    // Must come before the comparison: with fewer lines than the tail, stepping back from the end
    // would pass the beginning of the vector. ASSERT leaves the test here, where EXPECT would
    // carry on.
    ASSERT_GE(lines.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(c.tail.size()), lines.end()),
              c.tail);
  }
}

}  // namespace
}  // namespace orbelle::test
