// audio_cost: the audio path's cost for 60 s of stereo 48 kHz float capture
// turned into mono 44.1 kHz MP3, beside the ffmpeg command-line tool doing
// the same from the same samples, in one run.
//
//   build/bench/audio_cost [SECONDS]       (default 60)

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "bench/BenchUtil.h"
#include "engine/QAVStream.h"
#include "tools/synthetic/SyntheticSources.h"

using namespace orbelle;

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int rate = 48000, channels = 2, perBuffer = 1024;
  // Whole buffers only: 60 s is 2880000 samples per channel, which gives 2812 buffers of 1024,
  // about 59.99 s of sound.
  const int buffers = seconds * rate / perBuffer;

  const bench::TempFolder dir("orbelle-audio-bench");
  const std::string raw = dir.file("tone.f32");
  const std::string ours = dir.file("ours.flv");
  const std::string theirs = dir.file("ffmpeg.flv");
  // The capture's buffers, made before timing: generating them is not the
  // audio path's cost. ffmpeg reads the same samples interleaved.
  std::vector<SampleBuffer> captured;
  {
    std::ofstream out(raw, std::ios::binary);
    for (int i = 0; i < buffers; ++i) {
      // Each time is worked out from the buffer's index, not added up, so rounding never
      // accumulates: buffer 1 starts at 1024 / 48000 s, which is 21333333 ns.
      captured.push_back(
          makeToneBuffer(SampleFormat::Float32, rate, channels, perBuffer, int64_t{i} * perBuffer,
                         QTTime{int64_t{i} * perBuffer * 1'000'000'000 / rate, 1'000'000'000, 1}));
      // The capture holds one plane per channel, while the raw file needs the channels
      // alternating: l[0], r[0], l[1], r[1] and so on.
      const auto* l = static_cast<const float*>(captured.back().planes[0]);
      const auto* r = static_cast<const float*>(captured.back().planes[1]);
      for (int k = 0; k < perBuffer; ++k) {
        out.write(reinterpret_cast<const char*>(&l[k]), 4);
        out.write(reinterpret_cast<const char*>(&r[k]), 4);
      }
    }
  }

  // The fork gives the child its own view of the captured buffers, so nothing is read from disk
  // here. A return of 1 becomes the child's exit status, and stopping the stream inside the child
  // keeps that work in the measured cost.
  const bench::Cost q = bench::runInChild([&] {
    QAVStream s;
    s.setHasAudio(true);
    s.setAudioBitrate(128);
    s.setCStreamName(ours);
    if (!s.startStream()) return 1;
    for (const auto& b : captured)
      if (!s.streamAudioFrame(b, nullptr)) return 1;
    s.stopStream();
    return 0;
  });
  // The raw file has no header, so the format, rate and channel count before -i tell ffmpeg how to
  // read it; the same options after the input describe the output and must stay in step with the
  // stream settings above.
  const bench::Cost f = bench::runCommand({"ffmpeg",   "-hide_banner",
                                           "-nostats", "-y",
                                           "-f",       "f32le",
                                           "-ar",      std::to_string(rate),
                                           "-ac",      std::to_string(channels),
                                           "-i",       raw,
                                           "-ac",      "1",
                                           "-ar",      "44100",
                                           "-c:a",     "libmp3lame",
                                           "-b:a",     "128k",
                                           "-f",       "flv",
                                           theirs});

  std::printf("%d s of stereo 48 kHz float to mono 44.1 kHz MP3 at 128 kbit/s\n", seconds);
  bench::printCost("QAVStream", q);
  bench::printCost("ffmpeg", f);
  // CPU time over the sound's length: 0.6 s spent on 60 s of sound is 1.00 % of a core. A ratio
  // below 1 means QAVStream used less CPU than ffmpeg.
  std::printf("share of one core: QAVStream %.2f %%, ffmpeg %.2f %%; cpu ratio %.3f\n",
              100.0 * q.cpuSeconds / seconds, 100.0 * f.cpuSeconds / seconds,
              q.cpuSeconds / f.cpuSeconds);
  return q.exitStatus == 0 && f.exitStatus == 0 ? 0 : 1;
}
