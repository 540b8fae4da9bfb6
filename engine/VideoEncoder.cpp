// The session's pictures: H.264 by libx264, converted from packed UYVY 4:2:2
// to planar 4:2:0 by libswscale.

#include <algorithm>
#include <chrono>
#include <string>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include "engine/EncoderOptions.h"
#include "engine/SampleBufferUtils.h"
#include "engine/VideoEncoder.h"
#include "platform/Log.h"

namespace orbelle {
namespace {

void setOption(AVDictionary** options, const char* key, std::string_view value) {
  if (av_dict_set(options, key, std::string(value).c_str(), 0) < 0) logLine("error");
}

// Keeps a pixel buffer locked for the life of the scope, on every path out.
class PixelBufferLock {
 public:
  explicit PixelBufferLock(PixelBuffer& b) : buffer_(b) { buffer_.lockBaseAddress(); }
  ~PixelBufferLock() { buffer_.unlockBaseAddress(); }

 private:
  PixelBuffer& buffer_;
};

}  // namespace

FramePtr VideoEncoder::videoFrameWithPixelFormat(int32_t pixelFormat, int32_t width,
                                                 int32_t height) {
  FramePtr frame(av_frame_alloc());
  if (!frame) {
    logLine("Can't allocate video frame.");
    return nullptr;
  }
  frame->format = pixelFormat;
  frame->width = width;
  frame->height = height;
  // Unpadded rows, in one buffer the frame owns and frees with itself.
  if (av_frame_get_buffer(frame.get(), 1) < 0) return nullptr;
  return frame;
}

VideoEncoder::VideoEncoder(Write write, Link link)
    : write_(std::move(write)), link_(std::move(link)) {}

bool VideoEncoder::open(const SessionSettings& settings, StreamError* error) {
  settings_ = settings;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H264);
  auto noStream = [&] {
    char text[128];
    std::snprintf(text, sizeof text, "Unable to create a new video stream with codec: %u",
                  static_cast<unsigned>(AV_CODEC_ID_FLV1));
    return failWith(error, 300, text);
  };
  if (!codec) return noStream();

  videoCodecCtx.reset(avcodec_alloc_context3(codec));
  if (!videoCodecCtx) return failWith(error, 200, "Could not open video codec., error.");
  AVCodecContext* c = videoCodecCtx.get();
  c->codec_type = AVMEDIA_TYPE_VIDEO;
  c->codec_id = AV_CODEC_ID_H264;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->width = settings_.pWidth;
  c->height = settings_.pHeight;
  c->time_base = AVRational{1, settings_.pFps};
  c->framerate = AVRational{settings_.pFps, 1};
  c->bit_rate = static_cast<int64_t>(settings_.videoBitrate) * 1000;
  c->bit_rate_tolerance = 0;
  c->rc_max_rate = 0;
  c->rc_buffer_size = 0;
  if (settings_.adaptiveBitrate) {
    // A rate that must follow the link has to be kept to over short spans:
    // a one-second buffer at the chosen rate lets a new rate take hold
    // within a second instead of being averaged over the whole broadcast.
    c->rc_max_rate = c->bit_rate;
    c->rc_buffer_size = static_cast<int>(c->bit_rate);
  }

  OptionDictionary options;
  AVDictionary** opts = options.address();
  if (auto v = encoder_options::preset(settings_.preset)) setOption(opts, "preset", *v);
  if (auto v = encoder_options::tune(settings_.tune)) setOption(opts, "tune", *v);
  if (auto v = encoder_options::profile(settings_.profile)) setOption(opts, "profile", *v);

  if (auto v = encoder_options::level(settings_.level)) c->level = *v;

  if (settings_.keyframe_interval == 1) {
    c->gop_size = settings_.pFps;
    c->keyint_min = 15;
  } else {
    c->gop_size = settings_.keyframe_interval * settings_.pFps;
    c->keyint_min = settings_.pFps;
  }
  c->max_b_frames = settings_.bframes;
  c->refs = settings_.ref_frames;
  // Arithmetic coding; the encoder's private "coder" option replaced coder_type.
  if (settings_.cabac == 1) setOption(opts, "coder", "1");
  if (settings_.deblock == 1) {
    if (auto v = encoder_options::deblockStrength(settings_.deblock_filter))
      setOption(opts, "deblock", *v);
  }

  // Fixed settings of every broadcast. Fields that moved into libx264's
  // private options keep their purpose there.
  setOption(opts, "b_strategy", "1");
  c->me_cmp = FF_CMP_SSE;  // without FF_CMP_CHROMA
  c->me_range = 16;
  c->qmin = 10;
  c->qmax = 51;
  setOption(opts, "sc_threshold", "40");
  c->flags |= AV_CODEC_FLAG_LOOP_FILTER;
  setOption(opts, "motion-est", "hex");
  c->me_subpel_quality = 5;
  c->i_quant_factor = 0.71f;
  c->qcompress = 0.6f;
  c->max_qdiff = 4;
  c->thread_count = settings_.parallel ? 6 : 0;
  c->global_quality = 0;
  c->compression_level = FF_COMPRESSION_DEFAULT;

