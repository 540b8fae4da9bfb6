// FFmpeg's own messages reach our log cleaned: they quote what servers and
// addresses said, and those can hold terminal control sequences.

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <string>
#include <thread>

#include "engine/FFmpegUtil.h"
#include "support/LogCapture.h"

namespace orbelle {
namespace {

TEST(FFmpegLog, LibraryLinesReachTheLogWithoutControlBytes) {
  routeFFmpegLogOnce();
  test::LogCapture log;
  // What a hostile stream server could make FFmpeg write: a host that
  // retitles the terminal, a reply that clears it and moves the cursor.
  av_log(nullptr, AV_LOG_ERROR, "Cannot open connection tcp://%s\n",
         "evil\x1b]0;owned\x07.example:1935");
  av_log(nullptr, AV_LOG_WARNING, "Server error: %s\n", "\x1b[2J\x1b[Hbye\rnow\x7f\x01\x1f");

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Cannot open connection tcp://evil?]0;owned?.example:1935");
  EXPECT_EQ(lines[1], "Server error: ?[2J?[Hbye?now???");
  for (const auto& line : lines) {
    for (unsigned char byte : line) {
      EXPECT_TRUE(byte >= 0x20 || byte == '\t') << "control byte " << int(byte) << " in " << line;
    }
  }
}

// A watch sees what the library says on its own thread while it lives:
// another thread's connection failing meanwhile is not its failure.
TEST(FFmpegLog, AWatchSeesOnlyItsOwnThreadsLines) {
  routeFFmpegLogOnce();
  test::LogCapture log;
  {
    FFmpegLogWatch watch;
    av_log(nullptr, AV_LOG_ERROR, "Peer certificate failed verification\n");
    std::thread([] { av_log(nullptr, AV_LOG_ERROR, "Elsewhere: bad certificate\n"); }).join();
    EXPECT_TRUE(watch.saw("Peer certificate"));
    EXPECT_FALSE(watch.saw("Elsewhere"));
    {
      FFmpegLogWatch inner;
      av_log(nullptr, AV_LOG_ERROR, "Inner line\n");
      EXPECT_TRUE(inner.saw("Inner"));
      EXPECT_FALSE(inner.saw("Peer certificate"));
    }
    EXPECT_TRUE(watch.saw("Inner")) << "a nested watch hides nothing from the outer one";
  }
  FFmpegLogWatch after;
  EXPECT_FALSE(after.saw("certificate"));
  // Every line still reaches the log.
  EXPECT_EQ(log.lines().size(), 3u);
}

}  // namespace
}  // namespace orbelle
