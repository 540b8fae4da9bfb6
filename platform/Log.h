#pragma once
// The system's diagnostic log: single lines, no levels, no prefixes.
// By default each line goes to standard error, which the desktop's journal keeps.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orbelle {

// Writes one line, its control characters (line breaks and ESC among them)
// replaced as printableText() does, so the sink always gets one printable
// line. Thread-safe: any thread may call it; an internal mutex keeps lines
// whole and guards the sink.
void logLine(std::string_view line);

// printf-style convenience for the many "%d"/"%lld" lines of the engine.
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Replaces where lines go (tests collect them). An empty function restores
// standard error. Thread-safe; the sink is called under the log's mutex, so it
// must not log itself.
using LogSink = std::function<void(std::string_view)>;
void setLogSink(LogSink sink);

// The last lines logged, oldest first, as they were written (cleaned, and
// as every writer already keeps secrets out of them), whichever sink took
// them: what "Copy the diagnostic log" hands on. At most kRecentLogLines
// lines and kRecentLogBytes of text are kept; older ones make room.
// Thread-safe.
std::vector<std::string> recentLogLines();
inline constexpr std::size_t kRecentLogLines = 2000;
inline constexpr std::size_t kRecentLogBytes = 512 * 1024;

}  // namespace orbelle
