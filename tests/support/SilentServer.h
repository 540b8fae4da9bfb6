#pragma once
// A TCP server on 127.0.0.1 that takes every connection and never says a
// word: what a stream server that hangs looks like to its clients.

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace orbelle::test {

class SilentServer {
 public:
  SilentServer();  // listening on a free port, or port() 0
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }
  // Connections accepted so far. Any thread; guarded by the server's lock.
  int connections() const;
  // Waits (at most 60 s) until `count` connections were accepted.
  bool waitForConnections(int count);

 private:
  void serve();

  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> accepted_;  // kept open, unanswered, until destruction
};

}  // namespace orbelle::test
