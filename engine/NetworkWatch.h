#pragma once
// Watches the system's network: interfaces going up or down, addresses and
// routes appearing or going away, as the kernel announces them on a
// netlink socket (NETLINK_ROUTE), with no daemon. A publication that waits
// for the network hears at once when it may be back, instead of at its next
// attempt by the clock.
//
// The watch sees the network of the namespace its thread was made in (the
// broadcast's), which is the one its connections use.
//
// Threads: made and destroyed by the session's start and stop; `changed` is
// called on the watch's own thread, once per burst of announcements (they
// come several at a time: the link, then its addresses, then its routes),
// with whether any said something came up. It must not block for long.

#include <functional>
#include <thread>

namespace orbelle {

class NetworkWatch {
 public:
  explicit NetworkWatch(std::function<void(bool cameUp)> changed);
  ~NetworkWatch();  // ends the thread; no call after it returns
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;

  // False when the kernel's announcements could not be had (no netlink, no
  // thread): publications then only try on their clocks.
  bool watching() const { return thread_.joinable(); }

 private:
  void run();

  const std::function<void(bool)> changed_;
  int netlink_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace orbelle
