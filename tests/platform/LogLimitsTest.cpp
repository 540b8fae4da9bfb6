// What reaches the log is bounded: a flood of one library's lines by the
// second, a log file by its size.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "platform/LogLimits.h"

namespace orbelle::test {
namespace {

using namespace std::chrono_literals;

// Gives three limits more than they admit and checks what gets through: a throttle fed times made
// by hand, a file written past its size, and the recent lines held in memory. The first two must
// also account for what they drop, by a count or a closing note, while the third just lets its
// oldest lines go. That last test works through the process-wide log functions, so it has to put
// the sink back when done.
TEST(LineThrottle, AtMostSoManyLinesASecondAndThenHowManyWereLeftOut) {
  // leftOutBefore is reported once, with the line that passes: the refusals at 3 ms and 999 ms
  // show 0 themselves, 1000 ms passes with 2, and 1001 ms is back to 0.
  struct Line {
    std::chrono::milliseconds at;
    bool pass;
    uint64_t leftOutBefore;
  };
  struct Case {
    const char* name;
    std::vector<Line> lines;
  };
  const Case cases[] = {
      {"few lines all pass", {{0ms, true, 0}, {500ms, true, 0}, {1500ms, true, 0}}},
      {"a flood: three pass, the rest are counted",
       {{0ms, true, 0}, {1ms, true, 0}, {2ms, true, 0}, {3ms, false, 0}, {4ms, false, 0}}},
      {"the next second's first line says how many were left out",
       {{0ms, true, 0},
        {1ms, true, 0},
        {2ms, true, 0},
        {3ms, false, 0},
        {999ms, false, 0},
        {1000ms, true, 2},
        {1001ms, true, 0}}},
      {"a long silence starts afresh",
       {{0ms, true, 0}, {1ms, true, 0}, {2ms, true, 0}, {60000ms, true, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new throttle for each case, so no count carries over; the rows are written for its limit
    // of three.
    LineThrottle throttle(3);
    const auto start = LineThrottle::Clock::time_point{} + 1h;
    for (const Line& l : c.lines) {
      SCOPED_TRACE(l.at.count());
      const LineThrottle::Verdict v = throttle.admit(start + l.at);
      EXPECT_EQ(v.pass, l.pass);
      EXPECT_EQ(v.leftOutBefore, l.leftOutBefore);
    }
  }
}

TEST(BoundedLogFile, StopsAtItsBoundSayingSo) {
  char path[] = "/tmp/orbelle-log-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    // The file is read back only after this block has destroyed the log, as stdio may hold written
    // lines in its buffer until then.
    BoundedLogFile log(fdopen(fd, "w"), 2 << 20);  // 2 MiB
    const std::string line(999, 'x');              // 1000 bytes with its end
    for (int i = 0; i < 5000; ++i) log.write(line);
  }
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_FALSE(lines.empty());
  // 2 MiB is 2097152 bytes, which holds 2097 lines of 1000 with 152 bytes over; the 5000 written
  // go far past it.
  EXPECT_EQ(lines.size(), 2097u + 1) << "every whole line within the bound, then the note";
  EXPECT_EQ(lines.back(), "The log reached its bound of 2 MiB: what follows is left out");
  std::remove(path);
}

// The recent lines are kept whatever sink takes them, as written (cleaned),
// and only the newest ones within both bounds.
TEST(RecentLogLines, KeepsTheNewestWithinTheirBounds) {
  std::vector<std::string> sunk;
  // The sink keeps a reference to sunk, so it must be replaced before sunk goes out of scope.
  setLogSink([&sunk](std::string_view line) { sunk.emplace_back(line); });
  logLine("first\x1b[31m line");
  std::vector<std::string> recent = recentLogLines();
  ASSERT_FALSE(recent.empty());
  EXPECT_EQ(recent.back(), sunk.back());
  EXPECT_EQ(recent.back().find('\x1b'), std::string::npos);

  for (size_t i = 0; i < kRecentLogLines + 10; ++i) logf("line %zu", i);
  recent = recentLogLines();
  ASSERT_EQ(recent.size(), kRecentLogLines);
  EXPECT_EQ(recent.front(), "line 10");
  EXPECT_EQ(recent.back(), "line " + std::to_string(kRecentLogLines + 9));

  // Long lines: the bytes bound holds, and one line never fills it alone.
  const std::string wide(kRecentLogBytes, 'w');
  for (int i = 0; i < 20; ++i) logLine(wide);
  recent = recentLogLines();
  size_t bytes = 0;
  for (const std::string& line : recent) {
    bytes += line.size();
    EXPECT_LT(line.size(), kRecentLogBytes);
  }
  EXPECT_LE(bytes, kRecentLogBytes);
  EXPECT_GE(recent.size(), 2u);
  setLogSink({});
}

}  // namespace
}  // namespace orbelle::test
