// The C library's own declarations, never its checking inline wrappers:
// these functions are defined here.
#undef _FORTIFY_SOURCE
#include "support/StallingDisk.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/stat.h>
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

// Puts a gate in front of the C library's file calls, so that those touching one folder can be
// made to hang on demand. Each exported wrapper looks up the real function, asks governed()
// whether its descriptor or path lies in the folder, sleeps in waitWhileStalledOn() while the
// stall lasts, and only then makes the real call. The StallingDisk methods run on the test's side
// and change the one process-wide State those wrappers read, which is why only one object may
// exist at a time. Its mutex guards the folder names, the stalled flag and the count of sleeping
// calls; the condition variable reports changes in both directions.
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::string folder;    // guarded by mutex: with its slash; empty: none
  std::string given;     // guarded by mutex: as the test named it, with its slash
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

bool inFolder(std::string_view path);

// Asks the kernel which path the descriptor is open on, so no table of open files is kept and a
// file opened before the StallingDisk existed is governed too. A pipe or socket yields a name such
// as "socket:[123]", which matches no folder.
bool governed(int fd) {
  if (!governing.load(std::memory_order_acquire)) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target);
  // readlink() adds no terminating zero and cuts a long name silently, so a result that fills the
  // buffer may be incomplete and counts as not governed.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return false;
  return inFolder(std::string_view(target, static_cast<size_t>(n)));
}

// With the folder "/tmp/d/", the path "/tmp/d/a" matches by its prefix and "/tmp/d" by the
// comparison without the slash, while "/tmp/dx" matches neither. The lock is given up on return,
// as it must be: waitWhileStalledOn() takes the same non-recursive mutex next.
bool inFolder(const std::string_view path) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  const auto under = [&](const std::string& folder) {
    if (folder.empty()) return false;
    // The folder itself too, as a mkdir or a stat names it.
    return path.substr(0, folder.size()) == folder ||
           path == std::string_view(folder).substr(0, folder.size() - 1);
  };
  return under(s.folder) || under(s.given);
}

// A call that names a file, by its path from `dirfd` (AT_FDCWD: the working
// folder). Nothing here calls what this file stands in for.
bool governed(int dirfd, const char* path) {
  // A null path is left for the real function to judge.
  if (!governing.load(std::memory_order_acquire) || !path) return false;
  std::string full;
  // An absolute path ignores `dirfd`, as the *at() calls do. A relative one is joined to its base
  // as text: "a" from "/tmp/d" becomes "/tmp/d/a".
  if (path[0] != '/') {
    char base[4096];
    if (dirfd == AT_FDCWD) {
      if (!::getcwd(base, sizeof base)) return false;
      full = base;
    } else {
      char link[64];
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
      const ssize_t n = ::readlink(link, base, sizeof base);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof base) return false;
      full.assign(base, static_cast<size_t>(n));
    }
    full += '/';
  }
  full += path;
  return inFolder(full);
}

void waitWhileStalledOn(bool governedCall) {
  if (!governedCall) return;
  State& s = state();
  std::unique_lock lock(s.mutex);
  if (!s.stalled) return;
  ++s.waiting;
  s.changed.notify_all();
  // Waiting gives up the mutex, so release() and further calls can get in. The condition is
  // checked again on each wake-up, because a notification may only mean that another call has
  // begun or ended its wait.
  s.changed.wait(lock, [&] { return !s.stalled; });
  --s.waiting;
  s.changed.notify_all();
}

void waitWhileStalled(int fd) { waitWhileStalledOn(governed(fd)); }
void waitWhileStalled(int dirfd, const char* path) { waitWhileStalledOn(governed(dirfd, path)); }

