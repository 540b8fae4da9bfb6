#pragma once
// The capture screen's own state, and the one place that says how it moves.
// What a broadcast is doing (connecting, live, lost, stopping) is not here:
// Broadcast::state() says it, and the screen reads it there. The screen
// keeps only what is its own: a preview being built, and a broadcast it
// started and has not yet seen end.

#include <optional>

namespace orbelle {

enum class ScreenState {
  // No preview being built and no broadcast: the controls follow the
  // checkboxes, Start is usable.
  Idle,
  // A preview's session is being built and does not yet hold what the
  // checkboxes ask for: Start is disabled, a start is refused.
  BuildingPreview,
  // From the start press to the stop, or to the end of a first start that
  // failed: the controls are locked, Stop is shown.
  Broadcasting,
};

enum class ScreenEvent {
  PreviewBuildBegun,  // a preview's build started (a rebuild too)
  PreviewBuilt,       // the build's last step ran
  PreviewTornDown,    // the preview went, built or not
  StartPressed,       // a start passed its checks and goes to the broadcast
  BroadcastEnded,     // a stop, or the failure of a first start
};

// The state after `event` in `from`; nothing when the event cannot happen
// there (a start while the preview is being built or while broadcasting, a
// preview change while broadcasting, an end without a broadcast), and the
// state is left as it is.
std::optional<ScreenState> nextScreenState(ScreenState from, ScreenEvent event);

// "Idle", "BuildingPreview", ... for logs and test messages.
const char* screenStateName(ScreenState state);
const char* screenEventName(ScreenEvent event);

}  // namespace orbelle
