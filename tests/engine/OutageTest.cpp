// Links that go away, four ways, with a real nginx-rtmp behind them: a relay
// on loopback that holds the link still (shorter than the server's patience,
// and past it), the server's end of a veth link down (packets lost, the route
// kept), and the broadcaster's own interface down (the route gone, as a lost
// Wi-Fi). Each time the channel and a destination come back at their first
// attempts after the link's return, the server takes the new publication
// (at most one "Already publishing" after the return: the old connection
// was aborted, so the server let its name go), no old video reaches the
// server after the return, and the recording holds every picture.
//
// The veth rows need root to make network namespaces; they skip, saying
// why, where that cannot be done. The channel's spacing (501 ticks) is moved
// by hand; the outages last seconds.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "engine/QAVStream.h"
#include "support/LogCapture.h"
#include "support/NetworkPair.h"
#include "support/NginxRtmp.h"
#include "support/Recording.h"
#include "support/SetTicks.h"
#include "support/ThrottledRelay.h"
#include "tests/engine/EngineTestUtil.h"

namespace orbelle::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using State = Publication::State;

enum class Fault { RelayHolds, FarEndDown, OwnInterfaceDown };

struct Outage {
  const char* name;
  Fault fault;
  // nginx's patience with a silent publisher (its ping), and how long the
  // link stays away once both publications found it lost.
  const char* serverDirectives;
  std::chrono::milliseconds further;
};

void PrintTo(const Outage& o, std::ostream* out) { *out << o.name; }

// Lines of the log from `from` on that say a publication was refused the
// name.
int refusalsSince(const LogCapture& log, size_t from) {
  const std::vector<std::string> lines = log.lines();
  int n = 0;
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].find("Already publishing") != std::string::npos) ++n;
  return n;
}

bool logSays(const LogCapture& log, const std::string& words) {
  for (const std::string& line : log.lines())
    if (line.find(words) != std::string::npos) return true;
  return false;
}

class Outages : public ::testing::TestWithParam<Outage> {};

std::string rowName(const ::testing::TestParamInfo<Outage>& info) {
  static const char* const names[] = {"RelayHoldsShort", "RelayHoldsPastThePing", "FarEndDown",
                                      "OwnInterfaceDown"};
  return names[info.index];
}

