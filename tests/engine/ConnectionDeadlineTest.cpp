// When a blocking operation on a connection is cut short, on a clock moved by
// hand.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "engine/ConnectionDeadline.h"
#include "tests/engine/HandClock.h"

namespace orbelle::test {
namespace {

using namespace std::chrono_literals;
using std::nullopt;

TEST(ConnectionDeadline, CutsAtTheTimeoutAtTheStopsGraceAndAtOnceWhileConnecting) {
  // Times from an instant of the test's choosing, the defaults' limits
  // (15 s for an operation, 1.5 s of grace after a stop).
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> operationStart;  // none: nothing blocked
    std::optional<std::chrono::milliseconds> stopRequest;     // none: not stopped
    bool connecting;
    std::chrono::milliseconds now;
    bool cut;
    std::optional<bool> graceOver;  // with a stop request
  };
  const Case cases[] = {
      {"nothing blocked is never cut, even stopped", nullopt, 0ms, false, 60s, false, true},
      {"an operation within the I/O timeout goes on", 0ms, nullopt, false, 14999ms, false, nullopt},
      {"an operation that reaches the I/O timeout is cut", 0ms, nullopt, false, 15s, true, nullopt},
      {"connecting has the I/O timeout too while not stopped", 0ms, nullopt, true, 14s, false,
       nullopt},
      {"a start still connecting is cut at once when stopped", 0ms, 1s, true, 1s, true, false},
      {"the grace runs from the stop request", 0ms, 10s, false, 11499ms, false, false},
      {"the grace ends 1.5 s after the stop request", 0ms, 10s, false, 11500ms, true, true},
      {"an operation begun after the stop has only what is left of the grace", 11s, 10s, false,
       11500ms, true, true},
      {"a stop does not lengthen the I/O timeout", 0ms, 14900ms, false, 15s, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandClock hand;
    const PolicyTime zero = hand.at;
    const ConnectionDeadline deadline(ConnectionDeadline::kIoTimeout,
                                      ConnectionDeadline::kStopBudget, hand.clock());
    auto at = [&](std::optional<std::chrono::milliseconds> t) -> std::optional<PolicyTime> {
      if (!t) return nullopt;
      return zero + *t;
    };
    hand.at = zero + c.now;
    EXPECT_EQ(deadline.cut(at(c.operationStart), at(c.stopRequest), c.connecting), c.cut);
    if (c.stopRequest) {
      EXPECT_EQ(deadline.graceOver(*at(c.stopRequest)), c.graceOver.value());
    }
  }
}

}  // namespace
}  // namespace orbelle::test
