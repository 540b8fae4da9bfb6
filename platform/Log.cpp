#include "platform/Log.h"

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/PrintableText.h"

namespace orbelle {
namespace {

// Never destroyed: a thread left behind (a name lookup, a recording's end on
// a disk that hangs) may still log while the process exits, after the static
// objects have gone.
std::mutex& logMutex() {
  static std::mutex* const m = new std::mutex;
  return *m;
}

LogSink& sink() {
  static LogSink* const s = new LogSink;
  return *s;
}

// The recent lines, guarded by logMutex(). Never destroyed, as the mutex.
struct Recent {
  std::deque<std::string> lines;
  std::size_t bytes = 0;
};
Recent& recent() {
  static Recent* const r = new Recent;
  return *r;
}

// Under logMutex().
void keepRecent(const std::string& line) {
  Recent& r = recent();
  // One line alone never takes the whole of it.
  std::string kept = line.substr(0, kRecentLogBytes / 8);
  r.bytes += kept.size();
  r.lines.push_back(std::move(kept));
  while (r.lines.size() > kRecentLogLines || r.bytes > kRecentLogBytes) {
    r.bytes -= r.lines.front().size();
    r.lines.pop_front();
  }
}

}  // namespace

std::vector<std::string> recentLogLines() {
  std::lock_guard lock(logMutex());
  return {recent().lines.begin(), recent().lines.end()};
}

void logLine(std::string_view text) {
  // Lines carry text from outside: a service's words, FFmpeg's messages that
  // quote a server. Cleaned here, once for every caller and every sink, so
  // that none of it can drive the terminal the log ends up on.
  const std::string line = printableText(text);
  std::lock_guard lock(logMutex());
  keepRecent(line);
  if (sink()) {
    sink()(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

void logf(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) {
    va_end(copy);
    return;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(copy);
    logLine(std::string_view(small, n));
    return;
  }
  std::vector<char> big(n + 1);
  std::vsnprintf(big.data(), big.size(), format, copy);
  va_end(copy);
  logLine(std::string_view(big.data(), n));
}

void setLogSink(LogSink s) {
  std::lock_guard lock(logMutex());
  sink() = std::move(s);
}

}  // namespace orbelle
