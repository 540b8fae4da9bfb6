// orbelle-publish: a headless publisher. It drives a QAVStream the way the
// capture screen does: one session, every setting, start, video frames from
// one thread and audio buffers from another, stop.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/QAVStream.h"
#include "tools/synthetic/SyntheticSources.h"

namespace {

using namespace orbelle;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string url;
  std::string video = "test";  // test | raw:FILE | none
  std::string audio = "none";  // test | none
  int width = 1280, height = 720, fps = 30;
  int vbitrate = 1500, abitrate = 128;
  std::optional<int64_t> frames;
  std::optional<double> seconds;
  bool realtime = false;
  SampleFormat audioFormat = SampleFormat::Float32;
  int audioRate = 48000, audioChannels = 2, audioSamples = 1024;
  // Encoder settings as the session receives them (the default settings' values).
  int preset = 5, tune = 1, profile = 2, level = 12, bframes = 3, refFrames = 4,
      keyframeInterval = 33, cabac = 1, deblock = 1, deblockFilter = 6, parallel = 1;
};

[[noreturn]] void usage(const char* why) {
  if (why) std::fprintf(stderr, "orbelle-publish: %s\n", why);
  std::fprintf(stderr,
               "usage: orbelle-publish --url URL [--video test|raw:FILE|none] [--audio test|none]\n"
               "  [--size WxH] [--fps N] [--vbitrate KBPS] [--abitrate KBPS]\n"
               "  [--frames N | --seconds S] [--realtime]\n"
               "  [--audio-format f32|s32|u32] [--audio-rate HZ] [--audio-channels N]\n"
               "  [--audio-samples N]\n"
               "  [--preset N] [--tune N] [--profile N] [--level N] [--bframes N]\n"
               "  [--ref-frames N] [--keyframe-interval S] [--cabac 0|1] [--deblock 0|1]\n"
               "  [--deblock-filter N] [--parallel 0|1]\n");
  std::exit(2);
}

int toInt(const std::string& s) {
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end) usage(("not a whole number: " + s).c_str());
  return static_cast<int>(v);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--url") o.url = value();
    else if (a == "--video") o.video = value();
    else if (a == "--audio") o.audio = value();
    else if (a == "--size") {
      const std::string v = value();
      if (std::sscanf(v.c_str(), "%dx%d", &o.width, &o.height) != 2) usage("bad --size");
    } else if (a == "--fps") o.fps = toInt(value());
    else if (a == "--vbitrate") o.vbitrate = toInt(value());
    else if (a == "--abitrate") o.abitrate = toInt(value());
    else if (a == "--frames") o.frames = toInt(value());
    else if (a == "--seconds") o.seconds = std::atof(value().c_str());
    else if (a == "--realtime") o.realtime = true;
    else if (a == "--audio-format") {
      const std::string v = value();
      if (v == "f32") o.audioFormat = SampleFormat::Float32;
      else if (v == "s32") o.audioFormat = SampleFormat::Signed32;
      else if (v == "u32") o.audioFormat = SampleFormat::Unsigned32;
      else usage("bad --audio-format");
    } else if (a == "--audio-rate") o.audioRate = toInt(value());
    else if (a == "--audio-channels") o.audioChannels = toInt(value());
    else if (a == "--audio-samples") o.audioSamples = toInt(value());
    else if (a == "--preset") o.preset = toInt(value());
    else if (a == "--tune") o.tune = toInt(value());
    else if (a == "--profile") o.profile = toInt(value());
    else if (a == "--level") o.level = toInt(value());
    else if (a == "--bframes") o.bframes = toInt(value());
    else if (a == "--ref-frames") o.refFrames = toInt(value());
    else if (a == "--keyframe-interval") o.keyframeInterval = toInt(value());
    else if (a == "--cabac") o.cabac = toInt(value());
    else if (a == "--deblock") o.deblock = toInt(value());
    else if (a == "--deblock-filter") o.deblockFilter = toInt(value());
    else if (a == "--parallel") o.parallel = toInt(value());
    else if (a == "--help" || a == "-h") usage(nullptr);
    else usage(("unknown option " + a).c_str());
  }
  if (o.url.empty()) usage("--url is required");
  if (o.fps <= 0 || o.width <= 0 || o.height <= 0) usage("size and rate must be positive");
  if (o.video != "test" && o.video != "none" && o.video.rfind("raw:", 0) != 0)
    usage("bad --video");
  if (o.audio != "test" && o.audio != "none") usage("bad --audio");
  if (!o.frames && !o.seconds) o.seconds = 10;
  return o;
}

constexpr int64_t kNs = 1'000'000'000;

