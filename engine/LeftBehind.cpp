#include "engine/LeftBehind.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace orbelle::leftBehind {
namespace {

struct Shared {
  std::mutex mutex;
  std::condition_variable changed;
  int leftBehind = 0;  // guarded by mutex
};

// Never destroyed: a thread left behind may still end while the process
// exits, after the static objects have gone.
Shared& shared() {
  static Shared* const s = new Shared;
  return *s;
}

struct Job {
  bool done = false;  // guarded by Shared::mutex
  bool left = false;  // guarded by Shared::mutex
};

}  // namespace

bool startThread(std::function<void()> work) {
  // Shared until the thread is made, so that a thread that cannot be made
  // leaves the work here, not run; only the thread holds it after that:
  // what it owns must go on that thread, never on the caller's.
  auto owned = std::make_shared<std::function<void()>>(std::move(work));
  try {
    std::thread([owned]() mutable {
      std::function<void()> w = std::move(*owned);
      owned.reset();
      w();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool Places::take(bool reserved) {
  std::lock_guard lock(mutex_);
  if (taken_ >= most_ - (reserved ? 0 : reserved_)) return false;
  ++taken_;
  return true;
}

void Places::give() {
  std::lock_guard lock(mutex_);
  --taken_;
}

int Places::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

bool runWithin(std::function<void()> work, std::chrono::milliseconds wait) {
  Shared& s = shared();
  auto job = std::make_shared<Job>();
  auto body = [job, &s](std::function<void()>& w) {
    w();
    // What the work holds goes before its end is said: whoever waits for it
    // may take that as leave to let the rest go.
    w = nullptr;
    std::lock_guard lock(s.mutex);
    job->done = true;
    if (job->left) --s.leftBehind;
    s.changed.notify_all();
  };
  // A work no thread can be made for runs here.
  auto owned = std::make_shared<std::function<void()>>(std::move(work));
  if (!startThread([body, owned] { body(*owned); })) {
    body(*owned);
    return true;
  }
  owned.reset();
  std::unique_lock lock(s.mutex);
  if (s.changed.wait_for(lock, wait, [&] { return job->done; })) return true;
  s.changed.wait(lock, [&] { return job->done || s.leftBehind < kMost; });
  if (job->done) return true;
  job->left = true;
  ++s.leftBehind;
  return false;
}

int running() {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  return s.leftBehind;
}

bool waitUntilNoneRuns(std::chrono::milliseconds timeout) {
  Shared& s = shared();
  std::unique_lock lock(s.mutex);
  return s.changed.wait_for(lock, timeout, [&] { return s.leftBehind == 0; });
}

}  // namespace orbelle::leftBehind
