/*
 * Builds two texts that name the media libraries. The FFmpeg text is assembled from the libraries'
 * own version calls. The x264 text comes from encoding one grey picture and searching the
 * encoder's output for its signature. That path opens a codec context, sends the picture, drains
 * the encoder and scans the packets, then the extra data. Each failed setup step returns a text
 * with its reason instead of throwing, and no state is kept between calls.
 */
#include "engine/LibraryVersions.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <string_view>

#include "engine/FFmpegUtil.h"

namespace orbelle {
namespace {

// Each library packs its version into one integer, major above minor above micro: 3873636 is 59 *
// 65536 + 27 * 256 + 100, giving "59.27.100".
std::string versionNumber(unsigned version) {
  return std::to_string(AV_VERSION_MAJOR(version)) + "." +
         std::to_string(AV_VERSION_MINOR(version)) + "." +
         std::to_string(AV_VERSION_MICRO(version));
}

// x264's user data in the stream: "x264 - core 164 r3095 baf180e - H.264/MPEG-4
// AVC codec - Copyleft ..." .
std::string coreIn(std::string_view data) {
  constexpr std::string_view kStart = "x264 - core ";
  const size_t at = data.find(kStart);
  if (at == std::string_view::npos) return {};
  const size_t from = at + kStart.size();
  // The search starts after the prefix, which holds a " - " of its own. For "164 r3095 baf180e -
  // H.264" it stops 17 characters on.
  const size_t end = data.find(" - ", from);
  if (end == std::string_view::npos || end - from > 80) return {};
  return "x264 core " + std::string(data.substr(from, end - from));
}

}  // namespace

std::string ffmpegVersionText() {
  return std::string("FFmpeg ") + av_version_info() + " (libavformat " +
         versionNumber(avformat_version()) + ", libavcodec " + versionNumber(avcodec_version()) +
         ", libavutil " + versionNumber(avutil_version()) + ", libswscale " +
         versionNumber(swscale_version()) + ", libswresample " +
         versionNumber(swresample_version()) + ")";
}

std::string x264VersionText() {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) return "x264: not available (FFmpeg has no libx264 encoder)";
  CodecContextPtr context(avcodec_alloc_context3(codec));
  FramePtr frame(av_frame_alloc());
  PacketPtr packet(av_packet_alloc());
  if (!context || !frame || !packet) return "x264: not available (out of memory)";
  context->width = 64;
  context->height = 64;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->time_base = AVRational{1, 25};
  // A private option of the encoder, read when the codec opens, so it must be set before
  // avcodec_open2.
  av_opt_set(context->priv_data, "preset", "ultrafast", 0);
  context->thread_count = 1;
  if (const int error = avcodec_open2(context.get(), codec, nullptr); error < 0)
    return "x264: not available (" + avErrorText(error) + ")";
  frame->width = context->width;
  frame->height = context->height;
  frame->format = context->pix_fmt;
  if (const int error = av_frame_get_buffer(frame.get(), 0); error < 0)
    return "x264: not available (" + avErrorText(error) + ")";
  // Chroma planes of 4:2:0 have half the rows, 32 against 64; linesize, not width, covers any
  // padding.
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = plane == 0 ? frame->height : frame->height / 2;
    std::memset(frame->data[plane], 128, static_cast<size_t>(frame->linesize[plane]) * rows);
  }
  frame->pts = 0;
  avcodec_send_frame(context.get(), frame.get());
  avcodec_send_frame(context.get(), nullptr);  // drains the picture out at once
  // The version rides in the first packet, or in the extra data when the
  // encoder keeps its headers apart.
  std::string found;
  while (found.empty() && avcodec_receive_packet(context.get(), packet.get()) == 0) {
    found = coreIn(std::string_view(reinterpret_cast<const char*>(packet->data),
                                    static_cast<size_t>(packet->size)));
    // coreIn returned its own string, so the packet's data can go.
    av_packet_unref(packet.get());
  }
  if (found.empty() && context->extradata)
    found = coreIn(std::string_view(reinterpret_cast<const char*>(context->extradata),
                                    static_cast<size_t>(context->extradata_size)));
  return found.empty() ? "x264: in use, its version not said" : found;
}

}  // namespace orbelle
