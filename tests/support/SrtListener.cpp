/*
 * Keeps at most one ffmpeg child recording from a UDP port chosen once in the constructor, and
 * reuses that port for each run. start() ends the previous child, spawns the next and polls the
 * kernel's socket table until the port shows as bound. pid_ links the methods: above zero while a
 * child is believed to run, -1 once it was stopped or found ended.
 */
#include "support/SrtListener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/NginxRtmp.h"
#include "support/Process.h"

namespace orbelle::test {

int freeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port stays zero, so bind() lets the kernel pick the port and getsockname() reads it back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool udpPortBound(int port) {
  // "sl local_address rem_address st ...": the local address as
  // HEXADDR:HEXPORT, 127.0.0.1 being 0100007F.
  char wanted[32];
  // Four upper-case hex digits, as the table prints them: port 9000 gives 0100007F:2328.
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::ifstream table("/proc/net/udp");
  for (std::string line; std::getline(table, line);)
    if (line.find(wanted) != std::string::npos) return true;
  return false;
}

SrtListener::SrtListener(std::string passphrase, int latencyMs)
    : passphrase_(std::move(passphrase)), latencyMs_(latencyMs) {
  dir_ = makeTempDir("orbelle-srt-");
  port_ = freeUdpPort();
  start();
}

SrtListener::~SrtListener() {
  stop();
  removeTree(dir_);
}

std::string SrtListener::address() const { return "srt://127.0.0.1:" + std::to_string(port_); }

std::string SrtListener::recordingPath(int run) const {
  return dir_ + "/run" + std::to_string(run) + ".ts";
}

std::string SrtListener::log() const {
  std::ifstream in(dir_ + "/ffmpeg.log");
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

void SrtListener::start() {
  stop();
  std::vector<std::string> argv = {"ffmpeg",    "-hide_banner", "-nostdin",
                                   "-loglevel", "warning",      "-y"};
  // A test's own passphrase, for the listener alone.
  if (!passphrase_.empty()) argv.insert(argv.end(), {"-passphrase", passphrase_});
  // ffmpeg takes this latency in microseconds: 120 ms becomes 120000. Widening before multiplying
  // avoids int overflow.
  argv.insert(argv.end(), {"-latency", std::to_string(int64_t{latencyMs_} * 1000), "-i",
                           "srt://127.0.0.1:" + std::to_string(port_) + "?mode=listener", "-c",
                           "copy", "-f", "mpegts", recordingPath(runs_)});
  // Raised only after the path is built, so the first run writes run0.ts.
  ++runs_;
  pid_ = spawnProcess(argv, {}, dir_ + "/ffmpeg.log");
  ASSERT_GT(pid_, 0) << "ffmpeg could not be started";
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!udpPortBound(port_) && std::chrono::steady_clock::now() < giveUp) {
    if (waitProcess(pid_, 0) != -2) {
      pid_ = -1;  // ended (and reaped) before it listened
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(udpPortBound(port_)) << "ffmpeg does not listen on UDP " << port_ << ":\n" << log();
}

void SrtListener::stop() {
  if (pid_ <= 0) return;
  stopProcess(pid_, 10000);
  pid_ = -1;
}

bool SrtListener::running() {
  if (pid_ <= 0) return false;
  // The ended child is reaped by this check; clearing pid_ keeps a later stop() from signalling a
  // number the system may have reused.
  if (waitProcess(pid_, 0) != -2) pid_ = -1;
  return pid_ > 0;
}

}  // namespace orbelle::test