TEST_P(Outages, BackAtTheFirstAttemptsAfterTheLinksReturnWithNothingOld) {
  const Outage& o = GetParam();
  const bool veth = o.fault != Fault::RelayHolds;
  std::optional<NetworkPair> pair;
  if (veth) {
    pair.emplace();
    if (!pair->available()) GTEST_SKIP() << "veth outages: " << pair->why();
  }
  std::optional<NetworkPair::Enter> inside;
  if (veth) {
    inside.emplace(*pair);
    ASSERT_TRUE(inside->entered());
  }
  NginxRtmp::Options options;
  options.serverDirectives = o.serverDirectives;
  if (veth) {
    options.address = pair->farAddress();
    options.port = 1935;
    options.netns = pair->farName();
  }
  NginxRtmp server(options);
  ASSERT_TRUE(server.running());
  std::optional<ThrottledRelay> relay;
  std::string base = "rtmp://" + options.address + ":" + std::to_string(server.port()) + "/live/";
  if (!veth) {
    relay.emplace(server.port());
    ASSERT_GT(relay->port(), 0);
    base = "rtmp://127.0.0.1:" + std::to_string(relay->port()) + "/live/";
  }
  const std::string dir = makeTempDir("orbelle-outage-");
  const std::string recording = dir + "/all.mkv";
  LogCapture log;
  SetTicks ticks(10000);

  QAVStream s;
  configure(s, base + "chan", true, false);
  s.setIoTimeout(1500ms);
  s.setRecordingPath(recording);
  s.addDestination({"dest", base, "dest"});
  ASSERT_TRUE(s.startStream());
  PacedCamera camera(s, 30);
  auto channel = [&] { return s.publicationStatus(); };
  auto destination = [&] { return s.destinationStatus().at(0); };
  ASSERT_TRUE(waitFor([&] { return destination().state == State::Live && camera.latest() > 45; }));

  // The link goes away until both publications found it lost, and stays
  // away a while longer.
  switch (o.fault) {
    case Fault::RelayHolds: relay->hold(true); break;
    case Fault::FarEndDown: ASSERT_TRUE(pair->setFarLink(false)); break;
    case Fault::OwnInterfaceDown: ASSERT_TRUE(pair->setNearLink(false)); break;
  }
  ASSERT_TRUE(waitFor([&] {
    return channel().state != State::Live && destination().state != State::Live;
  })) << "the outage was never noticed";
  std::this_thread::sleep_for(o.further);

  // The link's return; the channel's spacing has run out meanwhile.
  const size_t returned = log.lines().size();
  const auto returnedAt = Clock::now();
  switch (o.fault) {
    case Fault::RelayHolds: relay->hold(false); break;
    case Fault::FarEndDown: ASSERT_TRUE(pair->setFarLink(true)); break;
    case Fault::OwnInterfaceDown: ASSERT_TRUE(pair->setNearLink(true)); break;
  }
  ticks.advance(501);
  ASSERT_TRUE(waitFor([&] {
    return channel().state == State::Live && channel().reconnections == 1 &&
           destination().state == State::Live && destination().reconnections == 1;
  })) << "channel: "
      << channel().reason << "; destination: " << destination().reason;
  const auto backAt = Clock::now();
  // Kept by the server: still live, and still the one reconnection, a
  // second of pictures later.
  const int64_t back = camera.latest();
  ASSERT_TRUE(waitFor([&] { return camera.latest() > back + 30; }));
  camera.stop();
  const Publication::Status c = channel(), d = destination();
  s.stopStream();
  const QAVStream::Counters counters = s.counters();
  server.stop();
  std::printf("[ outage ] %s: both back %.2f s after the link's return\n", o.name,
              std::chrono::duration<double>(backAt - returnedAt).count());

  EXPECT_EQ(c.state, State::Live);
  EXPECT_EQ(c.reconnections, 1u);
  EXPECT_EQ(d.state, State::Live);
  EXPECT_EQ(d.reconnections, 1u);
  // The first attempt after the return, or the one after a refusal the
  // server's own lag may still give.
  EXPECT_LE(refusalsSince(log, returned), 1) << "the server kept the old publisher's name";
  if (relay) {
    EXPECT_EQ(relay->bytesFromHeldConnections(), 0)
        << "old video reached the server after the link's return";
  }
  if (o.fault == Fault::OwnInterfaceDown) {
    EXPECT_TRUE(logSays(log, "the lost one is aborted"))
        << "the connection lost with the route was not aborted once the path was back";
  } else {
    EXPECT_TRUE(logSays(log, "connection to ")) << "the lost connection was not aborted";
    // Its reset may have been lost on the broken path: the server is told
    // again once a new connection reached it.
    EXPECT_TRUE(logSays(log, "the old one is told again that it ended"));
  }
  const Recording kept = readRecording(recording);
  ASSERT_TRUE(kept.opened) << kept.error;
  EXPECT_EQ(kept.streams.at(0).packets.size(), counters.picturesEncoded)
      << "the recording is not whole";
  const Recording published = readRecording(server.recordingPath("chan"));
  ASSERT_TRUE(published.opened) << published.error;
  ASSERT_GE(published.streams.at(0).packets.size(), 30u);
  EXPECT_TRUE(published.streams.at(0).packets.front().key);
  std::filesystem::remove_all(dir);
  if (HasFailure() || std::getenv("ORBELLE_TEST_SHOW_LOG"))
    for (const std::string& line : log.lines()) std::printf("  log: %s\n", line.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    FourWays, Outages,
    ::testing::Values(Outage{"the relay holds the link, shorter than the server's patience",
                             Fault::RelayHolds, "ping 60s;", 1500ms},
                      Outage{"the relay holds the link past the server's patience",
                             Fault::RelayHolds, "ping 1s; ping_timeout 1s;", 4000ms},
                      Outage{"the server's end of the link down", Fault::FarEndDown, "", 3000ms},
                      Outage{"the broadcaster's own interface down", Fault::OwnInterfaceDown, "",
                             1500ms}),
    rowName);

// With the route gone, no publication tries (each would fail at once, and
// the channel's would use up its spacing) and each says the network is
// down; the route's return (announced on netlink) has the destination try at
// once and the channel at the first frame its spacing allows: at once when
// it ran out while the network was down, else at its 501st tick.
TEST(NetworkChange, TheRoutesReturnBeginsTheAttemptsTheSpacingAllows) {
  NetworkPair pair;
  if (!pair.available()) GTEST_SKIP() << "the network's changes: " << pair.why();
  NetworkPair::Enter inside(pair);
  ASSERT_TRUE(inside.entered());
  NginxRtmp::Options options;
  options.address = pair.farAddress();
  options.port = 1935;
  options.netns = pair.farName();
  NginxRtmp server(options);
  ASSERT_TRUE(server.running());
  const std::string base = "rtmp://" + pair.farAddress() + ":1935/live/";
  LogCapture log;
  SetTicks ticks(10000);
  QAVStream s;
  configure(s, base + "chan", true, false);
  s.setIoTimeout(1500ms);
  s.addDestination({"dest", base, "dest"});
  ASSERT_TRUE(s.startStream());
  PacedCamera camera(s, 30);
  auto channel = [&] { return s.publicationStatus(); };
  auto destination = [&] { return s.destinationStatus().at(0); };
  ASSERT_TRUE(waitFor([&] { return destination().state == State::Live && camera.latest() > 45; }));

  const struct {
    const char* name;
    uint32_t ticksWhileDown;  // since the loss
    uint32_t ticksAfter;      // moved on after the return
  } rows[] = {{"the spacing ran out while the network was down", 1000, 0},
              {"the spacing runs out after the return", 100, 401}};
  uint64_t reconnections = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(pair.setNearLink(false));
    ASSERT_TRUE(waitFor([&] { return channel().networkDown && destination().networkDown; }))
        << channel().reason << "; " << destination().reason;
    EXPECT_EQ(channel().reason, Publication::kNetworkDown);
    ticks.advance(row.ticksWhileDown);
    // A destination's first wait (2 s) and the channel's spacing both pass:
    // neither tries while the network is down.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(channel().attempts, 0u);
    EXPECT_EQ(destination().attempts, 0u);
    const size_t returned = log.lines().size();
    ASSERT_TRUE(pair.setNearLink(true));
    ASSERT_TRUE(waitFor([&] { return destination().state == State::Live; }))
        << destination().reason;
    EXPECT_EQ(destination().reconnections, reconnections + 1);
    if (row.ticksAfter > 0) {
      // A second of frames: the channel keeps to its spacing.
      std::this_thread::sleep_for(1000ms);
      EXPECT_EQ(channel().attempts, 0u);
      EXPECT_NE(channel().state, State::Live);
      ticks.advance(row.ticksAfter);
    }
    ASSERT_TRUE(waitFor([&] { return channel().state == State::Live; })) << channel().reason;
    EXPECT_EQ(channel().reconnections, reconnections + 1);
    EXPECT_LE(refusalsSince(log, returned), 1);
    ++reconnections;
  }
  EXPECT_TRUE(logSays(log, "connecting (the network came back)"));
  camera.stop();
  s.stopStream();
  server.stop();
}

}  // namespace
}  // namespace orbelle::test
