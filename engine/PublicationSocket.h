#pragma once
// The TCP socket under one publication's RTMP or RTMPS connection, reached
// from outside FFmpeg, so that a lost connection can be aborted instead of
// closed.
//
// Why from outside: FFmpeg 5.1 keeps the socket in private structures
// (AVIOContext -> URLContext -> the rtmp and tls contexts -> tcp's), with no
// public call or option that names it, and it has no option to take a socket
// made by someone else. The ways left were three: read those private
// structures (they change between releases without notice); make our own
// connection and put a relay on loopback between FFmpeg and it (for rtmps
// the TLS would then be made to 127.0.0.1, which sends no server name and
// needs a proxy protocol to keep the certificate's check, and every byte is
// copied once more); or find the socket FFmpeg made. We find it: each
// connection asks FFmpeg's tcp protocol for a receive buffer of a size no
// other live connection of the process has (its public `recv_buffer_size`
// option, which tcp sets on the socket before it connects and the kernel
// reports back doubled), and the socket with that size, connected to the
// server's port, is the one. A publisher receives next to nothing, so the
// size costs nothing. FFmpeg's resolution, its TLS and the certificate's
// check are untouched.
//
// Aborting is a disconnect (connect() with AF_UNSPEC): the kernel sends a
// reset, drops what it had not sent and leaves the descriptor open and
// unconnected, so FFmpeg still owns and closes it, and a writer blocked on it
// fails at once. Nothing else in the process is touched: the socket is known
// by its inode, checked again before the abort.
//
// Threads: a mark is taken and given back by its owner; the functions are
// free of shared state (the marks' pool has its own lock).

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace orbelle {

// A receive buffer size no other live connection of the process asks for.
class SocketMark {
 public:
  SocketMark();  // takes one; value() is 0 when all are taken
  ~SocketMark();
  SocketMark(const SocketMark&) = delete;
  SocketMark& operator=(const SocketMark&) = delete;
  // The size to ask of FFmpeg (recv_buffer_size), 0 for none.
  int value() const { return value_; }

 private:
  int index_ = -1;
  int value_ = 0;
};

struct FoundSocket {
  int fd = -1;
  ino_t inode = 0;
  sockaddr_storage peer{};
  socklen_t peerLength = 0;
  sockaddr_storage local{};
  socklen_t localLength = 0;
};

// The process's established TCP socket connected to `port` whose receive
// buffer is `mark`'s; none when there is none, or more than one.
std::optional<FoundSocket> findMarkedSocket(int mark, int port);

// Resets the connection at once, dropping what the kernel still holds for
// it, when `socket` is still the socket it was found as. Answers whether it
// did.
bool abortSocket(const FoundSocket& socket);

// A reset sent while the path is broken (the server's end down, packets
// lost) never arrives, and the server goes on holding the old connection
// (and its stream name) until its own timeout. Once a new connection has
// reached the server, this knocks on the old connection's address pair: a
// connection request from the old port, given up at once. A server that
// still holds the old connection answers it with an acknowledgement of
// that connection (RFC 5961), which the system, knowing no such
// connection, answers with a reset the server takes; a server that let go
// answers a new connection, which the system resets as well. Nothing is
// waited for. Answers whether the request went out.
bool knockOnOldConnection(const FoundSocket& old);

// How many bytes the kernel still holds for the connection (sent and not
// acknowledged, and not sent yet); -1 when unknown.
int64_t bytesHeld(const FoundSocket& socket);

// Whether the system has no route to `socket`'s server now (a lost Wi-Fi,
// an interface down): asked of the kernel's routing table, nothing is sent.
bool noRouteTo(const sockaddr_storage& peer, socklen_t length);

// The server's address in words ("10.7.0.2:1935"), for the log.
std::string peerText(const sockaddr_storage& peer, socklen_t length);

}  // namespace orbelle
