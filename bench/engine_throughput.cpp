// engine_throughput: the same raw UYVY frames encoded to FLV through
// QAVStream and through the ffmpeg command-line tool with the same libx264
// settings, one after the other in one run. Prints times, peak memory, ratio.
//
//   build/bench/engine_throughput [FRAMES] [WxH]      (default 300 1280x720)

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/BenchUtil.h"
#include "engine/QAVStream.h"
#include "tools/synthetic/SyntheticSources.h"

using namespace orbelle;

// Draws the pictures into one raw file, has each contender encode that file in a child process of
// its own, then compares costs and the encoder options found in the two results. The children run
// one after the other, so they do not compete for the processor.
int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  int width = 1280, height = 720;
  // sscanf fills the numbers in order and leaves the rest at their defaults: "640x360" sets both,
  // "640" changes the width only and gives 640x720.
  if (argc > 2) std::sscanf(argv[2], "%dx%d", &width, &height);
  // Shared by the session's rate, the frame times and ffmpeg's -r. The key frame limit given to
  // ffmpeg below is written out for 30, so a change here has to be carried there too.
  const int fps = 30;

  const bench::TempFolder dir("orbelle-bench");
  const std::string raw = dir.file("frames.uyvy");
  const std::string ours = dir.file("ours.flv");
  const std::string theirs = dir.file("ffmpeg.flv");
  {
    // Frames go to disk back to back with no header, which is how ffmpeg's rawvideo reader cuts
    // them: 1280x720 in UYVY is 2 bytes a pixel, 1843200 bytes a frame, about 553 MB for 300
    // frames. The inner scope closes the file, and so flushes it, before either contender opens
    // it.
    std::ofstream out(raw, std::ios::binary);
    MemoryPixelBuffer picture(width, height);
    for (int i = 0; i < frames; ++i) {
      drawTestPicture(picture, i);
      out.write(reinterpret_cast<const char*>(picture.baseAddress()), picture.size());
    }
  }
  std::printf("%d frames of %dx%d UYVY at %d fps, default encoder settings\n", frames, width,
              height, fps);

  // Reading the raw file is part of this child's measured work, as it is of ffmpeg's, so neither
  // side gets its input for free. Any failure returns 1, which the parent sees as the exit status.
  const bench::Cost q = bench::runInChild([&] {
    QAVStream s;
    s.setHasVideo(true);
    s.setPFps(fps);
    s.setPWidth(width);
    s.setPHeight(height);
    s.setVideoBitrate(1500);
    s.setCStreamName(ours);
    // These settings and the ffmpeg arguments below describe one encoder twice and have to be
    // changed together. Preset 5 with tune 1 is medium with animation.
    s.setPreset(5), s.setTune(1), s.setProfile(2), s.setLevel(12), s.setBframes(3);
    // The key frame interval of 33 pairs with -g 990 in the ffmpeg command: 33 times 30 frames per
    // second.
    s.setRef_frames(4), s.setKeyframe_interval(33), s.setCabac(1), s.setDeblock(1);
    s.setDeblock_filter(6), s.setParallel(1);
    if (!s.startStream()) return 1;
    std::ifstream in(raw, std::ios::binary);
    MemoryPixelBuffer picture(width, height);
    for (int i = 0; i < frames; ++i) {
      in.read(reinterpret_cast<char*>(picture.mutableBaseAddress()), picture.size());
      SampleBuffer t;
      // Nanoseconds derived from the frame number each time, so the division's remainder is not
      // carried along: frames 1, 2 and 3 fall at 33333333, 66666666 and exactly 100000000.
      t.presentationTime = QTTime{int64_t{i} * 1'000'000'000 / fps, 1'000'000'000, 1};
      if (!s.streamVideoFrame(&picture, &t, nullptr)) return 1;
    }
    // Inside the child, so the cost of ending the stream is counted, as ffmpeg's own finishing is
    // in its run.
    s.stopStream();
    return 0;
  });

  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  // Options before -i describe the headerless input, which ffmpeg could not work out by itself:
  // pixel format, size and rate. Those after it describe the output, so -pix_fmt appears twice
  // with different meanings: uyvy422 is what is read, yuv420p what is encoded. The order of the
  // arguments therefore matters.
  const bench::Cost f = bench::runCommand({"ffmpeg",
                                           "-hide_banner",
                                           "-nostats",
                                           "-y",
                                           "-f",
                                           "rawvideo",
                                           "-pix_fmt",
                                           "uyvy422",
                                           "-s",
                                           size,
                                           "-r",
                                           std::to_string(fps),
                                           "-i",
                                           raw,
                                           "-sws_flags",
                                           "bicubic",
                                           "-pix_fmt",
                                           "yuv420p",
                                           "-c:v",
                                           "libx264",
                                           "-preset",
                                           "medium",
                                           "-tune",
                                           "animation",
                                           "-profile:v",
                                           "high",
                                           "-level",
                                           "42",
                                           "-b:v",
                                           "1500k",
                                           "-g",
                                           "990",
                                           "-keyint_min",
                                           "30",
                                           "-bf",
                                           "3",
                                           "-refs",
                                           "4",
                                           "-coder",
                                           "1",
                                           "-deblock",
                                           "0:0",
                                           "-b_strategy",
                                           "1",
                                           "-cmp",
                                           "sse",
                                           "-me_range",
                                           "16",
                                           "-qmin",
                                           "10",
                                           "-qmax",
                                           "51",
                                           "-sc_threshold",
                                           "40",
                                           "-flags",
                                           "+loop+global_header",
                                           "-motion-est",
                                           "hex",
                                           "-subq",
                                           "5",
                                           "-i_qfactor",
                                           "0.71",
                                           "-qcomp",
                                           "0.6",
                                           "-qdiff",
                                           "4",
                                           "-threads",
                                           "6",
                                           "-direct-pred",
                                           "1",
                                           "-fast-pskip",
                                           "1",
                                           "-f",
                                           "flv",
                                           theirs});

  bench::printCost("QAVStream", q);
  bench::printCost("ffmpeg", f);
  // Below 1 means QAVStream needed less. The peaks are whole kilobytes, so one is made a double
  // first: 90000 over 120000 would otherwise divide to 0 instead of 0.750.
  std::printf("time ratio (QAVStream / ffmpeg): wall %.3f, cpu %.3f; memory ratio %.3f\n",
              q.wallSeconds / f.wallSeconds, q.cpuSeconds / f.cpuSeconds,
              static_cast<double>(q.peakRssKb) / f.peakRssKb);
  // libx264 writes the options it really ran with into its output, so comparing the two strings
  // catches a setting changed on one side only. Both are printed when they differ, to show which
  // one it was.
  const std::string a = bench::x264Options(ours), b = bench::x264Options(theirs);
  std::printf("same libx264 options: %s\n", a == b ? "yes" : "NO");
  if (a != b) std::printf("  ours:   %s\n  ffmpeg: %s\n", a.c_str(), b.c_str());
  // The status depends on the two runs alone; differing encoder options are reported above but do
  // not make the benchmark fail.
  return q.exitStatus == 0 && f.exitStatus == 0 ? 0 : 1;
}
