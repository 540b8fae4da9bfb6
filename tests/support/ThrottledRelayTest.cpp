#include "support/ThrottledRelay.h"

#include "support/Loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace orbelle::test {
namespace {

using Clock = std::chrono::steady_clock;

// A server on 127.0.0.1 that takes one connection and reads everything sent
// to it, counting the bytes, until the sender closes.
class Sink {
 public:
  Sink() {
    int port = 0;
    listenFd_ = listenOnLoopback(&port);
    if (listenFd_ < 0 || ::pipe2(wakeFd_, O_CLOEXEC) != 0) return;
    port_ = port;
    thread_ = std::thread([this] { serve(); });
  }
  ~Sink() {
    if (thread_.joinable()) {
      const char stop = 0;
      (void)!::write(wakeFd_[1], &stop, 1);
      thread_.join();
    }
    for (int fd : {listenFd_, wakeFd_[0], wakeFd_[1]})
      if (fd >= 0) ::close(fd);
  }

  int port() const { return port_; }
  // Any thread.
  int64_t bytes() const { return bytes_.load(); }
  // Waits (at most 60 s) until the sender has closed.
  bool waitForEnd() {
    std::unique_lock lock(mutex_);
    return ended_cv_.wait_for(lock, std::chrono::seconds(60), [&] { return ended_; });
  }

 private:
  void serve() {
    int fd = -1;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      pollfd fds[2] = {{wakeFd_[0], POLLIN, 0}, {fd < 0 ? listenFd_ : fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents) break;
      if (fd < 0) {
        fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        continue;
      }
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n > 0) {
        bytes_.fetch_add(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      ended_ = true;
      ended_cv_.notify_all();
      break;
    }
    if (fd >= 0) ::close(fd);
  }

  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int64_t> bytes_{0};
  std::mutex mutex_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  std::thread thread_;
};

int connectNonBlocking(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Writes as fast as the socket takes it until `done` says so; returns the
// bytes the socket accepted.
template <typename Done>
int64_t writeFlat(int fd, Done done) {
  static const std::vector<char> block(64 * 1024, 'x');
  int64_t written = 0;
  while (!done()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
    if (n > 0)
      written += n;
    else if (n < 0 && errno != EAGAIN && errno != EINTR)
      break;
  }
  return written;
}

TEST(ThrottledRelayTest, HoldsClientToRateUntilLiftedAndPassesOnClose) {
  Sink sink;
  ASSERT_NE(sink.port(), 0);
  ThrottledRelay relay(sink.port());
  ASSERT_NE(relay.port(), 0);
  constexpr int64_t kRate = 800'000;  // bits per second
  relay.setRate(kRate);

  // Limited: nothing beyond the burst and the rate over the time measured,
  // however slow or fast the machine. Timed from before the connection, so
  // every byte the relay let through falls inside the window.
  const Clock::time_point start = Clock::now();
  const int client = connectNonBlocking(relay.port());
  ASSERT_GE(client, 0);
  const int64_t written =
      writeFlat(client, [&] { return Clock::now() - start >= std::chrono::seconds(2); });
  const int64_t relayed = relay.bytesToServer();
  const int64_t delivered = sink.bytes();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double allowed = kRate / 8.0 * elapsed * 1.2 + ThrottledRelay::burstBytes(kRate) + 4096;
  EXPECT_LE(delivered, relayed);
  EXPECT_LE(static_cast<double>(relayed), allowed) << "in " << elapsed << " s";

  // Back-pressure: what the client got rid of is what passed plus what the
  // kernel buffers hold on the way, not whatever the relay could soak up.
  int clientSendBuffer = 0;
  socklen_t len = sizeof clientSendBuffer;
  ASSERT_EQ(::getsockopt(client, SOL_SOCKET, SO_SNDBUF, &clientSendBuffer, &len), 0);
  EXPECT_LE(written - relayed, clientSendBuffer + 256 * 1024)
      << "written " << written << ", relayed " << relayed;

  // Unlimited: far more than the old rate would pass in the 60 s allowed.
  constexpr int64_t kMore = 16 * 1024 * 1024;
  relay.setRate(0);
  const Clock::time_point lifted = Clock::now();
  writeFlat(client, [&] {
    return sink.bytes() >= delivered + kMore || Clock::now() - lifted >= std::chrono::seconds(60);
  });
  EXPECT_GE(sink.bytes(), delivered + kMore);

  // The client closing closes the relay's connection to the server.
  ::close(client);
  EXPECT_TRUE(sink.waitForEnd());
}

}  // namespace
}  // namespace orbelle::test
