/*
 * Opens loopback listening sockets and runs an accept loop on its own thread. The destructor
 * writes one byte to a pipe, joins the thread, then closes the descriptors. The loop and the
 * handler watch the same read end; run() never reads the byte, so it stays readable for both.
 */
#include "support/Loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orbelle::test {

int listenOnLoopback(int* port, int extraType, const std::function<bool(int fd)>& prepare,
                     int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | extraType, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is still 0, so bind picks a free one and getsockname reads it back.
  if ((prepare && !prepare(fd)) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

LoopbackAcceptor::LoopbackAcceptor(Handle handle) : handle_(std::move(handle)) {
  int port = 0;
  listenFd_ = listenOnLoopback(&port);
  // Without a thread, port() stays 0 and the destructor still closes what was opened.
  if (listenFd_ < 0 || ::pipe2(wakeFd_, O_CLOEXEC) != 0) return;
  port_ = port;
  thread_ = std::thread([this] { run(); });
}

LoopbackAcceptor::~LoopbackAcceptor() {
  if (thread_.joinable()) {
    const char stop = 0;
    (void)!::write(wakeFd_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : {listenFd_, wakeFd_[0], wakeFd_[1]})
    if (fd >= 0) ::close(fd);
}

void LoopbackAcceptor::run() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) handle_(fd, wakeFd_[0]);
  }
}

}  // namespace orbelle::test
