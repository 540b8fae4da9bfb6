#pragma once
// A TCP relay on 127.0.0.1 whose uplink can be narrowed while it runs: put
// between the engine and nginx-rtmp, it makes a fast loopback look like a slow
// upload link. Each client it accepts is joined to a fresh connection to
// 127.0.0.1:targetPort; bytes flow both ways until either side closes, which
// closes the other once what it sent has been passed on.
//
// The client-to-server direction goes through one token bucket shared by all
// connections (one uplink), with a burst of 30 ms of the rate. The relay
// reads from a client only as much as the bucket allows and holds at most one
// small buffer per direction, and the listening socket's receive buffer and
// segment size are kept small so that accepted sockets inherit them: a client
// sending faster than the rate fills its own send buffer and blocks in
// write() within moments, as behind a real slow link, instead of the relay
// soaking up megabytes. (The client's kernel still sizes that send buffer
// itself, up to about 1 MB here; a client wanting less sets SO_SNDBUF.)
// Server-to-client is not limited.
//
// Threads: one relay thread, started by the constructor and joined by the
// destructor, owns every connection and its buffers; no other thread touches
// them. The rate and the byte count are atomics that any thread may use;
// setRate also wakes the relay thread through its pipe.

#include <atomic>
#include <cstdint>
#include <thread>

namespace orbelle::test {

class ThrottledRelay {
 public:
  // Listens on a free port (port() 0 when it cannot) and relays to
  // 127.0.0.1:targetPort, at first without a limit. Called on the test thread.
  explicit ThrottledRelay(int targetPort);
  // Stops the relay thread and closes the listening socket and every
  // connection, both sides. Called on the thread that made the relay.
  ~ThrottledRelay();
  ThrottledRelay(const ThrottledRelay&) = delete;
  ThrottledRelay& operator=(const ThrottledRelay&) = delete;

  int port() const { return port_; }

  // Limits client-to-server throughput to `bitsPerSecond` (0 or less: no
  // limit). Any thread, any time; lock-free (an atomic, then a wake-up), and
  // in force for the next byte the relay reads.
  void setRate(int64_t bitsPerSecond);
  // Bytes written to the server side so far, all connections together.
  // Any thread; lock-free.
  int64_t bytesToServer() const { return bytesToServer_.load(); }

  // Holds the link still, as a middlebox that stops passing anything on:
  // while held the relay reads nothing from either side and accepts no
  // connection (new ones wait in the listening queue), and every connection
  // stays open. Released, it goes on where it was. Any thread.
  void hold(bool held);
  // Bytes written to the server side, since the last release, from the
  // connections that were open when it was held: old ones' data sent
  // after the link came back. Any thread; lock-free.
  int64_t bytesFromHeldConnections() const { return bytesFromHeld_.load(); }

  // The bucket's capacity for a rate: what may pass at once after a pause.
  static int64_t burstBytes(int64_t bitsPerSecond);

 private:
  void run();

  const int targetPort_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int64_t> rate_{0};  // bits per second, 0 = unlimited
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> bytesToServer_{0};
  std::atomic<bool> held_{false};
  std::atomic<int64_t> bytesFromHeld_{0};
  std::thread thread_;
};

}  // namespace orbelle::test