  setOption(opts, "direct-pred", "1");
  setOption(opts, "fast-pskip", "1");
  // A key frame asked for (pictures were left out) must be one a viewer can
  // join at: an IDR, not an open-GOP I picture.
  setOption(opts, "forced-idr", "1");

  // Sequence and picture parameter sets go into the extra data, which the FLV
  // muxer sends once as the stream's decoder configuration.
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

  int r = avcodec_open2(c, codec, opts);
  if (r < 0) {
    logLine("Could not open video codec: " + avErrorText(r));
    return failWith(error, 200, "Could not open video codec., error.");
  }
  parameters_.reset(avcodec_parameters_alloc());
  r = parameters_ ? avcodec_parameters_from_context(parameters_.get(), c) : AVERROR(ENOMEM);
  if (r < 0) {
    logLine("Could not describe the video stream: " + avErrorText(r));
    return failWith(error, 200, "Could not open video codec., error.");
  }
  timeBase_ = c->time_base;

  inputVideoFrame.reset(av_frame_alloc());  // re-pointed at each captured picture
  outputVideoFrame = videoFrameWithPixelFormat(c->pix_fmt, c->width, c->height);
  if (!inputVideoFrame || !outputVideoFrame) {
    logLine("Can't allocate video frame.");
    return failWith(error, 200, "Could not open video codec., error.");
  }
  packet_.reset(av_packet_alloc());
  if (!packet_) return failWith(error, 200, "Unable to initialize the output format, error.");
  hasFirstSampleBufferVideoFrame = false;
  capturedVideoFramePts = -1;
  lastEncodedVideoPts = -1;
  bitrate_ = settings_.videoBitrate;
  if (settings_.adaptiveBitrate)
    controller_.emplace(settings_.videoBitrate, settings_.hasAudio ? settings_.audioBitrate : 0);
  return true;
}

bool VideoEncoder::encode(PixelBuffer* pixelBuffer, const SampleBuffer* sampleBuffer,
                          StreamError* error) {
  if (!pixelBuffer || !inputVideoFrame || !outputVideoFrame)
    return failWith(error, 400,
                    "Unable to fill video frame with captured image data, error:    " +
                        std::to_string(AVERROR(EINVAL)));
  bool dropped = false;
  if (!stampPicture(sampleBuffer, &dropped, error)) return false;
  if (dropped) return true;
  adaptVideoBitrate();
  return convertPicture(*pixelBuffer, error) && encodeAndWritePicture(error);
}

bool VideoEncoder::stampPicture(const SampleBuffer* sampleBuffer, bool* dropped,
                                StreamError* error) {
  // Whole frame periods since the first picture, from the capture clock. A
  // picture that does not advance past the one before (two captured within
  // one period, or a clock that jitters back a little) is dropped: the
  // encoder needs increasing timestamps, and jitter must not end the
  // broadcast.
  const AVCodecContext* c = videoCodecCtx.get();
  if (hasFirstSampleBufferVideoFrame) {
    capturedVideoFramePts =
        sampleBuffer
            ? FFmpegPTSWithStartingPresentationTime(
                  *sampleBuffer, firstSampleBufferVideoFramePresentationTime, c->time_base.den)
            : lastEncodedVideoPts + 1;
  } else {
    hasFirstSampleBufferVideoFrame = true;
    firstSampleBufferVideoFramePresentationTime =
        sampleBuffer ? sampleBuffer->presentationTime : QTTime{};
    capturedVideoFramePts = 0;
  }
  if (captureClockSteppedBack("video", lastEncodedVideoPts, capturedVideoFramePts,
                              c->time_base.den))
    return failWith(error, 400, "Capture clock stepped back by more than one second");
  if (capturedVideoFramePts <= lastEncodedVideoPts) {
    picturesDropped_.fetch_add(1, std::memory_order_relaxed);
    *dropped = true;
    return true;
  }
  enteredNs_[static_cast<size_t>(capturedVideoFramePts) % kPictureTimes].store(
      steadyNowNs(), std::memory_order_relaxed);
  return true;
}

