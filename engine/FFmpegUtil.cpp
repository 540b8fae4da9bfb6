/*
 * Wraps FFmpeg's error texts, logging, sample buffers and input opening. Once the log callback is
 * installed, a warning or error goes to the innermost watch on the thread that logged it, from
 * there outward through the watches around it, and then to the program's log. Routing has to be
 * installed before the watched call, or the watch stays empty.
 */
#include "engine/FFmpegUtil.h"

#include <mutex>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/samplefmt.h>
}

#include "platform/Log.h"

namespace orbelle {

std::string avErrorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(error, text, sizeof text) < 0) return "error " + std::to_string(error);
  return text;
}

namespace {

thread_local FFmpegLogWatch* currentWatch = nullptr;

void ffmpegLogCallback(void* avcl, int level, const char* format, va_list args) {
  if (level > AV_LOG_WARNING) return;
  char line[1024];
  // Set afresh for each call, so each piece FFmpeg logs carries its context's prefix.
  int printPrefix = 1;
  av_log_format_line2(avcl, level, format, args, line, sizeof line, &printPrefix);
  std::string_view text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) return;
  if (currentWatch) currentWatch->add(text);
  logLine(text);
}

}  // namespace

void routeFFmpegLogOnce() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(ffmpegLogCallback); });
}

FFmpegLogWatch::FFmpegLogWatch() : outer_(currentWatch) { currentWatch = this; }

// Watches must end in reverse order on the thread that made them, or currentWatch would point at a
// dead one.
FFmpegLogWatch::~FFmpegLogWatch() { currentWatch = outer_; }

void FFmpegLogWatch::add(std::string_view line) {
  // A full watch still passes the line on, since the outer one may have room.
  if (lines_.size() < kMostLines) lines_.emplace_back(line);
  if (outer_) outer_->add(line);
}

void FFmpegLogWatch::replay(const std::vector<std::string>& lines) {
  if (currentWatch)
    for (const std::string& line : lines) currentWatch->add(line);
}

std::string FFmpegLogWatch::serverError() const {
  // rtmpproto says "Server error: <the server's description>"; the line's
  // prefix is the context's.
  constexpr std::string_view kSaid = "Server error: ";
  for (const std::string& line : lines_)
    if (const size_t at = line.find(kSaid); at != std::string::npos)
      return line.substr(at + kSaid.size());
  return {};
}

bool FFmpegLogWatch::saw(std::string_view fragment) const {
  for (const std::string& line : lines_)
    if (line.find(fragment) != std::string::npos) return true;
  return false;
}

int SampleArray::allocate(int channels, int samples, AVSampleFormat format, int* lineSize) {
  // The library overwrites data_, so an earlier buffer would leak without this.
  reset();
  return av_samples_alloc_array_and_samples(&data_, lineSize, channels, samples, format, 0);
}

void SampleArray::reset() {
  if (data_) {
    av_freep(&data_[0]);  // the samples first, then the plane-pointer array
    av_freep(&data_);
  }
}

InputContextPtr openInput(const std::string& url, int* error) {
  AVFormatContext* opened = nullptr;  // freed by the library itself on failure
  const int r = avformat_open_input(&opened, url.c_str(), nullptr, nullptr);
  // Written on success too, as 0, so the caller need not clear it first.
  if (error) *error = r < 0 ? r : 0;
  return InputContextPtr(r < 0 ? nullptr : opened);
}

}  // namespace orbelle
