#pragma once
// Bounds on what reaches the log: a library that reports every packet of a
// lossy link must not flood it, and a log file must not fill the disk over a
// broadcast of hours.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

namespace orbelle {

// At most `perSecond` lines pass in each second; the rest are counted. The
// first line that passes after some were left out carries their count, to
// be said before it. Not thread-safe: its owner serialises the calls.
class LineThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LineThrottle(int perSecond) : perSecond_(perSecond) {}
  struct Verdict {
    bool pass = false;
    uint64_t leftOutBefore = 0;  // when it passes: lines left out since the last that passed
  };
  Verdict admit(Clock::time_point now);

 private:
  const int perSecond_;
  Clock::time_point windowStart_{};
  int passed_ = 0;
  uint64_t leftOut_ = 0;
};

// Lines appended to a file up to `mostBytes`; the line that would pass the
// bound is replaced by one saying so, and nothing follows it. Not
// thread-safe: its owner serialises the calls (the log's own lock).
class BoundedLogFile {
 public:
  BoundedLogFile(std::FILE* file, uint64_t mostBytes) : file_(file), most_(mostBytes) {}
  ~BoundedLogFile();
  BoundedLogFile(const BoundedLogFile&) = delete;
  BoundedLogFile& operator=(const BoundedLogFile&) = delete;
  void write(std::string_view line);

 private:
  std::FILE* const file_;
  const uint64_t most_;
  uint64_t written_ = 0;
  bool full_ = false;
};

}  // namespace orbelle
