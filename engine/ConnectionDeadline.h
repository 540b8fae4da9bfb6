#pragma once
// When a blocking operation on a connection (connecting, writing the header,
// a packet, the flush at the end) is cut short: once it has gone on for the
// I/O timeout; once the stop's grace, counted from the stop request, has run
// out; and at once when the stop finds it still connecting, which has
// published nothing worth waiting for.
//
// Asked from the library's interrupt callback, on the output's threads, many
// times a second: no lock, no allocation.

#include <chrono>
#include <cstdint>
#include <optional>

#include "engine/PolicyClock.h"

namespace orbelle {

class ConnectionDeadline {
 public:
  static constexpr std::chrono::milliseconds kIoTimeout{15000};
  static constexpr std::chrono::milliseconds kStopBudget{1500};

  explicit ConnectionDeadline(std::chrono::milliseconds ioTimeout = kIoTimeout,
                              std::chrono::milliseconds stopBudget = kStopBudget,
                              PolicyClock clock = steadyClock());

  PolicyTime now() const { return clock_(); }

  // Whether the operation started at `operationStart` (none: nothing is
  // blocked) is to be cut now, given the stop request (none: not stopped)
  // and whether it is part of connecting.
  bool cut(std::optional<PolicyTime> operationStart, std::optional<PolicyTime> stopRequest,
           bool connecting) const;
  // Whether the stop's grace, counted from `stopRequest`, has run out: the
  // write in flight, the drains and what still waits for the connection
  // share it.
  bool graceOver(PolicyTime stopRequest) const { return now() - stopRequest >= stopBudget_; }

  // The stop request and an operation's start are kept as nanoseconds of
  // the steady clock in atomics, 0 for none.
  static std::optional<PolicyTime> fromNs(int64_t ns);
  static int64_t toNs(PolicyTime at);

 private:
  const std::chrono::milliseconds ioTimeout_;
  const std::chrono::milliseconds stopBudget_;
  const PolicyClock clock_;
};

}  // namespace orbelle
