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

}  // namespace

struct Started::State {
  bool done = false;  // guarded by Shared::mutex
  bool left = false;  // guarded by Shared::mutex
};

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

std::shared_ptr<Started> start(std::function<void()> work, std::function<void()> ended) {
  Shared& s = shared();
  auto started = std::make_shared<Started>();
  started->state_ = std::make_shared<Started::State>();
  const bool made = startThread(
      [state = started->state_, work = std::move(work), ended = std::move(ended), &s]() mutable {
        work();
        // What the work holds goes before its end is said: whoever waits for
        // it may take that as leave to let the rest go.
        work = nullptr;
        {
          std::lock_guard lock(s.mutex);
          state->done = true;
          if (state->left) --s.leftBehind;
          s.changed.notify_all();
        }
        if (ended) ended();
      });
  if (!made) return nullptr;
  return started;
}

bool Started::finished() const {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  return state_->done;
}

bool Started::leave(int* before) {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  if (before) *before = s.leftBehind;
  if (state_->done || state_->left) return false;
  state_->left = true;
  ++s.leftBehind;
  return true;
}

bool runWithin(std::function<void()> work, std::chrono::milliseconds wait, int* before) {
  Shared& s = shared();
  if (before) *before = 0;
  // A work no thread can be made for runs here.
  auto owned = std::make_shared<std::function<void()>>(std::move(work));
  // Emptied on the work's thread, so that what it owns goes there.
  const std::shared_ptr<Started> started = start(
      [owned] {
        std::function<void()> w = std::move(*owned);
        w();
      },
      nullptr);
  if (!started) {
    std::function<void()> w = std::move(*owned);
    w();
    return true;
  }
  owned.reset();
  {
    std::unique_lock lock(s.mutex);
    if (s.changed.wait_for(lock, wait, [&] { return started->state_->done; })) return true;
  }
  return !started->leave(before);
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
