/*
 * Turns the steady clock into ticks of a sixtieth of a second, unless an installed function
 * supplies the count instead.
 */
#include "platform/TickCount.h"

#include <chrono>

namespace orbelle {
namespace {

std::function<uint32_t()>& source() {
  static std::function<uint32_t()> s;
  return s;
}

}  // namespace

uint32_t TickCount() {
  if (source()) return source()();
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  const auto ticks =
      std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 60>>>(since);
  // Keeps the low 32 bits, which is the wrap.
  return static_cast<uint32_t>(ticks.count());
}

void setTickSource(std::function<uint32_t()> s) { source() = std::move(s); }

}  // namespace orbelle
