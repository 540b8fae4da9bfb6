#pragma once
// What the remote-control server drives: the broadcast of the window (or of
// a test), reached through these few calls so that the protocol knows no
// widget. Every call is made on the server's thread (the UI thread in the
// program) and returns at once: a start is begun, never waited for.

#include <string>

#include "engine/Broadcast.h"

namespace orbelle {

class RemoteControlTarget {
 public:
  virtual ~RemoteControlTarget() = default;

  // Begins a broadcast as the window's Start button does, with the devices
  // and settings as last used. Empty when the start is under way; else the
  // words the window would have said when refusing it ("Please select a
  // channel to broadcast on.").
  virtual std::string startStream() = 0;
  // Ends the broadcast as the Stop button does.
  virtual void stopStream() = 0;
  // What the broadcast is doing now; Idle when there is none (no capture
  // screen, signed out).
  virtual Broadcast::State state() const = 0;
  // Its health snapshot (all zero without a broadcast).
  virtual Broadcast::Health health() const = 0;
};

}  // namespace orbelle
