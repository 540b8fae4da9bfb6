#include "capture/ui/CaptureScreenState.h"

namespace orbelle {

std::optional<ScreenState> nextScreenState(ScreenState from, ScreenEvent event) {
  using S = ScreenState;
  using E = ScreenEvent;
  switch (from) {
    case S::Idle:
      switch (event) {
        case E::PreviewBuildBegun: return S::BuildingPreview;
        case E::PreviewTornDown: return S::Idle;
        case E::StartPressed: return S::Broadcasting;
        case E::PreviewBuilt:
        case E::BroadcastEnded: return std::nullopt;
      }
      break;
    case S::BuildingPreview:
      switch (event) {
        case E::PreviewBuildBegun: return S::BuildingPreview;
        case E::PreviewBuilt:
        case E::PreviewTornDown: return S::Idle;
        // A session built without the camera that is about to join would
        // fail every picture.
        case E::StartPressed:
        case E::BroadcastEnded: return std::nullopt;
      }
      break;
    case S::Broadcasting:
      switch (event) {
        case E::BroadcastEnded: return S::Idle;
        // The controls that rebuild the preview are locked, and a device
        // removal ends the broadcast first; the preview's teardown at the
        // screen's destruction leaves the broadcast to its own end.
        case E::PreviewTornDown: return S::Broadcasting;
        case E::PreviewBuildBegun:
        case E::PreviewBuilt:
        case E::StartPressed: return std::nullopt;
      }
      break;
  }
  return std::nullopt;
}

const char* screenStateName(ScreenState state) {
  switch (state) {
    case ScreenState::Idle: return "Idle";
    case ScreenState::BuildingPreview: return "BuildingPreview";
    case ScreenState::Broadcasting: return "Broadcasting";
  }
  return "?";
}

const char* screenEventName(ScreenEvent event) {
  switch (event) {
    case ScreenEvent::PreviewBuildBegun: return "PreviewBuildBegun";
    case ScreenEvent::PreviewBuilt: return "PreviewBuilt";
    case ScreenEvent::PreviewTornDown: return "PreviewTornDown";
    case ScreenEvent::StartPressed: return "StartPressed";
    case ScreenEvent::BroadcastEnded: return "BroadcastEnded";
  }
  return "?";
}

}  // namespace orbelle
