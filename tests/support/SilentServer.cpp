/*
 * Keeps accepted connections open and unanswered: the acceptor's callback stores descriptors under
 * mutex_ and wakes waiters, and the destructor closes them.
 */
#include "support/SilentServer.h"

#include "support/Loopback.h"

#include <unistd.h>

#include <chrono>

namespace orbelle::test {

SilentServer::SilentServer()
    : acceptor_(std::make_unique<LoopbackAcceptor>([this](int fd, int) {
        std::lock_guard lock(mutex_);
        accepted_.push_back(fd);
        changed_.notify_all();
      })) {}

SilentServer::~SilentServer() {
  acceptor_.reset();  // no connection comes in after this
  // No lock is taken: with the acceptor gone, nothing adds to accepted_.
  for (int fd : accepted_) ::close(fd);
}

int SilentServer::connections() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(accepted_.size());
}

bool SilentServer::waitForConnections(int count) {
  std::unique_lock lock(mutex_);
  // The condition is checked before sleeping, so connections already accepted count.
  return changed_.wait_for(lock, std::chrono::seconds(60),
                           [&] { return static_cast<int>(accepted_.size()) >= count; });
}

}  // namespace orbelle::test
