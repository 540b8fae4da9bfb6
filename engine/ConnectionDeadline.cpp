#include "engine/ConnectionDeadline.h"

#include <utility>

namespace orbelle {

ConnectionDeadline::ConnectionDeadline(std::chrono::milliseconds ioTimeout,
                                       std::chrono::milliseconds stopBudget, PolicyClock clock)
    : ioTimeout_(ioTimeout), stopBudget_(stopBudget), clock_(std::move(clock)) {}

bool ConnectionDeadline::cut(std::optional<PolicyTime> operationStart,
                             std::optional<PolicyTime> stopRequest, bool connecting) const {
  if (!operationStart) return false;
  const PolicyTime now = clock_();
  if (now - *operationStart >= ioTimeout_) return true;
  if (!stopRequest) return false;
  // A start still connecting has published nothing worth waiting for. A
  // publication's tail has until the stop's grace runs out, counted from
  // the request: a write already slow on a congested link still gets the
  // time to finish, and the drains after it go out.
  return connecting || now - *stopRequest >= stopBudget_;
}

std::optional<PolicyTime> ConnectionDeadline::fromNs(int64_t ns) {
  if (ns == 0) return std::nullopt;
  return PolicyTime(std::chrono::duration_cast<PolicyTime::duration>(std::chrono::nanoseconds(ns)));
}

int64_t ConnectionDeadline::toNs(PolicyTime at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace orbelle
