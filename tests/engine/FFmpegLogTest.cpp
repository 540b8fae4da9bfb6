// FFmpeg's own messages reach our log cleaned: they quote what servers and
// addresses said, and those can hold terminal control sequences.

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <string>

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

}  // namespace
}  // namespace orbelle
