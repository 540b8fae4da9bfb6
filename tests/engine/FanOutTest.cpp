// The fan-out hands each packet to the subscribers that take it: every
// picture to all, sound by its codec, byte for byte, each a packet of its
// own to keep or free whenever it likes.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/FanOut.h"

namespace orbelle::test {
namespace {

PacketPtr packetOf(const std::string& bytes, int index) {
  PacketPtr p(av_packet_alloc());
  if (av_new_packet(p.get(), static_cast<int>(bytes.size())) < 0) return nullptr;
  std::memcpy(p->data, bytes.data(), bytes.size());
  p->stream_index = index;
  p->pts = p->dts = 7;
  return p;
}

struct Taker {
  std::vector<PacketPtr> kept;  // what it was handed, kept as its own
  int answer = 0;
  FanOut::Subscriber subscriber(AudioCodec sound, bool answers = false) {
    return {[this](AVPacket* p) {
              PacketPtr own(av_packet_alloc());
              av_packet_move_ref(own.get(), p);
              kept.push_back(std::move(own));
              return answer;
            },
            sound, answers};
  }
  std::vector<std::string> bytes() const {
    std::vector<std::string> all;
    for (const auto& p : kept) all.emplace_back(reinterpret_cast<const char*>(p->data), p->size);
    return all;
  }
};

TEST(FanOut, EachSubscriberTakesThePicturesAndItsOwnSound) {
  struct Case {
    const char* name;
    std::optional<AudioCodec> sound;                          // empty: a picture
    bool channel, mp3Destination, aacDestination, recording;  // who gets it
  };
  const Case cases[] = {
      {"a picture goes to all", std::nullopt, true, true, true, true},
      {"MP3 sound to the channel, the recording and the MP3 destination", AudioCodec::MP3, true,
       true, false, true},
      {"AAC sound to the AAC destination alone", AudioCodec::AAC, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FanOut fanOut;
    Taker channel, mp3Destination, aacDestination, recording;
    fanOut.subscribe(channel.subscriber(AudioCodec::MP3, true));
    fanOut.subscribe(mp3Destination.subscriber(AudioCodec::MP3));
    fanOut.subscribe(aacDestination.subscriber(AudioCodec::AAC));
    fanOut.subscribe(recording.subscriber(AudioCodec::MP3));
    const std::string data = "\x00\x00\x00\x01\x65 encoded picture or sound";
    PacketPtr packet = packetOf(data, c.sound ? 1 : 0);
    ASSERT_TRUE(packet);
    EXPECT_EQ(fanOut.deliver(packet.get(), c.sound), 0);
    EXPECT_EQ(packet->size, 0) << "the packet is left empty";
    const std::pair<const Taker*, bool> expected[] = {{&channel, c.channel},
                                                      {&mp3Destination, c.mp3Destination},
                                                      {&aacDestination, c.aacDestination},
                                                      {&recording, c.recording}};
    for (const auto& [taker, gets] : expected) {
      ASSERT_EQ(taker->kept.size(), gets ? 1u : 0u);
      if (!gets) continue;
      EXPECT_EQ(taker->bytes().front(), data) << "byte for byte";
      EXPECT_EQ(taker->kept.front()->pts, 7);
      EXPECT_EQ(taker->kept.front()->stream_index, c.sound ? 1 : 0);
    }
  }
}

// One that goes away is no longer handed anything, and what the others were
// handed stays theirs: a subscriber freeing its packet leaves the others'
// data whole.
TEST(FanOut, ASubscriberThatGoesAwayCostsTheOthersNothing) {
  FanOut fanOut;
  Taker channel, leaving, staying;
  fanOut.subscribe(channel.subscriber(AudioCodec::MP3, true));
  const FanOut::Id id = fanOut.subscribe(leaving.subscriber(AudioCodec::MP3));
  fanOut.subscribe(staying.subscriber(AudioCodec::AAC));
  for (int i = 0; i < 3; ++i) {
    PacketPtr p = packetOf("picture " + std::to_string(i), 0);
    fanOut.deliver(p.get());
    if (i == 0) {
      fanOut.unsubscribe(id);
      leaving.kept.clear();  // freed at once, while the others hold theirs
    }
  }
  EXPECT_TRUE(leaving.kept.empty());
  const std::vector<std::string> all = {"picture 0", "picture 1", "picture 2"};
  EXPECT_EQ(channel.bytes(), all);
  EXPECT_EQ(staying.bytes(), all);
}

// The fan-out's answer is the channel's: the frame call says when it was
// lost; a destination's trouble is its own.
TEST(FanOut, AnswersWhatTheChannelAnswers) {
  FanOut fanOut;
  Taker channel, destination;
  fanOut.subscribe(destination.subscriber(AudioCodec::AAC));
  fanOut.subscribe(channel.subscriber(AudioCodec::MP3, true));
  destination.answer = AVERROR(EPIPE);
  PacketPtr p = packetOf("picture", 0);
  EXPECT_EQ(fanOut.deliver(p.get()), 0);
  channel.answer = AVERROR(ECONNRESET);
  p = packetOf("picture", 0);
  EXPECT_EQ(fanOut.deliver(p.get()), AVERROR(ECONNRESET));
}

}  // namespace
}  // namespace orbelle::test
