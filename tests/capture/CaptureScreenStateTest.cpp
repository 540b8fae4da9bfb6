// The capture screen's state moves: every event in every state, the ones
// that cannot happen refused.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "capture/ui/CaptureScreenState.h"

namespace orbelle {
namespace {

using S = ScreenState;
using E = ScreenEvent;

// One expected transition. An empty `to` stands for a refusal, which is kept apart from a move
// that stays where it is, such as a teardown in Idle, whose `to` is Idle.
struct Move {
  const char* name;
  S from;
  E event;
  std::optional<S> to;  // nothing: refused
};

// Three states times five events make fifteen rows, one for each pair. A new state or event needs
// its rows here and its name in the loops of TheTableCoversEveryPair.
const Move kMoves[] = {
    {"a checkbox ticked builds the preview", S::Idle, E::PreviewBuildBegun, S::BuildingPreview},
    {"a device chosen mid-build builds anew", S::BuildingPreview, E::PreviewBuildBegun,
     S::BuildingPreview},
    {"the built preview makes Start usable", S::BuildingPreview, E::PreviewBuilt, S::Idle},
    {"a teardown cancels the build", S::BuildingPreview, E::PreviewTornDown, S::Idle},
    {"a teardown of a running preview", S::Idle, E::PreviewTornDown, S::Idle},
    {"a start from a running preview", S::Idle, E::StartPressed, S::Broadcasting},
    {"a stop ends the broadcast", S::Broadcasting, E::BroadcastEnded, S::Idle},
    {"the screen's destruction tears the preview down under a broadcast", S::Broadcasting,
     E::PreviewTornDown, S::Broadcasting},
    {"a start while the camera is about to join", S::BuildingPreview, E::StartPressed,
     std::nullopt},
    {"a second start", S::Broadcasting, E::StartPressed, std::nullopt},
    {"a preview build under a broadcast", S::Broadcasting, E::PreviewBuildBegun, std::nullopt},
    {"a build's end under a broadcast", S::Broadcasting, E::PreviewBuilt, std::nullopt},
    {"a build's end without a build", S::Idle, E::PreviewBuilt, std::nullopt},
    {"a stop without a broadcast", S::Idle, E::BroadcastEnded, std::nullopt},
    {"a stop while building", S::BuildingPreview, E::BroadcastEnded, std::nullopt},
};

// Makes a refusal and a state comparable as text, so a mismatch prints names instead of raw enum
// values.
std::string shown(std::optional<S> state) { return state ? screenStateName(*state) : "refused"; }

TEST(CaptureScreenState, EveryEventInEveryState) {
  for (const Move& move : kMoves) {
    SCOPED_TRACE(move.name);
    EXPECT_EQ(shown(nextScreenState(move.from, move.event)), shown(move.to))
        << screenStateName(move.from) << " + " << screenEventName(move.event);
  }
}

// The table above is the whole of the moves: no pair is left to chance.
TEST(CaptureScreenState, TheTableCoversEveryPair) {
  // These lists are written out by hand, so the check reaches no further than the values named
  // here.
  for (S from : {S::Idle, S::BuildingPreview, S::Broadcasting})
    for (E event : {E::PreviewBuildBegun, E::PreviewBuilt, E::PreviewTornDown, E::StartPressed,
                    E::BroadcastEnded}) {
      int rows = 0;
      // The comparison adds 0 or 1 per row: a forgotten pair ends at 0 and a pair listed twice at
      // 2, and both fail against the expected 1.
      for (const Move& move : kMoves) rows += move.from == from && move.event == event;
      EXPECT_EQ(rows, 1) << screenStateName(from) << " + " << screenEventName(event);
    }
}

}  // namespace
}  // namespace orbelle
