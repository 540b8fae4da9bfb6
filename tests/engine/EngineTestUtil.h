#pragma once
// Shared helpers for the engine's tests: a configured session and a feeder.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "engine/QAVStream.h"
#include "tools/synthetic/SyntheticSources.h"

namespace orbelle::test {

constexpr int64_t kNs = 1'000'000'000;

// A session with the default settings' encoder values, the given picture and
// sound, publishing to `url`.
inline void configure(QAVStream& s, const std::string& url, bool video, bool audio, int width = 320,
                      int height = 240, int fps = 30) {
  s.setHasVideo(video);
  s.setHasAudio(audio);
  s.setPFps(fps);
  s.setPWidth(width);
  s.setPHeight(height);
  s.setVideoBitrate(800);
  s.setAudioBitrate(128);
  s.setCStreamName(url);
  s.setPreset(5);
  s.setTune(1);
  s.setProfile(2);
  s.setLevel(12);
  s.setBframes(3);
  s.setRef_frames(4);
  s.setKeyframe_interval(33);
  s.setCabac(1);
  s.setDeblock(1);
  s.setDeblock_filter(6);
  s.setParallel(1);
}

inline SampleBuffer videoTimes(int64_t index, int fps) {
  SampleBuffer t;
  t.presentationTime = t.decodeTime = QTTime{index * kNs / fps, kNs, 1};
  t.duration = QTTime{kNs / fps, kNs, 1};
  return t;
}

// Feeds `count` moving pictures stamped as captured at `fps`, from `first`.
inline bool feedPictures(QAVStream& s, int count, int fps = 30, int64_t first = 0,
                         StreamError* error = nullptr) {
  MemoryPixelBuffer picture(s.pWidth(), s.pHeight());
  for (int64_t i = first; i < first + count; ++i) {
    drawTestPicture(picture, i);
    const SampleBuffer t = videoTimes(i, fps);
    if (!s.streamVideoFrame(&picture, &t, error)) return false;
  }
  return true;
}

// Hands the session moving pictures at `fps`, in real time, on a thread of
// its own, as a camera would.
class PacedCamera {
 public:
  PacedCamera(QAVStream& s, int fps) : session_(s), fps_(fps) {
    thread_ = std::thread([this] { run(); });
  }
  ~PacedCamera() { stop(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The timestamp, in frame periods, of the latest picture handed in.
  int64_t latest() const { return latest_; }

 private:
  void run() {
    MemoryPixelBuffer picture(session_.pWidth(), session_.pHeight());
    const auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; !stopping_; ++i) {
      std::this_thread::sleep_until(start + i * std::chrono::milliseconds(1000) / fps_);
      drawTestPicture(picture, i);
      const SampleBuffer t = videoTimes(i, fps_);
      session_.streamVideoFrame(&picture, &t, nullptr);
      latest_ = i;
    }
  }
  QAVStream& session_;
  const int fps_;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> latest_{-1};
  std::thread thread_;
};

template <class Condition>
bool waitFor(Condition condition, std::chrono::seconds limit = std::chrono::seconds(90)) {
  for (const auto giveUp = std::chrono::steady_clock::now() + limit; !condition();) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace orbelle::test
