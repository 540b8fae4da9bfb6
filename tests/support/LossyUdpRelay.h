#pragma once
// A UDP relay on 127.0.0.1 that loses a share of the datagrams it passes, in
// both directions, as a lossy link does: put between an SRT caller and its
// listener, it stands in for a mobile or venue link (the kernel here has no
// netem to make one). It serves one caller: the source of the latest
// datagram from the caller's side gets the listener's answers. Which
// datagrams are lost follows from the seed, run after run.
//
// Threads: one relay thread, started by the constructor and joined by the
// destructor; the counts are atomics any thread may read.

#include <atomic>
#include <cstdint>
#include <thread>

namespace orbelle::test {

class LossyUdpRelay {
 public:
  // Listens on a free port (port() 0 when it cannot) and relays to
  // 127.0.0.1:targetPort, losing `lossPercent` of the datagrams each way.
  LossyUdpRelay(int targetPort, double lossPercent, uint32_t seed = 1);
  ~LossyUdpRelay();
  LossyUdpRelay(const LossyUdpRelay&) = delete;
  LossyUdpRelay& operator=(const LossyUdpRelay&) = delete;

  int port() const { return port_; }
  uint64_t passed() const { return passed_.load(); }
  uint64_t lost() const { return lost_.load(); }

 private:
  void run();

  const int targetPort_;
  const double loss_;
  uint32_t state_;  // the relay thread's generator
  int callerFd_ = -1, listenerFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<uint64_t> passed_{0}, lost_{0};
  std::thread thread_;
};

}  // namespace orbelle::test
