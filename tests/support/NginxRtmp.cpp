/*
 * Runs a real nginx with its RTMP module as a child process that tests can publish to, freeze,
 * kill and start again. Construction makes a temporary directory, writes the configuration there
 * and calls start(), which returns once the port accepts connections or a test failure has been
 * recorded. The log and the recordings live in that directory too, and the query methods read them
 * from there. A stop() followed by start() keeps the same directory and port, so a publisher can
 * reconnect to the same address. pid_ above zero means there is a child to signal and reap.
 */
#include "support/NginxRtmp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace orbelle::test {

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning, so the port is not reserved for the caller.
int freeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// mkdtemp replaces the six X characters inside templ itself, so it needs a writable string. The
// result is empty when the directory cannot be made.
std::string makeTempDir(const std::string& prefix) {
  std::string templ = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  char* made = ::mkdtemp(templ.data());
  return made ? std::string(made) : std::string();
}

// Errors go into ec and are dropped, so cleanup never throws. An empty path, as makeTempDir
// returns on failure, is skipped.
void removeTree(const std::string& path) {
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

namespace {

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

NginxRtmp::NginxRtmp() : NginxRtmp(Options{}) {}

NginxRtmp::NginxRtmp(Options options) : options_(std::move(options)) {
  dir_ = makeTempDir("orbelle-nginx-");
  std::filesystem::create_directories(dir_ + "/rec/inst1");
  ::chmod((dir_ + "/rec").c_str(), 0777);
  ::chmod((dir_ + "/rec/inst1").c_str(), 0777);
  port_ = options_.port > 0 ? options_.port : freeTcpPort();
  std::ofstream conf(dir_ + "/nginx.conf");
  // With daemon and master_process off, nginx stays the one process that start() forked, so pid_
  // is the process that signals and waitpid reach.
  conf << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
       << "daemon off; master_process off; worker_processes 1;\n"
       << (::geteuid() == 0 ? "user root;\n" : "") << "error_log " << dir_
       << "/error.log info; pid " << dir_ << "/nginx.pid;\n"
       << "events { worker_connections 64; }\n"
       << "rtmp { server { listen " << options_.address << ":" << port_ << "; chunk_size 4096;\n"
       << options_.serverDirectives << "\n"
       << "  application live { live on; record all; record_path " << dir_ << "/rec; }\n"
       << "  application live/inst1 { live on; record all; record_path " << dir_
       << "/rec/inst1; }\n"
       // Unrecorded: a second publisher of a name refused there leaves no
       // file truncated behind.
       << "  application open { live on; } } }\n";
  conf.close();
  start();
}

NginxRtmp::~NginxRtmp() {
  // nginx has to be gone before its directory is removed, since it writes its log and recordings
  // there.
  stop();
  removeTree(dir_);
}

std::string NginxRtmp::url(const std::string& name, const std::string& app) const {
  return "rtmp://" + options_.address + ":" + std::to_string(port_) + "/" + app + "/" + name;
}

std::string NginxRtmp::log() const {
  std::ifstream in(dir_ + "/error.log");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool NginxRtmp::accepting() const {
  if (options_.netns.empty() && options_.address == "127.0.0.1") return accepts(port_);
  // Asked from a thread of its own in the server's namespace.
  bool ok = false;
  // setns changes the namespace of the calling thread only. A short-lived thread makes the switch,
  // so the caller stays where it was, and the join makes ok final before it is read.
  std::thread([&] {
    if (!options_.netns.empty()) {
      const int ns = ::open(("/run/netns/" + options_.netns).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
        if (ns >= 0) ::close(ns);
        return;
      }
      ::close(ns);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, options_.address.c_str(), &addr.sin_addr);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
  }).join();
  return ok;
}

std::string NginxRtmp::recordingPath(const std::string& name, const std::string& app) const {
  // Must agree with the record_path lines of the configuration: a stream x goes to rec/inst1/x.flv
  // for live/inst1 and to rec/x.flv for live.
  return dir_ + (app == "live/inst1" ? "/rec/inst1/" : "/rec/") + name + ".flv";
}

int NginxRtmp::publications(const std::string& name) const {
  std::ifstream log(dir_ + "/error.log");
  // The closing quote is part of the match, so counting "show" does not count "show2".
  const std::string said = "publish: name='" + name + "'";
  int count = 0;
  for (std::string line; std::getline(log, line);)
    if (line.find(said) != std::string::npos) ++count;
  return count;
}

void NginxRtmp::start() {
  if (pid_ > 0) return;
  const std::string netns = options_.netns.empty() ? "" : "/run/netns/" + options_.netns;
  // The child leaves through _exit, so it does not run the test program's exit handlers or flush
  // its copied buffers. Status 126 means the namespace could not be entered, 127 that nginx could
  // not be run.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!netns.empty()) {
      const int ns = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(126);
    }
    const std::string conf = dir_ + "/nginx.conf";
    ::execl("/usr/sbin/nginx", "nginx", "-p", dir_.c_str(), "-c", conf.c_str(), "-e",
            (dir_ + "/error.log").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_ = pid;
  paused_ = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!accepting()) {
    int status = 0;
    // Catches a child that died at once, without waiting for the deadline. This call has reaped
    // it, so pid_ is cleared and stop() will not signal that number later.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      ADD_FAILURE() << "nginx exited at start; see " << dir_ << "/error.log";
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // pid_ is kept here, so stop() can still end the child.
      ADD_FAILURE() << "nginx does not listen on port " << port_;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {

// Whether a connection to 127.0.0.1:port was closed by its client and the
// server has not read it to the end yet (the server's side in CLOSE_WAIT).
bool unreadClosedConnection(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  char local[64] = {};
  char remote[64] = {};
  unsigned state = 0;
  while (std::getline(tcp, line)) {
    // Addresses are printed as hex with the port after the colon, so port 1935 appears as 078F and
    // is parsed in base 16. Lines of another shape are skipped.
    if (std::sscanf(line.c_str(), "%*d: %63s %63s %x", local, remote, &state) != 3) continue;
    const char* colon = std::strchr(local, ':');
    if (colon && std::strtol(colon + 1, nullptr, 16) == port && state == 0x08) return true;
  }
  return false;
}

}  // namespace

void NginxRtmp::stop() {
  if (pid_ <= 0) return;
  // A frozen process neither reads its sockets nor acts on SIGTERM, so it must run again before
  // the wait and the signal below.
  if (paused_) resume();
  // A publisher that has just finished has closed its connection; what it
  // sent last may still wait in nginx's socket, and a fast shutdown would
  // throw it away. A publisher still connected (a test's outage) is not
  // waited for.
  for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       unreadClosedConnection(port_) && std::chrono::steady_clock::now() < giveUp;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(pid_, SIGTERM);
  // Waits without a time limit until nginx has exited, so its port is released and its files are
  // no longer written when stop() returns.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// SIGSTOP freezes nginx while the kernel keeps its connections open. Publishers see a server that
// has gone silent, where stop() would close their connections.
void NginxRtmp::pause() {
  if (pid_ > 0 && !paused_) {
    ::kill(pid_, SIGSTOP);
    paused_ = true;
  }
}

void NginxRtmp::resume() {
  if (pid_ > 0 && paused_) {
    ::kill(pid_, SIGCONT);
    paused_ = false;
  }
}

}  // namespace orbelle::test
