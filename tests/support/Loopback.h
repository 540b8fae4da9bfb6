#pragma once
// Listening sockets of the tests' own servers, on 127.0.0.1 only.

#include <functional>
#include <thread>

namespace orbelle::test {

// A socket listening on a free port of 127.0.0.1 (SOCK_CLOEXEC, plus
// `extraType` such as SOCK_NONBLOCK); -1 when one cannot be had. `prepare`
// runs on the socket before it listens (options accepted sockets inherit) and
// answers whether that worked. `port` gets the port; `backlog` is listen()'s.
int listenOnLoopback(int* port, int extraType = 0, const std::function<bool(int fd)>& prepare = {},
                     int backlog = 16);

// A thread of a test server's own that accepts connections on a free port of
// 127.0.0.1 and hands each to `handle` on that thread, until destruction.
// `handle` owns the connection's descriptor; a handler that waits on it polls
// `stopFd` beside it, which turns readable once the acceptor is stopping.
class LoopbackAcceptor {
 public:
  using Handle = std::function<void(int fd, int stopFd)>;
  explicit LoopbackAcceptor(Handle handle);  // port() 0 when it cannot listen
  ~LoopbackAcceptor();                       // stops and joins the thread
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  int port() const { return port_; }

 private:
  void run();

  Handle handle_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

}  // namespace orbelle::test
