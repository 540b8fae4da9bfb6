#include "support/ThrottledRelay.h"

#include "support/Loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <list>
#include <vector>

namespace orbelle::test {

namespace {

using Clock = std::chrono::steady_clock;

// Small enough that the client feels the limit at once; the kernel doubles it.
constexpr int kReceiveBuffer = 32 * 1024;
// An Ethernet-sized segment, as on a real uplink. Loopback's own (64 KB) lets
// the client's kernel grow its send buffer to megabytes within a few round
// trips (it sizes the buffer by segments in flight), hiding the limit from
// the client for tens of seconds; with this it holds about a quarter as much.
constexpr int kMss = 1448;
// What the relay holds per direction of a connection, at most.
constexpr size_t kChunk = 64 * 1024;

// Bytes read from one socket and not yet written to the other.
struct Pending {
  std::vector<char> data = std::vector<char>(kChunk);
  size_t begin = 0;
  size_t end = 0;
  bool empty() const { return begin == end; }
};

struct Connection {
  int client = -1;
  int server = -1;
  Pending up;    // client -> server, metered
  Pending down;  // server -> client
  bool clientEof = false;
  bool serverEof = false;
  bool broken = false;
  bool wasHeld = false;  // open when the link was last held

  ~Connection() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
  // Closed once either side has ended and what it sent has been passed on.
  bool finished() const {
    return broken || (clientEof && up.empty()) || (serverEof && down.empty());
  }
};

// Writes what is pending; false when the socket failed. Returns the bytes
// written through `written`.
bool flush(int fd, Pending& p, int64_t& written) {
  written = 0;
  while (!p.empty()) {
    const ssize_t n = ::send(fd, p.data.data() + p.begin, p.end - p.begin, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    p.begin += static_cast<size_t>(n);
    written += n;
  }
  p.begin = p.end = 0;
  return true;
}

// Reads at most `limit` bytes into an empty buffer; false when the socket
// failed. Sets `eof` when the peer has finished sending.
bool fill(int fd, Pending& p, size_t limit, bool& eof) {
  const size_t want = std::min(limit, p.data.size());
  if (want == 0) return true;
  for (;;) {
    const ssize_t n = ::recv(fd, p.data.data(), want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (n == 0) eof = true;
    p.begin = 0;
    p.end = static_cast<size_t>(n);
    return true;
  }
}

int connectToTarget(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // A blocking connect on loopback answers at once (accepted or refused).
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int64_t ThrottledRelay::burstBytes(int64_t bitsPerSecond) {
  return std::max<int64_t>(1, bitsPerSecond / 8 * 30 / 1000);
}

ThrottledRelay::ThrottledRelay(int targetPort) : targetPort_(targetPort) {
  // Set before listen: accepted sockets inherit both and announce a window
  // and segment size to match, so the client cannot run far ahead of what
  // the relay reads.
  int port = 0;
  listenFd_ = listenOnLoopback(&port, SOCK_NONBLOCK, [](int fd) {
    const int rcvbuf = kReceiveBuffer;
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &kMss, sizeof kMss) == 0;
  });
  if (listenFd_ < 0 || ::pipe2(wakeFd_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  port_ = port;
  thread_ = std::thread([this] { run(); });
}

ThrottledRelay::~ThrottledRelay() {
  if (thread_.joinable()) {
    stopping_.store(true);
    const char wake = 0;
    (void)!::write(wakeFd_[1], &wake, 1);
    thread_.join();  // the thread closes its connections on the way out
  }
  for (int fd : {listenFd_, wakeFd_[0], wakeFd_[1]})
    if (fd >= 0) ::close(fd);
}

void ThrottledRelay::setRate(int64_t bitsPerSecond) {
  rate_.store(std::max<int64_t>(0, bitsPerSecond));
  // A full pipe already holds a wake-up, so a failed write loses nothing.
  const char wake = 0;
  (void)!::write(wakeFd_[1], &wake, 1);
}

void ThrottledRelay::hold(bool held) {
  held_.store(held);
  const char wake = 0;
  (void)!::write(wakeFd_[1], &wake, 1);
}

void ThrottledRelay::run() {
  std::list<Connection> connections;
  bool wasHolding = false;
  int64_t rate = 0;
  double tokens = 0;  // bytes the bucket allows now
  Clock::time_point refilled = Clock::now();
  std::vector<pollfd> fds;

  while (!stopping_.load()) {
    // Bucket: a new rate starts with at most its own burst; otherwise it
    // fills with time, up to the burst.
    const Clock::time_point now = Clock::now();
    const int64_t newRate = rate_.load();
    if (newRate != rate) {
      rate = newRate;
      tokens = std::min(tokens, static_cast<double>(burstBytes(rate)));
    } else if (rate > 0) {
      const double elapsed = std::chrono::duration<double>(now - refilled).count();
      tokens = std::min(tokens + elapsed * static_cast<double>(rate) / 8.0,
                        static_cast<double>(burstBytes(rate)));
    }
    refilled = now;
    const int64_t burst = burstBytes(rate);
    // Waiting for a quarter of the burst keeps reads few without letting the
    // flow stutter.
    const double quantum = std::max<double>(1.0, static_cast<double>(burst) / 4.0);
    const bool metered = rate > 0;
    const bool mayRead = !metered || tokens >= quantum;

    const bool holding = held_.load();
    if (holding && !wasHolding) {
      for (Connection& c : connections) c.wasHeld = true;
      bytesFromHeld_.store(0);
    }
    wasHolding = holding;
    if (holding) {
      // Nothing moves: only a stop or a release wakes the relay.
      pollfd wake{wakeFd_[0], POLLIN, 0};
      if (::poll(&wake, 1, -1) > 0) {
        char drain[64];
        while (::read(wakeFd_[0], drain, sizeof drain) > 0) {
        }
      }
      refilled = Clock::now();
      continue;
    }

    fds.clear();
    fds.push_back({wakeFd_[0], POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    bool starved = false;  // a client waits for tokens
    for (const Connection& c : connections) {
      const bool wantsUp = !c.clientEof && c.up.empty();
      starved = starved || (wantsUp && !mayRead);
      fds.push_back(
          {c.client,
           static_cast<short>(((wantsUp && mayRead) ? POLLIN : 0) | (c.down.empty() ? 0 : POLLOUT)),
           0});
      fds.push_back({c.server,
                     static_cast<short>((!c.serverEof && c.down.empty() ? POLLIN : 0) |
                                        (c.up.empty() ? 0 : POLLOUT)),
                     0});
    }
    int timeoutMs = -1;
    if (starved) {
      const double wait = (quantum - tokens) * 8.0 / static_cast<double>(rate);
      timeoutMs = std::max(1, static_cast<int>(std::ceil(wait * 1000.0)));
    }
    if (::poll(fds.data(), fds.size(), timeoutMs) < 0) continue;

    if (fds[0].revents) {
      char drain[64];
      while (::read(wakeFd_[0], drain, sizeof drain) > 0) {
      }
      continue;  // stop, or pick up the new rate first
    }
    if (fds[1].revents & POLLIN) {
      const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client >= 0) {
        const int server = connectToTarget(targetPort_);
        if (server < 0) {
          ::close(client);  // nothing to relay to: the client sees its connection end
        } else {
          Connection& c = connections.emplace_back();
          c.client = client;
          c.server = server;
        }
      }
    }

    size_t i = 2;
    for (auto it = connections.begin(); it != connections.end(); i += 2) {
      Connection& c = *it;
      if (i + 1 >= fds.size()) break;  // accepted during this round: next round
      const short clientEv = fds[i].revents;
      const short serverEv = fds[i + 1].revents;
      if ((clientEv | serverEv) & (POLLERR | POLLNVAL)) c.broken = true;

      // Client to server, metered when it is read.
      if (!c.broken && (clientEv & (POLLIN | POLLHUP)) && c.up.empty() && !c.clientEof) {
        const size_t allowed =
            metered ? static_cast<size_t>(std::max(0.0, std::floor(tokens))) : kChunk;
        if (!fill(c.client, c.up, allowed, c.clientEof)) c.broken = true;
        if (metered) tokens -= static_cast<double>(c.up.end);
      }
      if (!c.broken && !c.up.empty()) {
        int64_t written = 0;
        if (!flush(c.server, c.up, written)) c.broken = true;
        bytesToServer_.fetch_add(written);
        if (c.wasHeld) bytesFromHeld_.fetch_add(written);
      }

      // Server to client, as fast as the client takes it.
      if (!c.broken && (serverEv & (POLLIN | POLLHUP)) && c.down.empty() && !c.serverEof) {
        if (!fill(c.server, c.down, kChunk, c.serverEof)) c.broken = true;
      }
      if (!c.broken && !c.down.empty()) {
        int64_t written = 0;
        if (!flush(c.client, c.down, written)) c.broken = true;
      }

      // A side that hung up without an end-of-stream to read is gone too.
      if ((clientEv & POLLHUP) && !(clientEv & POLLIN)) c.broken = true;
      if ((serverEv & POLLHUP) && !(serverEv & POLLIN)) c.broken = true;

      if (c.finished())
        it = connections.erase(it);  // closes both sockets
      else
        ++it;
    }
  }
  // Leaving closes every connection, both sides.
}

}  // namespace orbelle::test
