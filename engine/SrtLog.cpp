#include "engine/SrtLog.h"

#include <srt.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/Log.h"
#include "platform/LogLimits.h"

namespace orbelle {

struct SrtConnectWatch::State {
  std::string refusal;
  // Another connection was being made while this one was: a refusal seen
  // meanwhile may be the other's.
  bool shared = false;
};

namespace {

std::mutex watchesMutex;
std::vector<SrtConnectWatch::State*> watches;  // guarded by watchesMutex

// libsrt warns of every packet a lossy link drops: its lines reach the log
// at most this many a second, and how many were left out is said.
constexpr int kSrtLinesPerSecond = 20;

void srtLogHandler(void*, int, const char*, int, const char*, const char* message) {
  std::string line = message ? message : "";
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty()) return;
  // Every line is read for a refusal; only the throttle's share is logged.
  SrtConnectWatch::take(line);
  static std::mutex throttleMutex;
  static LineThrottle throttle(kSrtLinesPerSecond);
  LineThrottle::Verdict verdict;
  {
    std::lock_guard lock(throttleMutex);
    verdict = throttle.admit(LineThrottle::Clock::now());
  }
  if (!verdict.pass) return;
  if (verdict.leftOutBefore > 0)
    logLine("SRT: " + std::to_string(verdict.leftOutBefore) +
            " more lines of libsrt's were left out");
  logLine("SRT: " + line);
}

}  // namespace

void routeSrtLogOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Warnings carry the refusals; libsrt's notes and debugging are not for
    // the user's journal.
    srt_setloglevel(LOG_WARNING);
    // Our log stamps nothing, and one connection's lines need no thread.
    srt_setlogflags(SRT_LOGF_DISABLE_TIME | SRT_LOGF_DISABLE_THREADNAME | SRT_LOGF_DISABLE_EOL);
    srt_setloghandler(nullptr, &srtLogHandler);
    // Held for the process: FFmpeg starts libsrt at each connection and
    // cleans it up at each close, and the last cleanup ends libsrt's
    // threads, taking with them a closed connection still sending its tail
    // (its linger) to the listener.
    srt_startup();
  });
}

SrtConnectWatch::SrtConnectWatch() : state_(new State) {
  std::lock_guard lock(watchesMutex);
  if (!watches.empty()) {
    state_->shared = true;
    for (State* other : watches) other->shared = true;
  }
  watches.push_back(state_);
}

SrtConnectWatch::~SrtConnectWatch() {
  {
    std::lock_guard lock(watchesMutex);
    watches.erase(std::remove(watches.begin(), watches.end(), state_), watches.end());
  }
  delete state_;
}

std::string SrtConnectWatch::refusal() const {
  std::lock_guard lock(watchesMutex);
  return state_->shared ? std::string() : state_->refusal;
}

void SrtConnectWatch::take(const std::string& line) {
  const std::optional<std::string> reason = srtRefusalIn(line);
  if (!reason) return;
  std::lock_guard lock(watchesMutex);
  for (State* w : watches)
    if (w->refusal.empty()) w->refusal = *reason;
}

std::optional<std::string> srtRefusalIn(const std::string& line) {
  // libsrt 1.5, the caller's side: "processAsyncConnectRequest: REJECT
  // reported from HS processing: Incorrect passphrase - not processing
  // further".
  constexpr std::string_view kSaid = "REJECT reported from HS processing: ";
  constexpr std::string_view kEnd = " - not processing further";
  const size_t at = line.find(kSaid);
  if (at == std::string::npos) return std::nullopt;
  std::string reason = line.substr(at + kSaid.size());
  if (const size_t end = reason.find(kEnd); end != std::string::npos) reason.resize(end);
  if (reason.empty()) return std::nullopt;
  return reason;
}

}  // namespace orbelle
