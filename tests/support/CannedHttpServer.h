#pragma once
// An HTTP server on 127.0.0.1 that answers every request with one fixed
// status and body: a service that says what a test wants it to, hostile
// words or an error status included.

#include <string>

#include "support/Loopback.h"

namespace orbelle::test {

class CannedHttpServer {
 public:
  // Listening on a free port, or port() 0.
  CannedHttpServer(int status, std::string body);
  ~CannedHttpServer();
  CannedHttpServer(const CannedHttpServer&) = delete;
  CannedHttpServer& operator=(const CannedHttpServer&) = delete;

  int port() const { return acceptor_.port(); }
  // "127.0.0.1:PORT", the form a user name names the host in after "@".
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  void answer(int fd, int stopFd) const;

  const std::string response_;
  LoopbackAcceptor acceptor_;  // last: its thread reads response_
};

}  // namespace orbelle::test
