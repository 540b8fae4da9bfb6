#pragma once
// Work that may block for good, run where whoever waits for it can leave it.
//
// A write to a disk that hangs (an NFS server gone, a USB stick pulled half
// way) sits in the kernel and nothing interrupts it: a stop that waited for
// it, and a quit that waits for the stop, would wait as long. Such work runs
// on a thread of its own; the caller waits for it up to a bound and then
// goes on without it. What the work needs it must own (shared_ptr): once
// left behind it may outlive its caller, and it must never refer to it.
//
// No caller waits past its bound. A recording's end (or its file's
// opening, or the window's look at a folder) that is not done by then is
// left behind, and the caller is told how many were left behind before it:
// with kMost of them still running, the disk they went to has not answered
// for any of them, which the caller says in words. A thread left behind is
// one a recording already had (its writer is stuck in the same call), so
// their count follows the recordings, not the callers. A publication's
// connect to a server given by name: it takes one of a few Places first, and
// is not tried while none is free.
//
// All make their threads with startThread, and count them here.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace orbelle::leftBehind {

inline constexpr int kMost = 4;

// Starts `work` on a thread of its own, which nobody joins. False, with
// `work` not run, when no thread can be made (the process's limit).
bool startThread(std::function<void()> work);

// Places for works of one kind that may be left behind: at most `most` at
// once in the process, the last `reserved` of them only for a work that
// asks for one. Any thread.
class Places {
 public:
  explicit Places(int most, int reserved = 0) : most_(most), reserved_(reserved) {}
  // One place, or false when none is free (for this work).
  bool take(bool reserved = false);
  void give();
  int taken() const;

 private:
  const int most_, reserved_;
  mutable std::mutex mutex_;
  int taken_ = 0;  // guarded by mutex_
};

// Runs `work` on a new thread (on the calling one when no thread can be
// made) and waits for it up to `wait`, never longer. True when it finished;
// false when it still runs and was left behind. `before`, when given, is set
// to how many works were left behind, and still ran, when this one was.
bool runWithin(std::function<void()> work, std::chrono::milliseconds wait, int* before = nullptr);

// A work started for a caller that may not wait at all (the window's
// thread), which keeps the bound itself (a timer) and is told of the end.
class Started {
 public:
  // Whether the work has ended. Any thread.
  bool finished() const;
  // The caller's bound has passed: from now the work counts as left behind
  // (running() counts it) unless it has ended. True when it was left; the
  // number left behind before it, in `before`. Any thread, once.
  bool leave(int* before = nullptr);

  struct State;  // shared with the work's thread

 private:
  friend std::shared_ptr<Started> start(std::function<void()>, std::function<void()>);
  friend bool runWithin(std::function<void()>, std::chrono::milliseconds, int*);
  std::shared_ptr<State> state_;
};

// Starts `work` on a thread of its own; `ended` is called on that thread
// once it has ended, whether it was left behind or not (it must not refer
// to anything the caller may have destroyed by then). Null, with neither
// run, when no thread can be made. Any thread.
std::shared_ptr<Started> start(std::function<void()> work, std::function<void()> ended);

// How many left-behind works still run, process-wide. For tests and tools
// that want them done before the process ends.
int running();

// Waits until none runs or `timeout` passed; true when none runs.
bool waitUntilNoneRuns(std::chrono::milliseconds timeout);

}  // namespace orbelle::leftBehind
