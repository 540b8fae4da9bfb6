#include "engine/SessionTypes.h"

#include "platform/Log.h"

namespace orbelle {

bool failWith(StreamError* error, int code, const std::string& description) {
  if (error) *error = StreamError{"myDomain", code, description, {}};
  return false;
}

bool captureClockSteppedBack(const char* kind, int64_t last, int64_t now, int64_t perSecond) {
  // A repeat or a small step back is jitter and is absorbed; a clock that went
  // back further (a device restarted, a suspend) would hold every later
  // timestamp behind the ones already sent, so the session ends and its
  // owner starts a fresh one with a fresh timeline.
  if (last < 0 || last - now <= perSecond) return false;
  logf("The %s capture clock stepped back %.3f s: ending the session", kind,
       static_cast<double>(last - now) / static_cast<double>(perSecond));
  return true;
}

}  // namespace orbelle
