#pragma once
// An HTTP server on 127.0.0.1 that answers every request with one fixed
// status and body: a service that says what a test wants it to, hostile
// words or an error status included.

#include <string>
#include <thread>

namespace orbelle::test {

class CannedHttpServer {
 public:
  // Listening on a free port, or port() 0.
  CannedHttpServer(int status, std::string body);
  ~CannedHttpServer();
  CannedHttpServer(const CannedHttpServer&) = delete;
  CannedHttpServer& operator=(const CannedHttpServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:PORT", the form a user name names the host in after "@".
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void serve();

  std::string response_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

}  // namespace orbelle::test
