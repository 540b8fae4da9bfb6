// A stream server whose name never resolves: neither a stop nor the
// broadcast's end waits for the resolver. Run by tests/support/hung-resolver.sh
// under a resolver that reads queries and answers none.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "engine/Broadcast.h"
#include "engine/QAVStream.h"
#include "support/LogCapture.h"
#include "support/NginxRtmp.h"
#include "support/Recording.h"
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

// A name with two addresses, the first where nothing listens: the
// publication reaches the server at the second, within the same deadline.
TEST(HungResolver, ANameWithTwoAddressesIsPublishedToAtTheOneThatAnswers) {
  const char* name = std::getenv("ORBELLE_TWO_ADDRESSES");
  if (!name) GTEST_SKIP() << "run by tests/support/hung-resolver.sh";
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  QAVStream s;
  configure(s, "rtmp://" + std::string(name) + ":" + std::to_string(server.port()) + "/live/two",
            true, false);
  s.setIsDisconnected(true);  // no alert
  StreamError error;
  ASSERT_TRUE(s.startStream(&error)) << error.localizedDescription;
  ASSERT_TRUE(feedPictures(s, 30));
  s.stopStream();
  server.stop();
  const Recording rec = readRecording(server.recordingPath("two"));
  ASSERT_TRUE(rec.opened) << rec.error;
  EXPECT_EQ(rec.streams.at(0).packets.size(), 30u);
}

// Destinations whose names hang hold the threads that wait for them, but
// never the last one: the channel still connects.
TEST(HungResolver, DestinationsWhoseNamesHangLeaveTheChannelAThread) {
  const char* name = std::getenv("ORBELLE_TWO_ADDRESSES");
  if (!std::getenv("ORBELLE_HUNG_RESOLVER") || !name)
    GTEST_SKIP() << "run by tests/support/hung-resolver.sh";
  SilentResolver dns;
  ASSERT_TRUE(dns.ok());
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  LogCapture log;
  QAVStream hanging;
  configure(hanging, server.url("first"), true, false);
  for (int i = 0; i < 4; ++i)
    hanging.addDestination({"d" + std::to_string(i), "rtmp://stream.example/live", "k"});
  ASSERT_TRUE(hanging.startStream());
  // Every thread but the channel's is taken once one destination is turned away.
  const auto giveUp = Clock::now() + kFarBelowTheResolver;
  while (log.countPrefix("Name lookups for 3 servers have not answered") == 0 &&
         Clock::now() < giveUp)
    std::this_thread::sleep_for(10ms);
  ASSERT_GT(log.countPrefix("Name lookups for 3 servers have not answered"), 0);
  // The one turned away says why, in words.
  const auto turnedAway = [&] {
    for (const Publication::Status& d : hanging.destinationStatus())
      if (d.reason.find("was not tried: name lookups for 3 servers have not answered") !=
          std::string::npos)
        return true;
    return false;
  };
  while (!turnedAway() && Clock::now() < giveUp) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(turnedAway());

  QAVStream channel;
  configure(channel,
            "rtmp://" + std::string(name) + ":" + std::to_string(server.port()) + "/live/second",
            true, false);
  channel.setIsDisconnected(true);
  StreamError error;
  EXPECT_TRUE(channel.startStream(&error)) << error.localizedDescription;
  channel.stopStream();
  hanging.stopStream();
}

}  // namespace
}  // namespace orbelle::test
