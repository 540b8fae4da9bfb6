/*
 * Finds, among the process's own descriptors, a TCP connection that a library opened, and acts on
 * it from outside. A SocketMark lends out a receive buffer size that no other live mark holds, and
 * findMarkedSocket recognises the socket opened with it by that size, its state and its peer's
 * port. The FoundSocket it returns carries a descriptor number it does not own, the inode that
 * tells whether that number still names the same socket, and both endpoints, which
 * knockOnOldConnection can use after the socket itself is gone.
 */
#include "engine/PublicationSocket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace orbelle {
namespace {

// Sizes from 48 KiB up, one byte apart: far below any system's largest
// (net.core.rmem_max, 208 KiB by default), far above its smallest, and
// ample for what a publisher receives (the server's acknowledgements).
constexpr int kFirstMark = 48 * 1024;
constexpr size_t kMarks = 4096;

// Allocated once and never destroyed, like the bitset below, so a mark released while the process
// exits still finds both.
std::mutex& marksMutex() {
  static std::mutex* const m = new std::mutex;
  return *m;
}
std::bitset<kMarks>& marksTaken() {  // guarded by marksMutex()
  static auto* const taken = new std::bitset<kMarks>;
  return *taken;
}

int portOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, level, name, &value, &length) != 0) return -1;
  return value;
}

}  // namespace

SocketMark::SocketMark() {
  std::lock_guard lock(marksMutex());
  std::bitset<kMarks>& taken = marksTaken();
  for (size_t i = 0; i < kMarks; ++i) {
    if (!taken[i]) {
      taken[i] = true;
      index_ = static_cast<int>(i);
      // Index 2 gives 49154, which findMarkedSocket then looks for as 98308. When all the marks
      // are taken the loop ends without setting either field.
      value_ = kFirstMark + index_;
      return;
    }
  }
}

SocketMark::~SocketMark() {
  if (index_ < 0) return;
  std::lock_guard lock(marksMutex());
  marksTaken()[static_cast<size_t>(index_)] = false;
}

std::optional<FoundSocket> findMarkedSocket(int mark, int port) {
  if (mark <= 0) return std::nullopt;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  std::optional<FoundSocket> found;
  int matches = 0;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long n = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor this listing itself uses.
    if (end == entry->d_name || *end != '\0' || n == ::dirfd(dir)) continue;
    const int fd = static_cast<int>(n);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (intOption(fd, SOL_SOCKET, SO_TYPE) != SOCK_STREAM) continue;
    // The kernel keeps twice the size asked, for its own bookkeeping.
    if (intOption(fd, SOL_SOCKET, SO_RCVBUF) != 2 * mark) continue;
    // TCP_INFO fails on stream sockets that are not TCP, such as Unix ones. A socket still
    // connecting is passed over too, so a result means the server was reached.
    tcp_info info{};
    socklen_t infoLength = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLength) != 0 ||
        info.tcpi_state != TCP_ESTABLISHED)
      continue;
    FoundSocket s;
    s.peerLength = sizeof s.peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&s.peer), &s.peerLength) != 0 ||
        portOf(s.peer) != port)
      continue;
    s.localLength = sizeof s.local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&s.local), &s.localLength) != 0) continue;
    s.fd = fd;
    s.inode = st.st_ino;
    found = s;
    ++matches;
  }
  ::closedir(dir);
  // Two matches cannot be told apart, and acting on the wrong one would cut a stranger's
  // connection, so they count as none.
  if (matches != 1) return std::nullopt;
  return found;
}

bool abortSocket(const FoundSocket& socket) {
  struct stat st {};
  // A closed descriptor's number may be given to another file; the inode shows that it was.
  if (socket.fd < 0 || ::fstat(socket.fd, &st) != 0 || st.st_ino != socket.inode) return false;
  sockaddr none{};
  none.sa_family = AF_UNSPEC;
  // Connecting a TCP socket to AF_UNSPEC dissolves its connection: an established one is reset and
  // its queued data dropped. The descriptor stays open for its owner to close.
  return ::connect(socket.fd, &none, sizeof none) == 0;
}

bool knockOnOldConnection(const FoundSocket& old) {
  if (old.localLength == 0 || old.peerLength == 0) return false;
  const int fd = ::socket(old.local.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Bound to the old local address and port, the request matches the connection the server may
  // still hold.
  bool sent = ::bind(fd, reinterpret_cast<const sockaddr*>(&old.local), old.localLength) == 0;
  // The request leaves with connect(); the answer finds no socket.
  sent =
      sent && (::connect(fd, reinterpret_cast<const sockaddr*>(&old.peer), old.peerLength) == 0 ||
               errno == EINPROGRESS);
  const linger none{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &none, sizeof none);
  ::close(fd);
  return sent;
}

int64_t bytesHeld(const FoundSocket& socket) {
  struct stat st {};
  if (socket.fd < 0 || ::fstat(socket.fd, &st) != 0 || st.st_ino != socket.inode) return -1;
  int held = 0;
  // Counts what the peer has not acknowledged, sent or not; -1 means unknown.
  if (::ioctl(socket.fd, SIOCOUTQ, &held) != 0) return -1;
  return held;
}

bool noRouteTo(const sockaddr_storage& peer, socklen_t length) {
  if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) return false;
  // A datagram socket's connect only looks the route up.
  const int fd = ::socket(peer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Other errors leave the question open and answer false.
  const bool none = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), length) != 0 &&
                    (errno == ENETUNREACH || errno == EHOSTUNREACH || errno == ENETDOWN);
  ::close(fd);
  return none;
}

std::string peerText(const sockaddr_storage& peer, socklen_t) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (peer.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, host, sizeof host);
  else if (peer.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, host,
                sizeof host);
  // Brackets keep an IPv6 address's colons apart from the port's, as in "[::1]:1935".
  const std::string h = peer.ss_family == AF_INET6 ? "[" + std::string(host) + "]" : host;
  return h + ":" + std::to_string(portOf(peer));
}

}  // namespace orbelle
