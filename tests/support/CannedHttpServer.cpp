#include "support/CannedHttpServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/Loopback.h"

namespace orbelle::test {

CannedHttpServer::CannedHttpServer(int status, std::string body) {
  response_ = "HTTP/1.1 " + std::to_string(status) +
              " Canned\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
              "Content-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body;
  int port = 0;
  listenFd_ = listenOnLoopback(&port);
  if (listenFd_ < 0 || ::pipe2(wakeFd_, O_CLOEXEC) != 0) return;
  port_ = port;
  thread_ = std::thread([this] { serve(); });
}

CannedHttpServer::~CannedHttpServer() {
  if (thread_.joinable()) {
    const char stop = 0;
    (void)!::write(wakeFd_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : {listenFd_, wakeFd_[0], wakeFd_[1]})
    if (fd >= 0) ::close(fd);
}

// One connection at a time: the request is read up to its blank line (a GET
// has no body), the answer written whole, the connection closed.
void CannedHttpServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd readable[2] = {{fd, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
      if (::poll(readable, 2, 60000) <= 0 || readable[1].revents) break;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    for (size_t sent = 0; sent < response_.size();) {
      const ssize_t n = ::send(fd, response_.data() + sent, response_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(fd);
  }
}

}  // namespace orbelle::test
