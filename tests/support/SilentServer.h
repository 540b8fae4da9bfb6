#pragma once
// A TCP server on 127.0.0.1 that takes every connection and never says a
// word: what a stream server that hangs looks like to its clients.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "support/Loopback.h"

namespace orbelle::test {

class SilentServer {
 public:
  SilentServer();  // listening on a free port, or port() 0
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return acceptor_->port(); }
  // Connections accepted so far. Any thread; guarded by the server's lock.
  int connections() const;
  // Waits (at most 60 s) until `count` connections were accepted.
  bool waitForConnections(int count);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> accepted_;                   // kept open, unanswered, until destruction
  std::unique_ptr<LoopbackAcceptor> acceptor_;  // its thread adds to accepted_
};

}  // namespace orbelle::test
