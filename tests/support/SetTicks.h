#pragma once
// The tick counter under a test's control, for the life of the object:
// waiting 501 real ticks (8.35 s) between retries would be slow.

#include <atomic>
#include <cstdint>

#include "platform/TickCount.h"

namespace orbelle::test {

class SetTicks {
 public:
  explicit SetTicks(uint32_t start) : now_(start) {
    setTickSource([this] { return now_.load(); });
  }
  ~SetTicks() { setTickSource({}); }
  SetTicks(const SetTicks&) = delete;
  SetTicks& operator=(const SetTicks&) = delete;
  void set(uint32_t t) { now_ = t; }
  void advance(uint32_t d) { now_ += d; }

 private:
  std::atomic<uint32_t> now_;
};

}  // namespace orbelle::test