bool VideoEncoder::convertPicture(PixelBuffer& pixelBuffer, StreamError* error) {
  const AVCodecContext* c = videoCodecCtx.get();
  PixelBufferLock locked(pixelBuffer);
  const int width = pixelBuffer.width();
  const int height = pixelBuffer.height();
  // The cached context is kept, or freed and replaced, by the library.
  imgConvertCtx.reset(sws_getCachedContext(imgConvertCtx.release(), width, height,
                                           AV_PIX_FMT_UYVY422, c->width, c->height, c->pix_fmt,
                                           SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!imgConvertCtx)
    return failWith(error, 400,
                    "Unable to create the image conversion context for the video frame.");

  // Read in place, at the buffer's own row pitch: producers pad rows.
  int r = av_image_fill_arrays(inputVideoFrame->data, inputVideoFrame->linesize,
                               pixelBuffer.baseAddress(), AV_PIX_FMT_UYVY422, width, height, 1);
  if (r >= 0 && pixelBuffer.bytesPerRow() < 2 * width) r = AVERROR(EINVAL);
  if (r < 0 || !pixelBuffer.baseAddress())
    return failWith(error, 400,
                    "Unable to fill video frame with captured image data, error:    " +
                        std::to_string(r < 0 ? r : AVERROR(EINVAL)));
  inputVideoFrame->linesize[0] = pixelBuffer.bytesPerRow();

  r = av_frame_make_writable(outputVideoFrame.get());
  if (r < 0) return encodingFailed(r, error);
  sws_scale(imgConvertCtx.get(), inputVideoFrame->data, inputVideoFrame->linesize, 0, height,
            outputVideoFrame->data, outputVideoFrame->linesize);
  return true;
}

bool VideoEncoder::encodeAndWritePicture(StreamError* error) {
  AVCodecContext* c = videoCodecCtx.get();
  outputVideoFrame->pts = capturedVideoFramePts;
  // A new publication starts at a key frame, and after pictures were left
  // out (a slow link, a disk that caught up) the picture stays frozen until
  // one: the outputs ask for it rather than wait half a minute for the
  // encoder's own.
  outputVideoFrame->pict_type =
      keyFrameWanted_->exchange(false) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  logf("DoutputVideoFrame->pts: %lld", static_cast<long long>(capturedVideoFramePts));
  lastEncodedVideoPts = capturedVideoFramePts;

  int r = avcodec_send_frame(c, outputVideoFrame.get());
  if (r < 0) return encodingFailed(r, error);
  picturesEncoded_.fetch_add(1, std::memory_order_relaxed);
  AVPacket* packet = packet_.get();
  for (;;) {
    r = avcodec_receive_packet(c, packet);
    if (r == AVERROR(EAGAIN)) break;  // the encoder keeps pictures for look-ahead
    if (r < 0) return encodingFailed(r, error);
    // Packets stay in the encoder's time base; each output takes them into
    // its muxer's.
    if (packet->duration > 0) logf("%d", static_cast<int>(packet->duration));
    packet->stream_index = index_;
    const long long pts = packet->pts;
    r = write_(packet);
    logf("avPacket->pts: %lld", pts);
    if (r != 0) {
      // A lost publication is reported once; the encoders and the recording
      // go on while it connects a new one.
      logLine("unable to write video frame to the stream: " + avErrorText(r));
      failWith(error, 400,
               "unable to write video frame to the stream, error: " + std::to_string(r));
      error->connection = true;
      return false;
    }
  }
  return true;
}

bool VideoEncoder::encodingFailed(int code, StreamError* error) {
  // The encoder failing ends this session, not the process: the owner
  // starts a new one.
  logLine("Error encoding video frame");
  logLine("Error encoding video frame: " + avErrorText(code));
  return failWith(error, 400, "Error encoding video frame");
}

void VideoEncoder::drain() {
  AVCodecContext* c = videoCodecCtx.get();
  if (!c || index_ < 0) return;
  // What x264 still holds for look-ahead and B-frames is the end of the
  // broadcast; without this it would be lost.
  int r = avcodec_send_frame(c, nullptr);
  if (r < 0) {
    logLine("Unable to flush the video encoder: " + avErrorText(r));
    return;
  }
  AVPacket* packet = packet_.get();
  while ((r = avcodec_receive_packet(c, packet)) == 0) {
    packet->stream_index = index_;
    r = write_(packet);
    if (r != 0) {
      // The recording still takes the rest.
      logLine("Unable to write the flushed video frame to the stream: " + avErrorText(r));
    }
  }
}

void VideoEncoder::close() {
  videoCodecCtx.reset();
  inputVideoFrame.reset();
  outputVideoFrame.reset();
  imgConvertCtx.reset();
  packet_.reset();
}

void VideoEncoder::adaptVideoBitrate() {
  if (!controller_ || !videoCodecCtx) return;
  const std::shared_ptr<Output> live = link_();
  if (!live) return;
  const int32_t before = controller_->rate();
  std::chrono::microseconds queued{0};
  const int32_t target = controller_->next([&] {
    queued = live->queued();
    return BitrateController::Link{queued, live->bytesWritten()};
  });
  if (target == before) return;
  logf("Video bit rate %d kbit/s (%lld ms waiting for the connection)", target,
       static_cast<long long>(queued.count() / 1000));
  bitrate_.store(target, std::memory_order_relaxed);
  // libx264 takes the new rate, and the buffer that goes with it, before the
  // next picture.
  AVCodecContext* c = videoCodecCtx.get();
  c->bit_rate = int64_t{target} * 1000;
  c->rc_max_rate = c->bit_rate;
  c->rc_buffer_size = static_cast<int>(c->bit_rate);
}

}  // namespace orbelle
