#include "support/CannedHttpServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orbelle::test {

namespace {

std::string cannedResponse(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " Canned\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

CannedHttpServer::CannedHttpServer(int status, std::string body)
    : response_(cannedResponse(status, body)),
      acceptor_([this](int fd, int stopFd) { answer(fd, stopFd); }) {}

CannedHttpServer::~CannedHttpServer() = default;

// One connection at a time: the request is read up to its blank line (a GET
// has no body), the answer written whole, the connection closed.
void CannedHttpServer::answer(int fd, int stopFd) const {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd readable[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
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

}  // namespace orbelle::test
