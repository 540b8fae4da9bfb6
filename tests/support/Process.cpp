/*
 * Runs helper programs through posix_spawnp, either to their end with standard output collected
 * through a pipe, or in the background with output going to a log. Both ways build the argument
 * and environment arrays from strings that must outlive the spawn call. A background process id
 * goes to waitProcess or stopProcess, which reap it; once reaped, the id may come to belong to
 * another process and must not be used again.
 */
#include "support/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace orbelle::test {
namespace {

// The test's environment with `overrides` put over it, as spawn wants it.
struct SpawnEnvironment {
  std::vector<std::string> entries;
  std::vector<char*> pointers;
  explicit SpawnEnvironment(const Environment& overrides) {
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      const std::string key = entry.substr(0, entry.find('='));
      // An overridden variable is left out here so that it appears once in the result; {"DISPLAY",
      // ""} replaces the inherited entry with "DISPLAY=", set but empty rather than removed.
      if (!overrides.count(key)) entries.push_back(entry);
    }
    for (const auto& [k, v] : overrides) entries.push_back(k + "=" + v);
    // Pointers are taken only once entries is complete: a later push_back could move the strings
    // and leave them dangling.
    for (auto& e : entries) pointers.push_back(e.data());
    pointers.push_back(nullptr);
  }
};

// The pointers borrow from argv, which must stay alive and unchanged until the spawn returns.
std::vector<char*> argvOf(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

CommandResult runCommand(const std::vector<std::string>& argv, const Environment& overrides) {
  CommandResult result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  SpawnEnvironment env(overrides);
  auto args = argvOf(argv);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go, or the read loop would not see the end of the
  // output.
  close(fds[1]);
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) result.output.append(buf, size_t(n));
    // Reaped only after the pipe is drained: waiting first would hang once a program filled the
    // pipe and blocked.
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  }
  close(fds[0]);
  return result;
}

pid_t spawnProcess(const std::vector<std::string>& argv, const Environment& overrides,
                   const std::string& logPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Actions run in the order added, so standard error joins the log only after standard output was
  // opened on it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  SpawnEnvironment env(overrides);
  auto args = argvOf(argv);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int waitProcess(pid_t pid, int timeoutMs) {
  if (pid <= 0) return -1;
  int status = 0;
  // A process descriptor becomes readable when the process ends.
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd ended{fd, POLLIN, 0};
    const bool done = poll(&ended, 1, timeoutMs) > 0;
    close(fd);
    // Not reaped on a timeout, so a later waitProcess or stopProcess can still use the id.
    if (!done) return -2;
    waitpid(pid, &status, 0);
  } else {
    // No process descriptors on this kernel: look for the exit now and then.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return -2;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stopProcess(pid_t pid, int graceMs) {
  if (pid <= 0) return;
  // A process descriptor becomes readable when the process ends.
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  kill(pid, SIGTERM);
  int status = 0;
  if (fd >= 0) {
    pollfd ended{fd, POLLIN, 0};
    if (poll(&ended, 1, graceMs) <= 0) kill(pid, SIGKILL);
    close(fd);
  } else {
    // No process descriptors on this kernel: look for the exit now and then.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    while (std::chrono::steady_clock::now() < deadline) {
      // Nonzero means there is no child left to wait for, so the SIGKILL and the waitpid at the
      // end must be skipped.
      if (waitpid(pid, &status, WNOHANG) != 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
  }
  waitpid(pid, &status, 0);
}

}  // namespace orbelle::test