// The capture clock: nanoseconds since the publisher started.
int64_t captureClockNs(Clock::time_point origin) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - origin).count();
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const bool hasVideo = o.video != "none";
  const bool hasAudio = o.audio != "none";
  const int64_t frameLimit =
      o.frames ? *o.frames : static_cast<int64_t>(*o.seconds * o.fps + 0.5);
  const int64_t durationNs = frameLimit * kNs / o.fps;

  std::ifstream raw;
  if (o.video.rfind("raw:", 0) == 0) {
    raw.open(o.video.substr(4), std::ios::binary);
    if (!raw) {
      std::fprintf(stderr, "orbelle-publish: cannot read %s\n", o.video.substr(4).c_str());
      return 1;
    }
  }

  QAVStream session;
  session.setHasVideo(hasVideo);
  session.setHasAudio(hasAudio);
  session.setPFps(o.fps);
  session.setPWidth(o.width);
  session.setPHeight(o.height);
  session.setVideoBitrate(o.vbitrate);
  session.setAudioBitrate(o.abitrate);
  session.setCStreamName(o.url);
  session.setPreset(o.preset);
  session.setTune(o.tune);
  session.setProfile(o.profile);
  session.setLevel(o.level);
  session.setCabac(o.cabac);
  session.setDeblock(o.deblock);
  session.setDeblock_filter(o.deblockFilter);
  session.setRef_frames(o.refFrames);
  session.setKeyframe_interval(o.keyframeInterval);
  session.setBframes(o.bframes);
  session.setParallel(o.parallel);

  StreamError error;
  if (!session.startStream(&error)) {
    std::fprintf(stderr, "%s\n", error.localizedDescription.empty()
                                     ? "Nothing to publish: no video and no audio."
                                     : error.localizedDescription.c_str());
    return 1;
  }

  const auto started = Clock::now();
  std::atomic<bool> failed{false};
  std::mutex errorMutex;
  std::string failure;
  auto reportFailure = [&](const StreamError& e) {
    std::lock_guard lock(errorMutex);
    if (!failed.exchange(true)) failure = e.localizedDescription;
  };

  std::atomic<int64_t> videoFrames{0}, audioBuffers{0};

  std::thread videoThread([&] {
    if (!hasVideo) return;
    MemoryPixelBuffer picture(o.width, o.height);
    for (int64_t i = 0; i < frameLimit && !failed; ++i) {
      int64_t stamp = i * kNs / o.fps;
      if (o.realtime) {
        std::this_thread::sleep_until(started + std::chrono::nanoseconds(stamp));
        stamp = captureClockNs(started);
      }
      if (raw.is_open()) {
        auto* bytes = reinterpret_cast<char*>(picture.mutableBaseAddress());
        if (!raw.read(bytes, picture.size())) {
          raw.clear();
          raw.seekg(0);
          if (!raw.read(bytes, picture.size())) {
            std::fprintf(stderr, "orbelle-publish: the raw file holds no whole frame\n");
            failed = true;
            return;
          }
        }
      } else {
        drawTestPicture(picture, i);
      }
      SampleBuffer times;
      times.presentationTime = times.decodeTime = QTTime{stamp, kNs, 1};
      times.duration = QTTime{kNs / o.fps, kNs, 1};
      times.numberOfSamples = 1;
      StreamError e;
      if (!session.streamVideoFrame(&picture, &times, &e)) {
        reportFailure(e);
        return;
      }
      ++videoFrames;
    }
  });

  std::thread audioThread([&] {
    if (!hasAudio) return;
    for (int64_t sample = 0; sample * kNs / o.audioRate < durationNs && !failed;
         sample += o.audioSamples) {
      // A sound card's clock is its sample counter: each buffer is stamped
      // with the time of its first sample on the shared capture clock, and
      // handed over once it is full.
      const int64_t stamp = sample * kNs / o.audioRate;
      if (o.realtime) {
        const int64_t filled = (sample + o.audioSamples) * kNs / o.audioRate;
        std::this_thread::sleep_until(started + std::chrono::nanoseconds(filled));
      }
      const SampleBuffer buffer = makeToneBuffer(o.audioFormat, o.audioRate, o.audioChannels,
                                                 o.audioSamples, sample,
                                                 QTTime{stamp, kNs, 1});
      StreamError e;
      if (!session.streamAudioFrame(buffer, &e)) {
        reportFailure(e);
        return;
      }
      ++audioBuffers;
    }
  });

  videoThread.join();
  audioThread.join();
  session.stopStream();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();

  if (failed) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  }
  std::printf("published %lld video frames and %lld audio buffers in %.2f s\n",
              static_cast<long long>(videoFrames.load()),
              static_cast<long long>(audioBuffers.load()), elapsed);
  return 0;
}
