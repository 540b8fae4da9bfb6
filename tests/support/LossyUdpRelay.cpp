/*
 * Forwards datagrams between one caller and a fixed listener, dropping some by a seeded generator.
 * The constructor opens both sockets and a wake pipe, then starts the thread; if a step fails, no
 * thread runs and port() stays 0. The destructor wakes and joins the thread before closing what it
 * polls.
 */
#include "support/LossyUdpRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orbelle::test {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

}  // namespace

// A zero seed becomes 1, because xorshift maps zero to zero and would then lose everything at any
// loss above 0.
LossyUdpRelay::LossyUdpRelay(int targetPort, double lossPercent, uint32_t seed)
    : targetPort_(targetPort), loss_(lossPercent / 100), state_(seed ? seed : 1) {
  callerFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  listenerFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  if (callerFd_ < 0 || listenerFd_ < 0 || pipe2(wakeFd_, O_CLOEXEC) != 0 ||
      ::bind(callerFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return;
  // The listener sees the relay's one socket as its caller.
  const sockaddr_in target = loopback(targetPort_);
  // Connecting lets run() use plain send and recv, and makes the kernel report ICMP errors on this
  // socket.
  if (::connect(listenerFd_, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
    return;
  socklen_t len = sizeof addr;
  ::getsockname(callerFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

LossyUdpRelay::~LossyUdpRelay() {
  if (thread_.joinable()) {
    const char stop = 1;
    (void)!::write(wakeFd_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : {callerFd_, listenerFd_, wakeFd_[0], wakeFd_[1]})
    if (fd >= 0) ::close(fd);
}

void LossyUdpRelay::run() {
  sockaddr_in caller{};
  bool callerKnown = false;
  char datagram[65536];
  auto lose = [this] {
    // xorshift32: the same losses for the same seed.
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    // Dividing by 2^32 gives a fraction below 1. Seed 1 first yields 270369, about 0.00006, so at
    // 10 percent loss the first datagram is dropped.
    return static_cast<double>(state_) / 4294967296.0 < loss_;
  };
  for (;;) {
    pollfd fds[3] = {{wakeFd_[0], POLLIN, 0}, {callerFd_, POLLIN, 0}, {listenerFd_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(callerFd_, datagram, sizeof datagram, 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      // Zero counts as success: an empty UDP datagram is valid and is relayed.
      if (n >= 0) {
        caller = from;
        callerKnown = true;
        if (lose()) {
          ++lost_;
        } else {
          (void)!::send(listenerFd_, datagram, static_cast<size_t>(n), 0);
          ++passed_;
        }
      }
    }
    if (fds[2].revents & (POLLIN | POLLERR)) {
      // A listener not there answers with an ICMP error, read as one here.
      const ssize_t n = ::recv(listenerFd_, datagram, sizeof datagram, 0);
      // Before a caller is known there is nowhere to send an answer; it is dropped uncounted and
      // takes no number from the generator.
      if (n >= 0 && callerKnown) {
        if (lose()) {
          ++lost_;
        } else {
          (void)!::sendto(callerFd_, datagram, static_cast<size_t>(n), 0,
                          reinterpret_cast<const sockaddr*>(&caller), sizeof caller);
          ++passed_;
        }
      }
    }
  }
}

}  // namespace orbelle::test
