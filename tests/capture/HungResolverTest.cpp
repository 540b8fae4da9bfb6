// A stream server whose name never resolves: neither a stop nor the
// broadcast's end waits for the resolver. Run by tests/support/hung-resolver.sh
// under a resolver that reads queries and answers none.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

#include "capture/Broadcast.h"
#include "engine/QAVStream.h"
#include "support/SilentResolver.h"
#include "tests/engine/EngineTestUtil.h"

namespace orbelle::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kAddress = "rtmp://stream.example/live/x";
// The resolver would hold a wait for 90 s or more; anything far below that
// did not wait for it, on however slow a machine.
constexpr auto kFarBelowTheResolver = 30s;

TEST(HungResolver, NeitherAStopNorTheBroadcastsEndWaitsForIt) {
  if (!std::getenv("ORBELLE_HUNG_RESOLVER"))
    GTEST_SKIP() << "run by tests/support/hung-resolver.sh";
  SilentResolver dns;
  ASSERT_TRUE(dns.ok());

  {
    SCOPED_TRACE("a session stopped while it resolves");
    QAVStream s;
    configure(s, kAddress, true, true);
    StreamError error;
    auto start = std::async(std::launch::async, [&] { return s.startStream(&error); });
    ASSERT_TRUE(dns.waitForQuery());
    const auto stopped = Clock::now();
    s.stopStream();
    EXPECT_FALSE(start.get());
    EXPECT_LT(Clock::now() - stopped, kFarBelowTheResolver);
    EXPECT_EQ(error.code, 400);
  }
  {
    SCOPED_TRACE("a broadcast ended (Quit) while its first attempt resolves");
    auto broadcast = std::make_unique<Broadcast>(Broadcast::Events{});
    Broadcast::Plan plan;
    plan.address = kAddress;
    plan.settings.hasVideo = true;
    plan.settings.pFps = 30, plan.settings.pWidth = 320, plan.settings.pHeight = 240;
    plan.settings.videoBitrate = 500, plan.settings.keyframe_interval = 1;
    plan.settings.ref_frames = 1;
    broadcast->beginStream(plan);
    ASSERT_TRUE(dns.waitForQuery());
    const auto quit = Clock::now();
    broadcast.reset();
    EXPECT_LT(Clock::now() - quit, kFarBelowTheResolver);
  }
}

}  // namespace
}  // namespace orbelle::test
