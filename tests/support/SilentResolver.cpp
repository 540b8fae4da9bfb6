/*
 * Holds a bound UDP socket in fd_, or -1 when setup failed, and reads queries from it without
 * replying.
 */
#include "support/SilentResolver.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace orbelle::test {

SilentResolver::SilentResolver() {
  const char* address = std::getenv("ORBELLE_HUNG_RESOLVER");
  if (!address) return;
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  if (fd_ >= 0 && (inet_pton(AF_INET, address, &a.sin_addr) != 1 ||
                   bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)) {
    close(fd_);
    fd_ = -1;
  }
}

SilentResolver::~SilentResolver() {
  if (fd_ >= 0) close(fd_);
}

// Check ok() first: poll ignores a negative descriptor, so without a socket this waits the full 60
// s and answers false.
bool SilentResolver::waitForQuery() {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, 60'000) != 1) return false;
  char buffer[512];
  return recv(fd_, buffer, sizeof buffer, 0) > 0;
}

}  // namespace orbelle::test
