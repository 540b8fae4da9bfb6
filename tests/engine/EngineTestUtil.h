#pragma once
// Shared helpers for the engine's tests: a configured session and a feeder.

#include <string>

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

}  // namespace orbelle::test
