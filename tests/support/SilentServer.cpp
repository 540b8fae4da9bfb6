#include "support/SilentServer.h"

#include "support/Loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace orbelle::test {

SilentServer::SilentServer() {
  int port = 0;
  listenFd_ = listenOnLoopback(&port);
  if (listenFd_ < 0 || ::pipe2(wakeFd_, O_CLOEXEC) != 0) return;
  port_ = port;
  thread_ = std::thread([this] { serve(); });
}

SilentServer::~SilentServer() {
  if (thread_.joinable()) {
    const char stop = 0;
    (void)!::write(wakeFd_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : accepted_) ::close(fd);
  for (int fd : {listenFd_, wakeFd_[0], wakeFd_[1]})
    if (fd >= 0) ::close(fd);
}

void SilentServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    accepted_.push_back(fd);
    changed_.notify_all();
  }
}

int SilentServer::connections() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(accepted_.size());
}

bool SilentServer::waitForConnections(int count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(60),
                           [&] { return static_cast<int>(accepted_.size()) >= count; });
}

}  // namespace orbelle::test
