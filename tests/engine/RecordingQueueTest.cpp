// What keeps a recording's end and queue bounded when its disk stops
// answering: the writer's queue leaves pictures out beyond its time or its
// bytes, and work that blocks for good is left behind, a few at most.
//
// The "disk" here is a write that waits until the test lets it go: nothing
// depends on how fast the machine is.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/LeftBehind.h"
#include "engine/PacketSender.h"

namespace orbelle::test {
namespace {

using namespace std::chrono_literals;

// Holds whoever waits on it until opened; says when someone came.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool waitForSomeone(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return entered_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false, open_ = false;
};

// Pictures every 100 ms, a key frame every tenth, each `bytes` long, into a
// queue whose writer is stuck on the first: the first picture left out,
// by the queue's time or by its bytes, whichever bound comes first.
TEST(RecordingQueue, PicturesAreLeftOutBeyondTheTimeOrTheBytesQueued) {
  const struct {
    const char* name;
    std::chrono::milliseconds mostQueued;
    int64_t mostBytes;
    int bytes;
    int firstLeftOut;
  } cases[] = {
      // Picture 12 finds the 1.1 s of pictures 1 to 11 waiting.
      {"the time queued, without a bound in bytes", 1000ms, 0, 100, 12},
      {"the time queued, the bytes far from theirs", 1000ms, 1'000'000, 100, 12},
      // Picture 7 finds pictures 1 to 6 waiting: 1200 bytes, over 1000.
      {"the bytes queued, well within the time", 60000ms, 1000, 200, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate disk;
    std::atomic<uint64_t> leftOut{0};
    PacketSender sender(
        [&](AVPacket* p) {
          if (p) disk.wait();
          return 0;
        },
        {AVRational{1, 1000}}, 0, c.mostQueued, 600s, leftOut, c.mostBytes);
    int firstLeftOut = -1;
    for (int i = 0; i < 30 && firstLeftOut < 0; ++i) {
      PacketPtr packet(av_packet_alloc());
      ASSERT_EQ(av_new_packet(packet.get(), c.bytes), 0);
      packet->stream_index = 0;
      packet->pts = packet->dts = i * 100;
      if (i % 10 == 0) packet->flags |= AV_PKT_FLAG_KEY;
      ASSERT_EQ(sender.enqueue(packet.get()), 0);
      // The first is in the writer's hands before the next comes.
      if (i == 0) {
        ASSERT_TRUE(disk.waitForSomeone(60s));
      }
      if (leftOut > 0) firstLeftOut = i;
    }
    EXPECT_EQ(firstLeftOut, c.firstLeftOut);
    disk.open();
    sender.finish([] { return false; });
  }
}

// Work that ends is waited for; work that blocks is left behind at its
// bound, and each caller is told how many were left behind before it. With
// kMost of them still running, the next one too is given up at its bound
// (told so), never waited for on past it: its caller may be the thread a
// quit joins.
TEST(RecordingQueue, BlockedWorkIsLeftBehindAtItsBoundAlways) {
  ASSERT_EQ(leftBehind::running(), 0);
  bool ran = false;
  int before = -1;
  EXPECT_TRUE(leftBehind::runWithin([&] { ran = true; }, 60s, &before));
  EXPECT_TRUE(ran);
  EXPECT_EQ(before, 0);

  Gate gates[leftBehind::kMost + 1];
  for (int i = 0; i < leftBehind::kMost; ++i) {
    EXPECT_FALSE(leftBehind::runWithin([g = &gates[i]] { g->wait(); }, 0ms, &before));
    EXPECT_EQ(before, i);
  }
  EXPECT_EQ(leftBehind::running(), leftBehind::kMost);

  Gate& last = gates[leftBehind::kMost];
  EXPECT_FALSE(leftBehind::runWithin([&last] { last.wait(); }, 0ms, &before));
  EXPECT_EQ(before, leftBehind::kMost);
  EXPECT_EQ(leftBehind::running(), leftBehind::kMost + 1);
  ASSERT_TRUE(last.waitForSomeone(60s)) << "the work given up was to run all the same";

  for (Gate& gate : gates) gate.open();
  EXPECT_TRUE(leftBehind::waitUntilNoneRuns(60s));
}

// A work started for a caller that keeps its own bound: it is told of the
// end, on the work's thread, whether it left the work or not; a work it
// left counts as left behind until it ends.
TEST(RecordingQueue, AStartedWorkTellsItsEndAndIsLeftOnlyOnce) {
  ASSERT_EQ(leftBehind::running(), 0);
  Gate gate;
  Gate told;
  auto started = leftBehind::start([&gate] { gate.wait(); }, [&told] { told.open(); });
  ASSERT_NE(started, nullptr);
  ASSERT_TRUE(gate.waitForSomeone(60s));
  EXPECT_FALSE(started->finished());
  int before = -1;
  EXPECT_TRUE(started->leave(&before));
  EXPECT_EQ(before, 0);
  EXPECT_FALSE(started->leave());
  EXPECT_EQ(leftBehind::running(), 1);
  gate.open();
  told.wait();
  EXPECT_TRUE(started->finished());
  EXPECT_TRUE(leftBehind::waitUntilNoneRuns(60s));

  // Ended before the bound: nothing is left.
  Gate ended;
  auto quick = leftBehind::start([] {}, [&ended] { ended.open(); });
  ASSERT_NE(quick, nullptr);
  ended.wait();
  EXPECT_FALSE(quick->leave());
  EXPECT_EQ(leftBehind::running(), 0);
}

}  // namespace
}  // namespace orbelle::test
