// Destinations changed while the broadcast is live, through Broadcast: an
// SRT destination refused for a wrong passphrase corrected, an RTMP one
// added and one taken off, each alone. The channel's publication is the
// same one throughout (nginx-rtmp takes it once), the recording is one file
// with no gap, and the other outputs go on.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "capture/BroadcastFixture.h"
#include "capture/CaptureTestSupport.h"
#include "engine/Broadcast.h"
#include "support/LogCapture.h"
#include "support/NginxRtmp.h"
#include "support/Recording.h"
#include "support/SrtListener.h"
#include "tools/synthetic/SyntheticSources.h"

namespace orbelle::test {
namespace {

constexpr std::chrono::seconds kSettle{60};

// Key frames every second, so a destination added live starts soon.
class LiveFixture : public BroadcastFixture {
 public:
  Broadcast::Plan plan(const std::string& address) const {
    Broadcast::Plan p = smallPlan(address);
    p.settings.keyframe_interval = 1;
    return p;
  }

  // Captures, about at the camera's pace, until `done` holds; bounded in
  // frames (a few minutes of pictures), not in time.
  bool captureUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 6000; ++i) {
      if (done()) return true;
      capture();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  Broadcast::Health::Destination destination(const std::string& name) {
    for (const auto& d : broadcast.health().destinations)
      if (d.name == name) return d;
    Broadcast::Health::Destination none;
    none.state = Publication::State::Stopped;
    return none;
  }
  bool is(const std::string& name, Publication::State state) {
    return destination(name).state == state;
  }
};

std::vector<std::string> namesOf(const Broadcast::Health& h) {
  std::vector<std::string> names;
  for (const auto& d : h.destinations) names.push_back(d.name);
  return names;
}

PublicationPlan rtmp(const std::string& name, const NginxRtmp& server, const std::string& key) {
  PublicationPlan d;
  d.name = name;
  const std::string app = server.url("");
  d.address = app.substr(0, app.size() - 1);  // rtmp://127.0.0.1:PORT/live
  d.streamKey = key;
  return d;
}

TEST(LiveDestinations, EachChangeStartsOrStopsThatDestinationAlone) {
  NginxRtmp channel, others;
  ASSERT_TRUE(channel.running() && others.running());
  const std::string right = "zorkmid-right-passphrase";
  SrtListener listener(right);
  LogCapture log;
  const std::string dir = makeTempDir("orbelle-live-");
  LiveFixture f;
  Broadcast::Plan plan = f.plan(channel.url("chan"));
  plan.recordingPath = dir + "/show.mkv";
  PublicationPlan venue;
  venue.name = "Venue";
  venue.address = listener.address();
  venue.streamKey = "zorkmid-wrong-passphrase";
  plan.destinations = {venue, rtmp("Mirror", others, "mirror")};
  ASSERT_TRUE(f.broadcast.startStream(plan));

  // The wrong passphrase is refused, and waits for the user.
  ASSERT_TRUE(f.captureUntil([&] {
    return f.is("Venue", Publication::State::Refused) && f.is("Mirror", Publication::State::Live);
  })) << f.destination("Venue").reason;
  EXPECT_NE(f.destination("Venue").reason.find("wrong passphrase"), std::string::npos)
      << f.destination("Venue").reason;

  // Corrected in its place: it comes up, the others untouched.
  venue.streamKey = right;
  std::string why;
  ASSERT_TRUE(f.broadcast.replaceDestination(0, venue, &why)) << why;
  ASSERT_TRUE(f.captureUntil([&] {
    return f.is("Venue", Publication::State::Live) && f.destination("Venue").bytesWritten > 20000;
  })) << f.destination("Venue").reason;
  EXPECT_EQ(f.destination("Mirror").reconnections, 0u);

  // One more, added while live: it starts at the next key frame.
  ASSERT_TRUE(f.broadcast.addDestination(rtmp("Extra", others, "extra"), &why)) << why;
  EXPECT_EQ(namesOf(f.broadcast.health()), (std::vector<std::string>{"Venue", "Mirror", "Extra"}));
  ASSERT_TRUE(f.captureUntil([&] {
    return f.is("Extra", Publication::State::Live) && f.destination("Extra").bytesWritten > 20000;
  })) << f.destination("Extra").reason;

  // One taken off: its line goes, its server sees it leave, the rest go on.
  const uint64_t venueBytes = f.destination("Venue").bytesWritten;
  ASSERT_TRUE(f.broadcast.removeDestination(1));
  EXPECT_EQ(namesOf(f.broadcast.health()), (std::vector<std::string>{"Venue", "Extra"}));
  ASSERT_TRUE(f.broadcast.waitUntilSettled(kSettle));  // its end, on the ender thread
  for (int i = 0; i < 60; ++i) f.capture();
  ASSERT_TRUE(f.captureUntil([&] { return f.destination("Venue").bytesWritten > venueBytes; }));
  EXPECT_TRUE(f.is("Venue", Publication::State::Live));
  EXPECT_TRUE(f.is("Extra", Publication::State::Live));
  EXPECT_TRUE(f.broadcast.isStreaming());

  f.broadcast.stopStream();
  ASSERT_TRUE(f.broadcast.waitUntilSettled(kSettle));
  EXPECT_EQ(f.starts, 1);
  EXPECT_EQ(f.retries, 0) << "the channel never reconnected";
  EXPECT_EQ(f.losses, 0);
  EXPECT_EQ(f.failures, 0);
  channel.stop();
  others.stop();
  // The channel: one publication from start to stop.
  EXPECT_EQ(channel.publications("chan"), 1);
  EXPECT_EQ(others.publications("mirror"), 1);
  EXPECT_EQ(others.publications("extra"), 1);

  // The recording: one file, no gap, as long as the channel's.
  EXPECT_FALSE(std::filesystem::exists(Broadcast::recordingPartPath(plan.recordingPath, 2)));
  const Recording rec = readRecording(plan.recordingPath);
  ASSERT_TRUE(rec.opened) << rec.error;
  const RecordedStream* video = rec.find("video");
  ASSERT_NE(video, nullptr);
  std::vector<int64_t> times;
  for (const RecordedPacket& p : video->packets) times.push_back(p.pts);
  std::sort(times.begin(), times.end());
  ASSERT_GE(times.size(), 100u);
  int64_t largest = 0;
  for (size_t i = 1; i < times.size(); ++i) largest = std::max(largest, times[i] - times[i - 1]);
  EXPECT_LE(largest, 100) << "a picture period is 33 ms";
  EXPECT_GE(static_cast<int64_t>(times.size()), f.frame - 5);

  // What the taken-off and the added destinations' servers kept starts with
  // a key frame.
  for (const char* name : {"mirror", "extra"}) {
    const Recording kept = readRecording(others.recordingPath(name));
    ASSERT_TRUE(kept.opened) << name << ": " << kept.error;
    ASSERT_NE(kept.find("video"), nullptr);
    ASSERT_FALSE(kept.find("video")->packets.empty());
    EXPECT_TRUE(kept.find("video")->packets.front().key) << name;
  }
  for (const std::string& line : log.lines())
    EXPECT_EQ(line.find("zorkmid"), std::string::npos) << line;
  removeTree(dir);
}

// A destination whose sound the broadcast does not encode is refused in
// words; once its codec is asked for at the start, the same is taken.
TEST(LiveDestinations, ASoundNotEncodedIsRefusedInWords) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  for (const bool later : {false, true}) {
    SCOPED_TRACE(later ? "AAC asked for later" : "MP3 alone");
    LiveFixture f;
    Broadcast::Plan plan = f.plan(server.url(later ? "chan2" : "chan1"));
    plan.settings.audioCodec = AudioCodec::MP3;
    if (later) plan.laterSoundCodecs = {AudioCodec::AAC};
    ASSERT_TRUE(f.broadcast.startStream(plan));
    for (int i = 0; i < 10; ++i) f.capture();
    PublicationPlan aac = rtmp("Aac", server, later ? "aac2" : "aac1");
    aac.audioCodec = AudioCodec::AAC;
    std::string why;
    EXPECT_EQ(f.broadcast.addDestination(aac, &why), later);
    if (!later) {
      EXPECT_EQ(why,
                "its sound (AAC-LC) is not encoded in this broadcast: choose MP3 for it, or add "
                "it before the next start");
      EXPECT_TRUE(f.broadcast.health().destinations.empty());
    } else {
      ASSERT_TRUE(f.captureUntil([&] { return f.is("Aac", Publication::State::Live); }))
          << f.destination("Aac").reason;
    }
    f.broadcast.stopStream();
    ASSERT_TRUE(f.broadcast.waitUntilSettled(kSettle));
  }
}

// A change that comes while the first start still connects reaches the
// session all the same, whichever way the race goes: before the session is
// made (its plan), while it starts (its list) or after.
TEST(LiveDestinations, AChangeWhileConnectingIsKept) {
  NginxRtmp channel, others;
  ASSERT_TRUE(channel.running() && others.running());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    LiveFixture f;
    Broadcast::Plan plan = f.plan(channel.url("chan" + std::to_string(round)));
    plan.destinations = {rtmp("First", others, "first" + std::to_string(round))};
    f.broadcast.beginStream(plan);
    if (round == 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (round == 2) {
      ASSERT_TRUE(f.broadcast.waitUntilSettled(kSettle));
    }
    std::string why;
    ASSERT_TRUE(
        f.broadcast.addDestination(rtmp("Second", others, "second" + std::to_string(round)), &why))
        << why;
    ASSERT_TRUE(f.broadcast.removeDestination(0));
    ASSERT_TRUE(f.broadcast.waitUntilSettled(kSettle));
    ASSERT_TRUE(f.broadcast.isStreaming());
    EXPECT_EQ(namesOf(f.broadcast.health()), std::vector<std::string>{"Second"});
    ASSERT_TRUE(f.captureUntil([&] { return f.is("Second", Publication::State::Live); }))
        << f.destination("Second").reason;
    f.broadcast.stopStream();
    ASSERT_TRUE(f.broadcast.waitUntilSettled(kSettle));
  }
}

}  // namespace
}  // namespace orbelle::test
