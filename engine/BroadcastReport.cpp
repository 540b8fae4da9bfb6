/*
 * Turns a series of health readings into the account of one broadcast, then writes that account to
 * disk as text. begin() opens a log per output, add() compares each reading with the logs to open
 * or close losses, regroup() redirects the readings when destinations change, and finish() freezes
 * the times. lines() builds the rows from the logs and the newest reading that had anything in it,
 * and text() joins them. The channel's log stays first in outputs_, while current_ maps positions
 * in the health's destination list to logs, because logs of removed destinations are kept. Writing
 * runs on another thread and shares nothing with the journal.
 */
#include "engine/BroadcastReport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/HealthWindow.h"
#include "engine/LeftBehind.h"
#include "platform/Log.h"
#include "platform/PrintableText.h"

namespace orbelle {

namespace {

using std::chrono::seconds;

// Reasons come from servers and the system: on one line, through the log's
// filter.
std::string oneLine(const std::string& text) {
  // A run of blanks is remembered and written as one space when the next character arrives, so
  // leading and trailing blanks vanish: " a \n b " becomes "a b".
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return printableText(out);
}

// Zero takes the plural: "0 times", "1 time".
std::string count(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string fileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Assigning a fresh journal clears all that an earlier broadcast left, finished_ included, and
// carries over just the clock. With two destinations, outputs_ then holds three logs and current_
// is {1, 2}.
void BroadcastJournal::begin(std::string channel, std::vector<std::string> destinations,
                             std::string startedAt) {
  *this = BroadcastJournal(std::move(clock_));
  begun_ = true;
  start_ = clock_();
  channel_ = std::move(channel);
  startedAt_ = std::move(startedAt);
  outputs_.push_back({channel_, true});
  for (std::string& d : destinations) {
    current_.push_back(outputs_.size());
    outputs_.push_back({std::move(d), false});
  }
}

// Builds the new position map from the old one, so a destination that went on keeps its log and
// its losses. Example: current_ is {1, 2} and the new list is B from position 1, then C with none.
// B keeps log 2, C gets new log 3, current_ becomes {2, 3}, and log 1 is marked as changed. A
// position out of range counts as an addition.
void BroadcastJournal::regroup(
    const std::vector<std::pair<std::string, std::optional<size_t>>>& destinations) {
  if (!begun_ || finished_) return;
  std::vector<size_t> next;
  std::vector<bool> kept(current_.size(), false);
  for (const auto& [name, from] : destinations) {
    if (from && *from < current_.size()) {
      next.push_back(current_[*from]);
      kept[*from] = true;
      continue;
    }
    next.push_back(outputs_.size());
    OutputLog added{name, false};
    added.addedAt = sinceStart();
    outputs_.push_back(std::move(added));
  }
  for (size_t i = 0; i < current_.size(); ++i) {
    if (kept[i]) continue;
    OutputLog& gone = outputs_[current_[i]];
    gone.changedAt = sinceStart();
  }
  // Replaced last, since the loop above still needs the old map to find the logs nobody kept.
  current_ = std::move(next);
}

seconds BroadcastJournal::sinceStart() const {
  // The cast cuts fractions: 2.9 s counts as 2.
  return std::chrono::duration_cast<seconds>(clock_() - start_);
}

// Moves one log along by one reading. A loss without `lasted` is the open one, and it can only be
// the newest. Live closes it, lost opens or updates it, and a reading that is neither (still
// connecting, say) changes nothing.
void BroadcastJournal::note(OutputLog& out, bool live, bool lost, const std::string& reason,
                            uint64_t attempts, bool refused) {
  Loss* open = !out.losses.empty() && !out.losses.back().lasted ? &out.losses.back() : nullptr;
  if (live) {
    // Set once, with everLive, so lines() may read firstLive_ whenever the channel's everLive is
    // true.
    if (out.channel && !firstLive_) firstLive_ = sinceStart();
    out.everLive = true;
    if (open) open->lasted = sinceStart() - open->at;
    return;
  }
  if (!lost) return;
  if (!open) {
    out.losses.push_back({sinceStart(), std::nullopt, oneLine(reason), {}, 0, false});
    // Pointed at the new entry after the push, which may have moved the vector's storage.
    open = &out.losses.back();
  } else if (const std::string now = oneLine(reason); !now.empty() && now != open->reason) {
    // The first reason known stays as the cause; a later, different one goes to lastReason. An
    // empty reason overwrites neither.
    if (open->reason.empty()) {
      open->reason = now;
    } else {
      open->lastReason = now;
    }
  }
  // The highest count seen is kept, so a reading with a lower one does not shrink it; `refused`
  // follows the newest reading instead.
  open->attempts = std::max(open->attempts, attempts);
  open->refused = refused;
}

void BroadcastJournal::add(const Broadcast::Health& h) {
  if (!begun_ || finished_) return;
  // Before the first start publishes, a snapshot has nothing in it.
  const bool anything = h.streaming || h.reconnecting || h.live.count() > 0;
  // Leaving here also keeps last_ intact, so an empty snapshot read after the end cannot wipe the
  // figures the report prints.
  if (!anything) return;
  anyReading_ = true;
  last_ = h;
  note(outputs_[0], h.streaming && !h.reconnecting, h.reconnecting, h.attemptReason, h.attempts,
       false);
  // Copied, not added: each reading already carries the total.
  outputs_[0].reconnections = h.reconnections;
  using State = Publication::State;
  // Both bounds matter: a reading may hold more or fewer destinations than current_, and the
  // surplus on either side is skipped.
  for (size_t i = 0; i < h.destinations.size() && i < current_.size(); ++i) {
    const Broadcast::Health::Destination& d = h.destinations[i];
    OutputLog& out = outputs_[current_[i]];
    note(out, d.state == State::Live, d.state == State::Reconnecting || d.state == State::Refused,
         d.reason, d.attempts, d.state == State::Refused);
    out.reconnections = d.reconnections;
  }
  // A path is added when it differs from the last one listed, so repeated readings of one file
  // give one entry and a rebuilt session's part gives another.
  if (!h.recordingPath.empty() &&
      (recordingFiles_.empty() || recordingFiles_.back() != h.recordingPath))
    recordingFiles_.push_back(h.recordingPath);
}

void BroadcastJournal::finish(std::string recordingPath, std::string recordingError) {
  // A second call changes nothing: the first stop's time and reasons stand.
  if (!begun_ || finished_) return;
  finished_ = true;
  ran_ = sinceStart();
  recordingPath_ = std::move(recordingPath);
  recordingError_ = oneLine(recordingError);
  if (!recordingPath_.empty() &&
      (recordingFiles_.empty() || recordingFiles_.back() != recordingPath_))
    recordingFiles_.push_back(recordingPath_);
}

// Needs begin() first, since the channel's log is read unconditionally. Before finish(), durations
// run up to the present moment.
std::vector<std::string> BroadcastJournal::lines() const {
  std::vector<std::string> out;
  const Broadcast::Health& h = last_;
  out.push_back("Broadcast report: " + oneLine(channel_));
  std::string when = startedAt_.empty() ? std::string("Ran ") : "Started " + startedAt_ + ", ran ";
  when += clockText(finished_ ? ran_ : sinceStart());
  if (const OutputLog& c = outputs_.front(); c.everLive) {
    // From the first reading that found it live, less the time it was lost.
    const seconds end = finished_ ? ran_ : sinceStart();
    // Example: first live at 5 s, lost at 60 s for 20 s, ended at 120 s gives 115 - 20 = 95 s.
    // Losses before the first live reading are not subtracted, as the span starts after them.
    seconds onAir = end - *firstLive_;
    for (const Loss& l : c.losses)
      if (l.at >= *firstLive_) onAir -= l.lasted ? *l.lasted : end - l.at;
    when += ", on the air " + clockText(std::max(onAir, seconds(0))) + " of it";
  } else {
    when += "; it never went live";
  }
  out.push_back(when);
  if (anyReading_) {
    std::string pictures;
    if (h.sentWidth > 0) {
      pictures = "Pictures: " + std::to_string(h.engine.picturesEncoded) + " encoded at " +
                 std::to_string(h.sentWidth) + "x" + std::to_string(h.sentHeight) + ", " +
                 std::to_string(h.sentFps) + " fps asked";
    } else {
      pictures = "No pictures (sound only)";
    }
    out.push_back(pictures + "; " + std::to_string(h.engine.soundFramesEncoded) +
                  " sound frames encoded");
    out.push_back("Dropped: " + std::to_string(h.picturesDroppedByCapture) +
                  " pictures by the capture (the computer was behind), " +
                  std::to_string(h.soundDroppedByCapture) + " sound buffers by the capture, " +
                  std::to_string(h.engine.picturesDropped) +
                  " by the encoder (repeated or backwards capture times), " +
                  std::to_string(h.engine.picturesNotSent) +
                  " not sent (the connection was far behind)");
  }
  for (const OutputLog& o : outputs_) {
    std::string line = oneLine(o.name) + (o.channel ? " (the channel): " : ": ");
    if (o.addedAt) line += "added at " + clockText(*o.addedAt) + ", ";
    if (o.changedAt) line += "taken off or corrected at " + clockText(*o.changedAt) + ", ";
    // An output that was lost without ever being live does not stop here: its losses carry the
    // reasons, so they are listed below.
    if (!o.everLive && o.losses.empty()) {
      line += "never went live";
      out.push_back(line);
      continue;
    }
    line += o.losses.empty() ? std::string("never lost")
                             : "lost " + count(o.losses.size(), "time", "times");
    line += ", " + count(o.reconnections, "reconnection", "reconnections");
    if (!o.everLive) line += ", never live";
    out.push_back(line);
    for (const Loss& l : o.losses) {
      std::string row = "  at " + clockText(l.at) + ": ";
      // A log that left current_ gets no more readings, so its open loss ends with the change, not
      // with the broadcast.
      const char* end = o.changedAt ? "when it was taken off or corrected" : "at the stop";
      if (l.lasted) {
        row += "lost for " + clockText(*l.lasted);
      } else {
        row += (l.refused ? "refused, still " : "still lost ") + std::string(end);
      }
      if (l.attempts > 0) row += " after " + count(l.attempts, "attempt", "attempts");
      row += l.reason.empty() ? std::string(" (no reason given)") : " \u2014 " + l.reason;
      if (!l.lastReason.empty()) row += "; the last attempt: " + l.lastReason;
      out.push_back(row);
    }
  }
  if (!recordingFiles_.empty()) {
    std::string line = "Recording: ";
    for (size_t i = 0; i < recordingFiles_.size(); ++i)
      line += (i ? ", " : "") + oneLine(fileName(recordingFiles_[i]));
    out.push_back(line);
    // The recording goes on through the channel's losses: what it lacks is
    // what the disk did not take, and what came after a failure.
    if (recordingError_.empty() && h.recordingError.empty()) {
      out.push_back("  it holds the whole broadcast (" +
                    clockText(finished_ ? ran_ : sinceStart()) +
                    "), the time the channel was lost included");
    } else {
      out.push_back("  it stopped early, and holds nothing after that: " +
                    (recordingError_.empty() ? oneLine(h.recordingError) : recordingError_));
    }
    if (h.recordingPicturesLeftOut > 0)
      out.push_back("  " + count(h.recordingPicturesLeftOut, "picture", "pictures") +
                    " not recorded: the disk was too slow");
    if (recordingFiles_.size() > 1)
      out.push_back("  in " + std::to_string(recordingFiles_.size()) +
                    " parts: the encoders were started anew between them");
  } else {
    out.push_back("No recording was kept");
  }
  return out;
}

std::string BroadcastJournal::text() const {
  std::string text;
  for (const std::string& line : lines()) text += line + "\n";
  return text;
}

// A dot counts as an extension's only after the last slash: "/a.b/show.mkv" and "/a.b/show" both
// give "/a.b/show report.txt".
std::string reportPathBeside(const std::string& recordingPath) {
  const size_t slash = recordingPath.rfind('/');
  const size_t dot = recordingPath.rfind('.');
  const std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                               ? recordingPath.substr(0, dot)
                               : recordingPath;
  return stem + " report.txt";
}

void writeReportLater(std::string path, std::string text) {
  // The closure owns its path and text, because the write may run after this function has
  // returned.
  auto write = [path, text = std::move(text)] {
    // A new file, or one of ours replaced; never through a link someone
    // left under that name.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    int error = fd < 0 ? errno : 0;
    size_t done = 0;
    // write() may take part of the data, so the loop goes on from `done`; a call interrupted by a
    // signal is simply repeated.
    while (fd >= 0 && done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // EIO stands in when errno is 0, so that a write that made no progress still counts as a
        // failure.
        error = errno ? errno : EIO;
        break;
      }
      done += static_cast<size_t>(n);
    }
    // close() can be the first to report a failed write; an earlier error is kept as the one to
    // log.
    if (fd >= 0 && ::close(fd) != 0 && !error) error = errno;
    if (error)
      logLine("The broadcast's report could not be written to " + printableText(path) + ": " +
              std::strerror(error));
  };
  // The write is counted among the works a hung disk may leave behind; the
  // thread that waits for it is ours, never the window's.
  if (!leftBehind::startThread([write] { leftBehind::runWithin(write, std::chrono::seconds(10)); }))
    logLine("The broadcast's report was not written: no thread could be made");
}

}  // namespace orbelle
