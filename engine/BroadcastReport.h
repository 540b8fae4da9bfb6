#pragma once
// What is left of a broadcast once it stops: how long it ran, the pictures
// sent and those dropped by cause, each loss of each output with its reason
// and how long it lasted, the reconnections of each output, and what the
// recording holds. The capture screen shows it until the next start and
// keeps it as a text file beside the recording.
//
// The journal is fed the broadcast's health snapshots as the screen takes
// them (about once a second) and notes each change of an output's state on
// its clock: a loss shorter than the time between two readings shows only
// in the reconnection counts. One thread (the one that reads the health);
// no lock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/Broadcast.h"
#include "engine/PolicyClock.h"

namespace orbelle {

class BroadcastJournal {
 public:
  explicit BroadcastJournal(PolicyClock clock = steadyClock()) : clock_(std::move(clock)) {}

  // A broadcast starts now, to the channel (named as the screen names it)
  // and to these destinations, in the plan's order; `startedAt` is the
  // wall-clock time to say ("2027-01-04 20:00").
  void begin(std::string channel, std::vector<std::string> destinations, std::string startedAt);
  // The destinations changed while live: the new list in the plan's (and
  // the health's) order, each with its position before the change when it
  // went on as it was (none: added, or corrected and so connected anew).
  // Those taken off or corrected stay in the report, marked so.
  void regroup(const std::vector<std::pair<std::string, std::optional<size_t>>>& destinations);
  // A health snapshot read now.
  void add(const Broadcast::Health& health);
  // The broadcast stopped now. With the recording's file (empty: none was
  // kept) and why it stopped early (empty: it was kept to the end).
  void finish(std::string recordingPath, std::string recordingError);
  bool finished() const { return finished_; }
  bool begun() const { return begun_; }

  // The report, one line a row (indented rows belong to the one above).
  std::vector<std::string> lines() const;
  // The same as a text file's content: the lines with a newline each.
  std::string text() const;

  // One time an output was lost, from the reading that found it lost to the
  // one that found it publishing again (none: still lost at the stop).
  struct Loss {
    std::chrono::seconds at{0};  // since the start
    std::optional<std::chrono::seconds> lasted;
    std::string reason;      // why it was lost, as the output said it
    std::string lastReason;  // what the last attempt met, when it differs
    uint64_t attempts = 0;
    bool refused = false;  // a refusal the user must fix ended the attempts
  };
  struct OutputLog {
    std::string name;
    bool channel = false;
    bool everLive = false;
    uint64_t reconnections = 0;
    std::vector<Loss> losses;
    std::optional<std::chrono::seconds> changedAt;  // taken off or corrected then
    std::optional<std::chrono::seconds> addedAt;    // added or corrected while live
  };
  const std::vector<OutputLog>& outputs() const { return outputs_; }

 private:
  std::chrono::seconds sinceStart() const;
  // The output's state at a reading: publishing or not, with the reason.
  void note(OutputLog& out, bool live, bool lost, const std::string& reason, uint64_t attempts,
            bool refused);

  PolicyClock clock_;
  bool begun_ = false, finished_ = false;
  PolicyTime start_{};
  std::chrono::seconds ran_{0};
  std::string channel_, startedAt_;
  Broadcast::Health last_;  // the newest snapshot that had anything in it
  bool anyReading_ = false;
  std::optional<std::chrono::seconds> firstLive_;  // the channel's first live reading
  std::vector<OutputLog> outputs_;                 // the channel first, then every destination
  std::vector<size_t> current_;                    // the health's destinations' entries in outputs_
  std::string recordingPath_, recordingError_;
  std::vector<std::string> recordingFiles_;  // every file recorded to, in order
};

// Where a recording's report is kept: beside it, with the recording's name
// and " report.txt" in place of its extension.
std::string reportPathBeside(const std::string& recordingPath);

// Writes `text` to `path` (replacing a report of that name) on a thread of
// its own, through LeftBehind, so that a disk that hangs holds nobody;
// returns at once. What it says when the write fails goes to the log.
void writeReportLater(std::string path, std::string text);

}  // namespace orbelle
