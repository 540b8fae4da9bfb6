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
// Left-behind threads are bounded: with kMost of them still running in the
// process, a caller waits on past its bound until one ends or its own work
// is done, rather than add one more.

#include <chrono>
#include <functional>

namespace orbelle::leftBehind {

inline constexpr int kMost = 4;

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
