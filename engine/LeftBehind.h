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
// Left-behind threads are bounded. A recording's end: with kMost of them
// still running in the process, a caller waits on past its bound until one
// ends or its own work is done, rather than add one more. A publication's
// connect to a server given by name: it takes one of a few Places first, and
// is not tried while none is free.
//
// Both make their threads with startThread, both count them here.

#include <chrono>
#include <functional>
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
// made) and waits for it up to `wait`. True when it finished; false when it
// still runs and was left behind.
bool runWithin(std::function<void()> work, std::chrono::milliseconds wait);

// How many left-behind works still run, process-wide. For tests and tools
// that want them done before the process ends.
int running();

// Waits until none runs or `timeout` passed; true when none runs.
bool waitUntilNoneRuns(std::chrono::milliseconds timeout);

}  // namespace orbelle::leftBehind
