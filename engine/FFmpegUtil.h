#pragma once
// Small owners and helpers around the FFmpeg libraries.

#include "platform/Owned.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace orbelle {

// The library's sentence for an error code (thread-safe, unlike av_err2str
// which does not compile in C++ anyway).
std::string avErrorText(int error);

// An error record's text that ends in the library's code: "...error: -111".
inline std::string withCode(const char* text, int code) { return text + std::to_string(code); }

// Routes FFmpeg's own warnings and errors into our log, once per process.
void routeFFmpegLogOnce();

// Keeps the warnings and errors FFmpeg logs on the calling thread while it
// lives (once its log is routed), for a caller whose library code says too
// little: a refused certificate comes back as a bare EIO, the reason only
// in the log. One thread's call at a time; watches nest. Keeps the first
// few lines only.
class FFmpegLogWatch {
 public:
  FFmpegLogWatch();
  ~FFmpegLogWatch();
  FFmpegLogWatch(const FFmpegLogWatch&) = delete;
  FFmpegLogWatch& operator=(const FFmpegLogWatch&) = delete;

  // Whether a line seen so far holds `fragment`.
  bool saw(std::string_view fragment) const;
  // What an RTMP server gave as its reason for an error status it sent;
  // empty when it sent none.
  std::string serverError() const;
  // The log callback's, for each line on this thread.
  void add(std::string_view line);
  // The lines seen so far (at most the first kMostLines).
  const std::vector<std::string>& lines() const { return lines_; }
  // Lines another thread saw on this one's behalf, to the watches of this
  // thread, as if they had been logged here.
  static void replay(const std::vector<std::string>& lines);

 private:
  static constexpr size_t kMostLines = 32;
  std::vector<std::string> lines_;
  FFmpegLogWatch* outer_;
};

// An output and the byte output it opened. The session closes the byte
// output itself, under its connection deadline; this is the last resort.
inline void closeOutput(AVFormatContext* c) {
  if (c->pb) avio_closep(&c->pb);
  avformat_free_context(c);
}

using FramePtr = Owned<AVFrame, byAddress<av_frame_free>>;
using PacketPtr = Owned<AVPacket, byAddress<av_packet_free>>;
using CodecContextPtr = Owned<AVCodecContext, byAddress<avcodec_free_context>>;
using CodecParametersPtr = Owned<AVCodecParameters, byAddress<avcodec_parameters_free>>;
using SwsContextPtr = Owned<SwsContext, sws_freeContext>;
using SwrContextPtr = Owned<SwrContext, byAddress<swr_free>>;
using FormatContextPtr = Owned<AVFormatContext, closeOutput>;

// A recording or stream opened for reading.
using InputContextPtr = Owned<AVFormatContext, byAddress<avformat_close_input>>;

// Opens `url` for reading (avformat_open_input). Null when it cannot be
// opened, with the library's code in `error` when given.
InputContextPtr openInput(const std::string& url, int* error = nullptr);

// Options handed to the libraries by address: they take what they know and
// leave the rest, which goes with the owner.
class OptionDictionary {
 public:
  OptionDictionary() = default;
  ~OptionDictionary() { av_dict_free(&dictionary_); }
  OptionDictionary(const OptionDictionary&) = delete;
  OptionDictionary& operator=(const OptionDictionary&) = delete;
  AVDictionary** address() { return &dictionary_; }

 private:
  AVDictionary* dictionary_ = nullptr;
};

// Samples allocated by av_samples_alloc_array_and_samples: the plane-pointer
// array and the one block its first entry points at.
class SampleArray {
 public:
  SampleArray() = default;
  ~SampleArray() { reset(); }
  SampleArray(const SampleArray&) = delete;
  SampleArray& operator=(const SampleArray&) = delete;

  // Answers the library's code (negative on failure).
  int allocate(int channels, int samples, AVSampleFormat format, int* lineSize);
  void reset();
  uint8_t** data() const { return data_; }

 private:
  uint8_t** data_ = nullptr;
};

}  // namespace orbelle
