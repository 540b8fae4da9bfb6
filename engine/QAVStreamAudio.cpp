// The audio half of the session: captured planar 32-bit samples resampled to
// mono 44100 Hz float by libswresample, cut into pieces of at most one MP3
// frame and encoded by LAME.

#include <cstring>
#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

#include "engine/QAVStream.h"
#include "engine/SampleBufferUtils.h"
#include "platform/Log.h"

namespace orbelle {
bool QAVStream::createAudioStream(StreamError* error) {
  audioStream_ = nullptr;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MP3);
  if (codec) logf("%s", codec->name);
  audioStream_ = codec ? avformat_new_stream(avFormatContext_.get(), nullptr) : nullptr;
  if (!audioStream_) {
    char text[128];
    std::snprintf(text, sizeof text, "Unable to create a new audio stream with codec: %u",
                  static_cast<unsigned>(avOutputFormat_->audio_codec));
    return fail(error, 300, text);
  }

  audioCodecCtx_.reset(avcodec_alloc_context3(codec));
  streamAudioFrame_.reset(av_frame_alloc());
  if (!audioCodecCtx_ || !streamAudioFrame_)
    return fail(error, 200, "Could not open audio codec., error.");
  AVCodecContext* c = audioCodecCtx_.get();
  c->codec_type = AVMEDIA_TYPE_AUDIO;
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->bit_rate = static_cast<int64_t>(settings_.audioBitrate) * 1000;
  c->sample_rate = 44100;
  av_channel_layout_default(&c->ch_layout, 1);
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

  int r = avcodec_open2(c, codec, nullptr);
  if (r >= 0) r = avcodec_parameters_from_context(audioStream_->codecpar, c);
  if (r < 0) {
    logLine("Could not open audio codec: " + avErrorText(r));
    return fail(error, 200, "Could not open audio codec., error.");
  }
  audioStream_->time_base = c->time_base;  // 1/44100, set by opening the encoder
  hasAudioCodecCapDelay_ = (codec->capabilities & AV_CODEC_CAP_DELAY) != 0;
  return true;
}

void QAVStream::releaseAudioMemory() {
  sourceData_.reset();
  sourceNumberOfChannels_ = -1;
  sourceChannelLayout_ = -1;
  sourceSampleRate_ = -1;
  _sourceSampleFormat_ = -1;
  sourceNumberOfSamples_ = -1;
  sourceCapacity_ = 0;
  sourceLineSize_ = -1;
  destinationData_.reset();
  destinationNumberOfChannels_ = -1;
  destinationChannelLayout_ = -1;
  destinationSampleRate_ = -1;
  destinationSampleFormat_ = -1;
  destinationNumberOfSamples_ = -1;
  destinationLineSize_ = -1;
}

QAVStream::AudioConversionState QAVStream::audioConversionState() const {
  std::lock_guard lock(mutex_);
  return AudioConversionState{sourceNumberOfChannels_,      sourceSampleRate_,
                              _sourceSampleFormat_,         sourceNumberOfSamples_,
                              sourceChannelLayout_,         destinationNumberOfChannels_,
                              destinationSampleRate_,       destinationSampleFormat_,
                              destinationNumberOfSamples_,  destinationChannelLayout_};
}

void QAVStream::setAudioPieceObserver(std::function<void(int64_t, int)> observer) {
  std::lock_guard lock(mutex_);
  audioPieceObserver_ = std::move(observer);
}