template <typename Function>
Function next(const char* name) {
  // RTLD_NEXT searches the libraries after this one; calling the function by its plain name would
  // come back to the wrapper without end.
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

StallingDisk::StallingDisk(const std::string& folder) {
  // The links in /proc name the file by its real path; a path handed to a
  // call is the caller's.
  const std::string real = std::filesystem::weakly_canonical(folder).string() + "/";
  // Both paths are worked out before the lock is taken: resolving them can itself call wrapped
  // functions such as stat(), which may need the same mutex.
  const std::string given = std::filesystem::absolute(folder).lexically_normal().string();
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.folder = real;
  // lexically_normal() keeps a final slash, so "/tmp/d/" stays as it is and "/tmp/d" gains one.
  s.given = given.back() == '/' ? given : given + "/";
  s.stalled = false;
  // Set last and under the lock: a call that sees it true must take the mutex in inFolder(), and
  // so finds both folder names complete.
  governing = true;
}

// Sleeping calls refer only to the State, never to this object, so they can wake and finish after
// it is gone.
StallingDisk::~StallingDisk() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.folder.clear();
  s.given.clear();
  s.stalled = false;
  governing = false;
  s.changed.notify_all();
}

// Holds only calls that have yet to check the flag; one already past it runs to its end.
void StallingDisk::stall() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.stalled = true;
}

void StallingDisk::release() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.stalled = false;
  // Everyone is notified because held calls and waitForAStuckCall() share the condition variable,
  // and waking just one could pick the wrong thread.
  s.changed.notify_all();
}

// A released call is still counted until its thread has the mutex again, so the number may not
// drop to zero at once after release().
int StallingDisk::waiting() const {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.waiting;
}

bool StallingDisk::waitForAStuckCall(std::chrono::milliseconds timeout) const {
  State& s = state();
  std::unique_lock lock(s.mutex);
  // Returns at once if a call is already held; at the timeout the result is the condition's last
  // value.
  return s.changed.wait_for(lock, timeout, [&] { return s.waiting > 0; });
}

}  // namespace orbelle::test

// The C library's own, each after the governed file's wait.
extern "C" {

// Default visibility keeps the symbol exported even in a build that hides symbols, without which
// other libraries' calls would not reach it. The real function is looked up once, on the first
// call.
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

// Those that name a file: its opening and making, a look at it.
namespace {
// The mode is read only when the flags promise one, since fetching an argument that was not passed
// is undefined. O_TMPFILE shares a bit with O_DIRECTORY, so the whole mask is compared:
// O_DIRECTORY alone yields 0.
mode_t modeOf(int flags, va_list& rest) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(rest, mode_t) : 0;
}
}  // namespace

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  static const auto real = orbelle::test::next<int (*)(const char*, int, ...)>("open");
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = modeOf(flags, rest);
  va_end(rest);
  orbelle::test::waitWhileStalled(AT_FDCWD, path);
  return real(path, flags, mode);
}

// Code built for large files calls the name with 64, a separate symbol, so it needs its own
// wrapper.
__attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
  static const auto real = orbelle::test::next<int (*)(const char*, int, ...)>("open64");
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = modeOf(flags, rest);
  va_end(rest);
  orbelle::test::waitWhileStalled(AT_FDCWD, path);
  return real(path, flags, mode);
}

__attribute__((visibility("default"))) int openat(int dirfd, const char* path, int flags, ...) {
  static const auto real = orbelle::test::next<int (*)(int, const char*, int, ...)>("openat");
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = modeOf(flags, rest);
  va_end(rest);
  orbelle::test::waitWhileStalled(dirfd, path);
  return real(dirfd, path, flags, mode);
}

__attribute__((visibility("default"))) int openat64(int dirfd, const char* path, int flags, ...) {
  static const auto real = orbelle::test::next<int (*)(int, const char*, int, ...)>("openat64");
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = modeOf(flags, rest);
  va_end(rest);
  orbelle::test::waitWhileStalled(dirfd, path);
  return real(dirfd, path, flags, mode);
}

