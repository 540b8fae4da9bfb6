/*
 * Launches the service binary as a child process and learns its port from the first line it
 * prints. The constructor writes the accounts file if needed, spawns the child with its standard
 * output on a pipe, and blocks until the port line arrives. stop() undoes this: child first, then
 * pipe, then folder. The destructor calls it, and so do the constructor's failure paths from the
 * spawn on, since an object whose constructor throws gets no destructor call.
 */
#include "support/ServiceFixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#ifndef ORBELLE_SERVICE_BIN
#error "ORBELLE_SERVICE_BIN must name the built orbelle-service"
#endif
#ifndef ORBELLE_SERVICE_DEMO_ACCOUNTS
#error "ORBELLE_SERVICE_DEMO_ACCOUNTS must name the demo accounts file"
#endif

extern char** environ;

namespace orbelle::test {
namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 5000;

std::runtime_error failure(const std::string& what) {
  return std::runtime_error("orbelle-service fixture: " + what);
}

std::string systemError(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

}  // namespace

std::string ServiceFixture::demoAccountsFile() { return ORBELLE_SERVICE_DEMO_ACCOUNTS; }

ServiceFixture::ServiceFixture(const Options& options) {
  std::string accountsFile = options.accountsFile;
  if (!options.accountsJson.empty()) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "orbelle-service-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw failure(systemError("mkdtemp", errno));
    tempDir_ = pattern;
    accountsFile = tempDir_ + "/accounts.json";
    // The temporary stream closes at the end of this statement, so the file is written out before
    // the service starts.
    std::ofstream(accountsFile) << options.accountsJson;
  }

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw failure(systemError("pipe", errno));
  stdoutFd_ = pipeFds[0];

  const std::string rtmpPort = std::to_string(options.rtmpPort);
  // Port 0 asks for a free port, which is why the real one has to be read back.
  std::vector<std::string> args = {ORBELLE_SERVICE_BIN, "--port",      "0",     "--accounts",
                                   accountsFile,        "--rtmp-port", rtmpPort};
  // argv points into the strings of args, which must not change until the spawn.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  // A SIGTERM ignored or blocked here would be inherited and keep the
  // service from stopping.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t terminate;
  sigemptyset(&none);
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &terminate);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // With this copy left open, the child's exit would not show as an end of file in the loop below.
  close(pipeFds[1]);
  if (spawned != 0) {
    // After a failed spawn pid_ has no specified value, and stop() would signal whatever it held.
    pid_ = -1;
    stop();
    throw failure(systemError("cannot start " ORBELLE_SERVICE_BIN, spawned));
  }

  // The service prints its port as its first line once it listens; an end
  // of file instead means it gave up (its reason is on standard error).
  std::string line;
  // The line may come in pieces, such as "40" and then "123\n", so reading goes on until the
  // newline; the time limit applies to each wait, not to the whole line.
  while (line.find('\n') == std::string::npos) {
    pollfd ready{stdoutFd_, POLLIN, 0};
    const int n = poll(&ready, 1, kStartTimeoutMs);
    char buffer[64];
    const ssize_t got = n > 0 ? read(stdoutFd_, buffer, sizeof buffer) : -1;
    if (got <= 0) {
      stop();
      throw failure(n == 0 ? "no port announced in time" : "the service ended before listening");
    }
    line.append(buffer, static_cast<size_t>(got));
  }
  // atoi stops at the newline, "40123\n" giving 40123; text without a leading number gives 0 and
  // is rejected.
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) {
    stop();
    throw failure("unexpected first line: " + line);
  }
}

ServiceFixture::~ServiceFixture() { stop(); }

void ServiceFixture::stop() {
  if (pid_ > 0) {
    // Asked to end, then made to if it does not within the bound.
    // Through syscall: glibc 2.36's <sys/pidfd.h> lacks C++ linkage.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    kill(pid_, SIGTERM);
    if (pidfd >= 0) {
      pollfd ended{pidfd, POLLIN, 0};
      if (poll(&ended, 1, kStopTimeoutMs) == 0) kill(pid_, SIGKILL);
      close(pidfd);
    }
    waitpid(pid_, nullptr, 0);
    // Each resource is marked as gone once released, so stop() can run again without touching a
    // reused id or descriptor.
    pid_ = -1;
  }
  if (stdoutFd_ >= 0) {
    close(stdoutFd_);
    stdoutFd_ = -1;
  }
  if (!tempDir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(tempDir_, ignored);
    tempDir_.clear();
  }
}

}  // namespace orbelle::test
