/*
 * Registers itself as the log sink and stores lines under a mutex that the readers take too, so a
 * test can count while other threads log.
 */
#include "support/LogCapture.h"

#include "platform/Log.h"

namespace orbelle::test {

LogCapture::LogCapture() {
  setLogSink([this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  });
}

// The sink captured `this`, so it goes before the members it writes to.
LogCapture::~LogCapture() { setLogSink({}); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

int LogCapture::count(const std::string& line) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& l : lines_) n += (l == line);
  return n;
}

int LogCapture::countPrefix(const std::string& prefix) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& l : lines_) n += (l.rfind(prefix, 0) == 0);
  return n;
}

}  // namespace orbelle::test
