/*
 * Forks a child for each contender and reads its time and memory from the kernel's accounting for
 * that child, so a command and a function are measured alike. Both runners take the start time
 * just before the fork and hand the pid to one shared wait. Around them are the temporary folder,
 * the cost line and the encoder options read back from a finished FLV.
 */
#include "bench/BenchUtil.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "engine/FFmpegUtil.h"

namespace orbelle::bench {
namespace {

Cost waitFor(pid_t pid, std::chrono::steady_clock::time_point start) {
  Cost c;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  c.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  c.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                 usage.ru_stime.tv_usec / 1e6;
  c.peakRssKb = usage.ru_maxrss;
  // A normal exit keeps its own code; a death by signal becomes 128 plus the signal's number, as
  // in a shell, so SIGKILL (9) gives 137.
  c.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return c;
}

}  // namespace

Cost runCommand(const std::vector<std::string>& argv, bool keepStderr) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    if (!keepStderr) ::dup2(devnull, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return waitFor(pid, start);
}

Cost runInChild(const std::function<int()>& work) {
  // Pending stdio text would be copied into the child by the fork and could come out twice.
  std::fflush(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);  // the engine's per-frame log lines, as the application writes them
    ::_exit(work());
  }
  return waitFor(pid, start);
}

TempFolder::TempFolder(const char* prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the X's in place, so the pattern is a writable string and holds the real path
  // afterwards.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    std::perror(("mkdtemp " + pattern).c_str());
    std::exit(1);
  }
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void printCost(const char* who, const Cost& c) {
  std::printf("%-10s wall %7.2f s  cpu %7.2f s  peak rss %7.1f MB  exit %d\n", who, c.wallSeconds,
              c.cpuSeconds, c.peakRssKb / 1024.0, c.exitStatus);
}

std::string x264Options(const std::string& flvPath) {
  const InputContextPtr in = openInput(flvPath);
  const PacketPtr packet(av_packet_alloc());
  if (!in || !packet) return {};
  std::string found;
  AVPacket* pkt = packet.get();
  for (int n = 0; n < 50 && found.empty() && av_read_frame(in.get(), pkt) >= 0; ++n) {
    const std::string bytes(reinterpret_cast<char*>(pkt->data), pkt->size);
    const auto at = bytes.find("options: ");
    // "options: " is 9 characters long: found at 100 with the closing NUL at 600, the text starts
    // at 109 and runs for 491.
    if (at != std::string::npos) found = bytes.substr(at + 9, bytes.find('\0', at) - at - 9);
    av_packet_unref(pkt);
  }
  return found;
}

}  // namespace orbelle::bench