// The wait comes while the pattern still ends in its X's; the folder part before them is enough to
// decide.
__attribute__((visibility("default"))) int mkostemp(char* pattern, int flags) {
  static const auto real = orbelle::test::next<int (*)(char*, int)>("mkostemp");
  orbelle::test::waitWhileStalled(AT_FDCWD, pattern);
  return real(pattern, flags);
}

__attribute__((visibility("default"))) int mkostemp64(char* pattern, int flags) {
  static const auto real = orbelle::test::next<int (*)(char*, int)>("mkostemp64");
  orbelle::test::waitWhileStalled(AT_FDCWD, pattern);
  return real(pattern, flags);
}

__attribute__((visibility("default"))) int mkdir(const char* path, mode_t mode) {
  static const auto real = orbelle::test::next<int (*)(const char*, mode_t)>("mkdir");
  orbelle::test::waitWhileStalled(AT_FDCWD, path);
  return real(path, mode);
}

__attribute__((visibility("default"))) int mkdirat(int dirfd, const char* path, mode_t mode) {
  static const auto real = orbelle::test::next<int (*)(int, const char*, mode_t)>("mkdirat");
  orbelle::test::waitWhileStalled(dirfd, path);
  return real(dirfd, path, mode);
}

__attribute__((visibility("default"))) int stat(const char* path, struct stat* out) {
  static const auto real = orbelle::test::next<int (*)(const char*, struct stat*)>("stat");
  orbelle::test::waitWhileStalled(AT_FDCWD, path);
  return real(path, out);
}

__attribute__((visibility("default"))) int stat64(const char* path, struct stat64* out) {
  static const auto real = orbelle::test::next<int (*)(const char*, struct stat64*)>("stat64");
  orbelle::test::waitWhileStalled(AT_FDCWD, path);
  return real(path, out);
}

__attribute__((visibility("default"))) int lstat(const char* path, struct stat* out) {
  static const auto real = orbelle::test::next<int (*)(const char*, struct stat*)>("lstat");
  orbelle::test::waitWhileStalled(AT_FDCWD, path);
  return real(path, out);
}

__attribute__((visibility("default"))) int lstat64(const char* path, struct stat64* out) {
  static const auto real = orbelle::test::next<int (*)(const char*, struct stat64*)>("lstat64");
  orbelle::test::waitWhileStalled(AT_FDCWD, path);
  return real(path, out);
}

// An empty path with AT_EMPTY_PATH works too: a descriptor on "/tmp/d/a" gives "/tmp/d/a/", which
// still lies in the folder.
__attribute__((visibility("default"))) int fstatat(int dirfd, const char* path, struct stat* out,
                                                   int flags) {
  static const auto real =
      orbelle::test::next<int (*)(int, const char*, struct stat*, int)>("fstatat");
  orbelle::test::waitWhileStalled(dirfd, path);
  return real(dirfd, path, out, flags);
}

__attribute__((visibility("default"))) int fstatat64(int dirfd, const char* path,
                                                     struct stat64* out, int flags) {
  static const auto real =
      orbelle::test::next<int (*)(int, const char*, struct stat64*, int)>("fstatat64");
  orbelle::test::waitWhileStalled(dirfd, path);
  return real(dirfd, path, out, flags);
}

__attribute__((visibility("default"))) int statx(int dirfd, const char* path, int flags,
                                                 unsigned int mask, struct statx* out) {
  static const auto real =
      orbelle::test::next<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx");
  orbelle::test::waitWhileStalled(dirfd, path);
  return real(dirfd, path, flags, mask, out);
}

// The real call comes last here, as in the other wrappers, so its result and errno reach the
// caller unchanged.
__attribute__((visibility("default"))) int access(const char* path, int mode) {
  static const auto real = orbelle::test::next<int (*)(const char*, int)>("access");
  orbelle::test::waitWhileStalled(AT_FDCWD, path);
  return real(path, mode);
}

}  // extern "C"