bool QAVStream::streamAudioFrame(const SampleBuffer& sampleBuffer, StreamError* error) {
  std::lock_guard lock(mutex_);
  if (!isStreaming_) return true;
  if (error) *error = StreamError{};
  AVCodecContext* c = audioCodecCtx_.get();
  if (!c) return true;  // a session made without audio takes no sound

  // Released state, then false: the next buffer sets the conversion up anew.
  auto released = [&](const std::string& description) {
    releaseAudioMemory();
    return fail(error, 400, description);
  };

  AVSampleFormat format;
  if (isFloat(sampleBuffer)) {
    format = AV_SAMPLE_FMT_FLTP;
  } else if (isSignedInteger(sampleBuffer)) {
    format = AV_SAMPLE_FMT_S32P;
  } else {
    return fail(error, 400, "Incompatible input sample format.");
  }

  // The buffer size is not part of the format: sound servers change it while
  // running (PipeWire follows its graph's quantum), and setting the resampler
  // up again would drop what it holds and click.
  const int channels = channelsPerFrame(sampleBuffer);
  const int samples = static_cast<int>(sampleBuffer.numberOfSamples);
  const bool current = channels == sourceNumberOfChannels_ &&
                       sampleRate(sampleBuffer) == static_cast<float>(sourceSampleRate_) &&
                       format == _sourceSampleFormat_;
  if (!current) {
    logInfo(sampleBuffer);
    releaseAudioMemory();
    sourceNumberOfChannels_ = channels;
    AVChannelLayout sourceLayout{};
    av_channel_layout_default(&sourceLayout, channels);
    sourceChannelLayout_ = static_cast<int64_t>(sourceLayout.u.mask);
    sourceSampleRate_ = static_cast<int32_t>(sampleRate(sampleBuffer));
    _sourceSampleFormat_ = format;
    sourceCapacity_ = 0;
    sourceLineSize_ = 0;

    destinationNumberOfChannels_ = c->ch_layout.nb_channels;
    destinationChannelLayout_ = static_cast<int64_t>(c->ch_layout.u.mask);
    destinationSampleRate_ = c->sample_rate;
    destinationSampleFormat_ = c->sample_fmt;
    destinationNumberOfSamples_ = 0;
    destinationLineSize_ = 0;

    SwrContext* made = nullptr;
    int r = swr_alloc_set_opts2(&made, &c->ch_layout, c->sample_fmt, c->sample_rate,
                                &sourceLayout, format, sourceSampleRate_, 0, nullptr);
    resamplerCtx_.reset(made);
    if (r < 0 || !made)
      return released("Unable to create the resampler context for the audio frame");
    r = swr_init(made);
    if (r < 0) return released(withCode("Unable to init the resampler context, error: ", r));
  }
  sourceNumberOfSamples_ = samples;
  if (samples > sourceCapacity_) {
    const int r = sourceData_.allocate(sourceNumberOfChannels_, samples, format, &sourceLineSize_);
    if (r < 0) return released(withCode("Unable to allocate source samples, error: ", r));
    sourceCapacity_ = samples;
  }

  // The one copy per buffer: from the capture's planes into the source buffer.
  if (static_cast<int>(sampleBuffer.planes.size()) < sourceNumberOfChannels_)
    return fail(error, 400, "Incompatible input sample format.");
  const size_t bytes = static_cast<size_t>(samples) * 4;
  for (int ch = 0; ch < sourceNumberOfChannels_; ++ch)
    std::memcpy(sourceData_.data()[ch], sampleBuffer.planes[ch], bytes);

  int64_t T;
  if (hasFirstSampleBufferAudioFrame_) {
    T = FFmpegPTSWithStartingPresentationTime(
        sampleBuffer, firstSampleBufferAudioFramePresentationTime_, c->time_base.den);
  } else {
    hasFirstSampleBufferAudioFrame_ = true;
    firstSampleBufferAudioFramePresentationTime_ = sampleBuffer.presentationTime;
    T = 0;
  }
  if (steppedBack("audio", lastAudioBufferPts_, T, c->time_base.den)) {
    isStreaming_ = false;
    return released("Capture clock stepped back by more than one second");
  }
  lastAudioBufferPts_ = T;
  capturedAudioFramePts_ = T;

  // Room for everything the resampler can give for this buffer: a capacity
  // fixed at n x 44100 / rate, rounded down, leaves a fraction behind every
  // time, and the sound falls further behind its timestamps without bound.
  const int out = swr_get_out_samples(resamplerCtx_.get(), samples);
  if (out < 0) return released(withCode("Resampling failed, error: ", out));
  if (out > destinationNumberOfSamples_) {
    const int r = destinationData_.allocate(destinationNumberOfChannels_, out, c->sample_fmt,
                                            &destinationLineSize_);
    if (r < 0) return released(withCode("Unable to allocate destination samples, error: ", r));
    destinationNumberOfSamples_ = out;
  }
  const int m = swr_convert(resamplerCtx_.get(), destinationData_.data(),
                            destinationNumberOfSamples_,
                            const_cast<const uint8_t**>(sourceData_.data()), samples);
  if (m < 0) return released(withCode("Resampling failed, error: ", m));
  return encodeAudioPieces(m, T, error);
}

bool QAVStream::steppedBack(const char* kind, int64_t last, int64_t now, int64_t perSecond) {
  // A repeat or a small step back is jitter and is absorbed; a clock that went
  // back further (a device restarted, a suspend) would hold every later
  // timestamp behind the ones already sent, so the session ends and its
  // owner's reconnection starts a fresh timeline.
  if (last < 0 || last - now <= perSecond) return false;
  logf("The %s capture clock stepped back %.3f s: ending the session", kind,
       static_cast<double>(last - now) / static_cast<double>(perSecond));
  return true;
}

