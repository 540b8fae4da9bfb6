#include "engine/NetworkWatch.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "platform/Log.h"

namespace orbelle {
namespace {

// Announcements that arrive this close together are one change.
constexpr int kBurstMs = 50;

// Whether one announcement says something came up: a link up and running,
// an address or a route added.
bool cameUp(const nlmsghdr* m) {
  switch (m->nlmsg_type) {
    case RTM_NEWLINK: {
      const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(m));
      return (link->ifi_flags & IFF_UP) && (link->ifi_flags & IFF_RUNNING);
    }
    case RTM_NEWADDR:
    case RTM_NEWROUTE: return true;
    default: return false;
  }
}

}  // namespace

NetworkWatch::NetworkWatch(std::function<void(bool)> changed) : changed_(std::move(changed)) {
  netlink_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (netlink_ < 0) {
    logLine("The network's changes cannot be watched: " + std::system_category().message(errno));
    return;
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(netlink_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    logLine("The network's changes cannot be watched: " + std::system_category().message(errno));
    return;
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    logLine("The network's changes are not watched: no thread could be made for it");
  }
}

NetworkWatch::~NetworkWatch() {
  if (thread_.joinable()) {
    const char wake = 0;
    (void)!::write(wake_[1], &wake, 1);
    thread_.join();
  }
  for (int fd : {netlink_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

void NetworkWatch::run() {
  alignas(nlmsghdr) char buffer[16384];
  bool pending = false, up = false;
  for (;;) {
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {netlink_, POLLIN, 0}};
    // A burst is told once it has ended.
    const int r = ::poll(fds, 2, pending ? kBurstMs : -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    if (r == 0) {
      pending = false;
      changed_(std::exchange(up, false));
      continue;
    }
    for (;;) {
      const ssize_t n = ::recv(netlink_, buffer, sizeof buffer, 0);
      if (n < 0) {
        // Announcements lost to a full buffer: something changed all the
        // same, and may have come up.
        if (errno == ENOBUFS) pending = up = true;
        break;
      }
      int length = static_cast<int>(n);
      for (auto* m = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(m, length);
           m = NLMSG_NEXT(m, length)) {
        pending = true;
        up = up || cameUp(m);
      }
    }
  }
}

}  // namespace orbelle
