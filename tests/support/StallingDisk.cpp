#include "support/StallingDisk.h"

#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string_view>

namespace orbelle::test {
namespace {

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::string folder;    // guarded by mutex: with its slash; empty: none
  bool stalled = false;  // guarded by mutex
  int waiting = 0;       // guarded by mutex
};

// Never destroyed: the program's last writes, after the static objects have
// gone, still come through here.
State& state() {
  static State* const s = new State;
  return *s;
}

// Read without the lock by every write of the process: most never look
// further.
std::atomic<bool> governing{false};

bool governed(int fd) {
  if (!governing.load(std::memory_order_acquire)) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return false;
  const std::string_view path(target, static_cast<size_t>(n));
  State& s = state();
  std::lock_guard lock(s.mutex);
  return !s.folder.empty() && path.substr(0, s.folder.size()) == s.folder;
}

void waitWhileStalled(int fd) {
  if (!governed(fd)) return;
  State& s = state();
  std::unique_lock lock(s.mutex);
  if (!s.stalled) return;
  ++s.waiting;
  s.changed.notify_all();
  s.changed.wait(lock, [&] { return !s.stalled; });
  --s.waiting;
  s.changed.notify_all();
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

StallingDisk::StallingDisk(const std::string& folder) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // The links in /proc name the file by its real path.
  s.folder = std::filesystem::weakly_canonical(folder).string() + "/";
  s.stalled = false;
  governing = true;
}

StallingDisk::~StallingDisk() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.folder.clear();
  s.stalled = false;
  governing = false;
  s.changed.notify_all();
}

void StallingDisk::stall() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.stalled = true;
}

void StallingDisk::release() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.stalled = false;
  s.changed.notify_all();
}

int StallingDisk::waiting() const {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.waiting;
}

bool StallingDisk::waitForAStuckCall(std::chrono::milliseconds timeout) const {
  State& s = state();
  std::unique_lock lock(s.mutex);
  return s.changed.wait_for(lock, timeout, [&] { return s.waiting > 0; });
}

}  // namespace orbelle::test

// The C library's own, each after the governed file's wait.
extern "C" {

__attribute__((visibility("default"))) ssize_t write(int fd, const void* data, size_t size) {
  static const auto real = orbelle::test::next<ssize_t (*)(int, const void*, size_t)>("write");
  orbelle::test::waitWhileStalled(fd);
  return real(fd, data, size);
}

__attribute__((visibility("default"))) int fsync(int fd) {
  static const auto real = orbelle::test::next<int (*)(int)>("fsync");
  orbelle::test::waitWhileStalled(fd);
  return real(fd);
}

__attribute__((visibility("default"))) int fdatasync(int fd) {
  static const auto real = orbelle::test::next<int (*)(int)>("fdatasync");
  orbelle::test::waitWhileStalled(fd);
  return real(fd);
}

}  // extern "C"