bool QAVStream::encodeAudioPieces(int count, int64_t T, StreamError* error) {
  AVCodecContext* c = audioCodecCtx_.get();
  auto released = [&](const std::string& description) {
    releaseAudioMemory();
    return fail(error, 400, description);
  };
  AVFrame* frame = streamAudioFrame_.get();
  AVPacket* packet = avPacket_.get();
  for (int remaining = count, offset = 0; remaining > 0;) {
    const int n = std::min(c->frame_size, remaining);
    const int size = av_samples_get_buffer_size(&destinationLineSize_, destinationNumberOfChannels_,
                                                n, c->sample_fmt, 0);
    av_frame_unref(frame);
    frame->nb_samples = n;
    frame->format = c->sample_fmt;
    frame->sample_rate = c->sample_rate;
    av_channel_layout_copy(&frame->ch_layout, &c->ch_layout);
    int r = avcodec_fill_audio_frame(frame, c->ch_layout.nb_channels, c->sample_fmt,
                                     destinationData_.data()[0] + offset * 4, size, 0);
    if (r < 0)
      return released(withCode("Unable to fill the audio frame with captured audio data,error: ", r));

    const int64_t pts = T + offset;
    capturedAudioFramePts_ = pts;
    nextAudioPiecePts_ = pts + n;
    frame->pts = pts;
    logf("audio pts = %lld", static_cast<long long>(pts));
    if (audioPieceObserver_) audioPieceObserver_(pts, n);

    // The encoder takes short pieces at any time and keeps samples back until
    // it has a whole MP3 frame.
    r = avcodec_send_frame(c, frame);
    if (r < 0) return released(withCode("Unable to encode the audio frame, error: ", r));
    while ((r = avcodec_receive_packet(c, packet)) == 0) {
      // The encoder stamps each packet with the time of the samples it holds,
      // derived from the pieces' times less its own delay. The time of the
      // piece that happened to release the packet would run one to two MP3
      // frames late and put the sound behind the picture.
      // A capture clock that jitters may stamp a buffer a little before the
      // end of the one before; the muxer refuses time running backwards, and
      // a few milliseconds of jitter must not end the broadcast.
      soundFramesEncoded_.fetch_add(1, std::memory_order_relaxed);
      if (lastAudioPacketPts_ != AV_NOPTS_VALUE && packet->pts < lastAudioPacketPts_)
        packet->pts = lastAudioPacketPts_;
      lastAudioPacketPts_ = packet->pts;
      av_packet_rescale_ts(packet, c->time_base, audioStream_->time_base);
      packet->dts = packet->pts;
      packet->flags |= AV_PKT_FLAG_KEY;
      packet->stream_index = audioStream_->index;
      const long long written = packet->pts;
      r = writePacket(packet);
      logf("***after audio pts = %lld", written);
      if (r != 0) {
        av_packet_unref(packet);
        logLine("Unable to write the audio frame to the stream: " + avErrorText(r));
        isStreaming_ = false;
        return released(withCode("Unable to write the audio frame to the stream, error:  ", r));
      }
    }
    if (r != AVERROR(EAGAIN))
      return released(withCode("Unable to encode the audio frame, error: ", r));
    offset += n;
    remaining -= n;
  }
  return true;
}

void QAVStream::closeAudioStream() {
  AVCodecContext* c = audioCodecCtx_.get();
  // The last sound captured is still in the resampler: it belongs to the
  // broadcast as much as what the encoder holds back.
  if (c && resamplerCtx_ && destinationData_.data() && avFormatContext_ && !connectionDead_) {
    const int out = swr_get_out_samples(resamplerCtx_.get(), 0);
    int m = 0;
    if (out > destinationNumberOfSamples_) {
      const int r = destinationData_.allocate(destinationNumberOfChannels_, out, c->sample_fmt,
                                              &destinationLineSize_);
      if (r >= 0) destinationNumberOfSamples_ = out;
    }
    if (out > 0 && out <= destinationNumberOfSamples_)
      m = swr_convert(resamplerCtx_.get(), destinationData_.data(), destinationNumberOfSamples_,
                      nullptr, 0);
    if (m > 0 && !encodeAudioPieces(m, nextAudioPiecePts_, nullptr))
      logLine("Unable to encode the last captured sound");
  }
  if (c && hasAudioCodecCapDelay_ && avFormatContext_ && !connectionDead_) {
    AVPacket* packet = avPacket_.get();
    int r = avcodec_send_frame(c, nullptr);
    if (r < 0) logf("Unable to flush the audio frame, error: %d", r);
    while (r >= 0) {
      r = avcodec_receive_packet(c, packet);
      if (r == AVERROR_EOF || r == AVERROR(EAGAIN)) break;
      if (r < 0) {
        logf("Unable to flush the audio frame, error: %d", r);
        break;
      }
      soundFramesEncoded_.fetch_add(1, std::memory_order_relaxed);
      // Drained packets follow the last one written, one encoder frame apart.
      capturedAudioFramePts_ += c->frame_size;
      lastAudioPacketPts_ = lastAudioPacketPts_ == AV_NOPTS_VALUE
                                ? capturedAudioFramePts_
                                : lastAudioPacketPts_ + c->frame_size;
      packet->pts = packet->dts = lastAudioPacketPts_;
      av_packet_rescale_ts(packet, c->time_base, audioStream_->time_base);
      packet->dts = packet->pts;
      packet->flags |= AV_PKT_FLAG_KEY;
      packet->stream_index = audioStream_->index;
      r = writePacket(packet);
      if (r != 0) {
        av_packet_unref(packet);
        logf("Unable to write the flushed audio frame to the stream, error: %d", r);
        break;
      }
    }
  }
  releaseAudioMemory();
  resamplerCtx_.reset();
  audioCodecCtx_.reset();
  streamAudioFrame_.reset();
}

}  // namespace orbelle
