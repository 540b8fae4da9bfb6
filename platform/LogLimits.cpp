/*
 * Limits log output by counting: lines against a one-second window that a later line restarts,
 * file bytes against a running total that only grows.
 */
#include "platform/LogLimits.h"

#include <string>

namespace orbelle {

LineThrottle::Verdict LineThrottle::admit(Clock::time_point now) {
  if (windowStart_ == Clock::time_point{} || now - windowStart_ >= std::chrono::seconds(1)) {
    windowStart_ = now;
    // leftOut_ stays, so the count survives into the new window until a line passes.
    passed_ = 0;
  }
  if (passed_ >= perSecond_) {
    ++leftOut_;
    return {};
  }
  ++passed_;
  const Verdict verdict{true, leftOut_};
  leftOut_ = 0;
  return verdict;
}

BoundedLogFile::~BoundedLogFile() {
  if (file_) std::fclose(file_);
}

void BoundedLogFile::write(std::string_view line) {
  if (!file_ || full_) return;
  // The 1 is the newline: with a bound of 100 and 90 written, 9 bytes still fit, 10 do not.
  if (written_ + line.size() + 1 > most_) {
    full_ = true;
    const std::string last = "The log reached its bound of " + std::to_string(most_ >> 20) +
                             " MiB: what follows is left out";
    std::fwrite(last.data(), 1, last.size(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fputc('\n', file_);
  written_ += line.size() + 1;
}

}  // namespace orbelle
