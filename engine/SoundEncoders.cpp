// The session's sound: captured planar 32-bit samples resampled to
// mono 44100 Hz float by libswresample, then either cut into pieces of at
// most one MP3 frame and encoded by LAME, or gathered into whole frames of
// 1024 samples and encoded as AAC-LC by FFmpeg's own encoder.

#include <algorithm>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

#include "engine/SampleBufferUtils.h"
#include "engine/SoundEncoders.h"
#include "platform/Log.h"

namespace orbelle {
SoundEncoders::SoundEncoders(Write write) : write_(std::move(write)) {}

bool SoundEncoders::open(const SessionSettings& settings, const std::vector<AudioCodec>& codecs,
                         StreamError* error) {
  settings_ = settings;
  audio_.encoders.clear();
  for (const AudioCodec codec : codecs)
    if (!openSoundEncoder(codec, error)) return false;
  audio_.hasFirstSampleBufferAudioFrame = false;
  audio_.lastAudioBufferPts = -1;
  return true;
}

const SoundEncoders::SoundEncoder* SoundEncoders::find(AudioCodec codec) const {
  for (const SoundEncoder& e : audio_.encoders)
    if (e.codec == codec) return &e;
  return nullptr;
}

SoundEncoders::Stream SoundEncoders::stream(AudioCodec codec) const {
  const SoundEncoder* e = find(codec);
  return e ? Stream{e->parameters.get(), e->timeBase} : Stream{};
}

SoundEncoders::Stream SoundEncoders::first() const {
  if (audio_.encoders.empty()) return {};
  const SoundEncoder& e = audio_.encoders.front();
  return Stream{e.parameters.get(), e.timeBase};
}

AudioConversionState SoundEncoders::conversionState() const {
  return AudioConversionState{audio_.sourceNumberOfChannels,     audio_.sourceSampleRate,
                              audio_._sourceSampleFormat,        audio_.sourceNumberOfSamples,
                              audio_.sourceChannelLayout,        audio_.destinationNumberOfChannels,
                              audio_.destinationSampleRate,      audio_.destinationSampleFormat,
                              audio_.destinationNumberOfSamples, audio_.destinationChannelLayout};
}

bool SoundEncoders::openSoundEncoder(AudioCodec codec, StreamError* error) {
  const bool aac = codec == AudioCodec::AAC;
  const AVCodecID codecId = aac ? AV_CODEC_ID_AAC : AV_CODEC_ID_MP3;
  const AVCodec* found = avcodec_find_encoder(codecId);
  if (found) logf("%s", found->name);
  if (!found) {
    char text[128];
    std::snprintf(text, sizeof text, "Unable to create a new audio stream with codec: %u",
                  static_cast<unsigned>(codecId));
    return failWith(error, 300, text);
  }
  SoundEncoder& e = audio_.encoders.emplace_back();
  e.codec = codec;
  e.audioCodecCtx.reset(avcodec_alloc_context3(found));
  e.streamAudioFrame.reset(av_frame_alloc());
  e.packet.reset(av_packet_alloc());
  if (!e.audioCodecCtx || !e.streamAudioFrame || !e.packet)
    return failWith(error, 200, "Could not open audio codec., error.");
  e.packet->flags |= AV_PKT_FLAG_KEY;
  AVCodecContext* c = e.audioCodecCtx.get();
  c->codec_type = AVMEDIA_TYPE_AUDIO;
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->bit_rate = static_cast<int64_t>(settings_.audioBitrate) * 1000;
  c->sample_rate = 44100;
  av_channel_layout_default(&c->ch_layout, 1);
  // With AAC the global header is the AudioSpecificConfig: FLV sends it as
  // the sequence header and Matroska keeps it as the codec's private data.
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (aac) c->profile = FF_PROFILE_AAC_LOW;

  int r = avcodec_open2(c, found, nullptr);
  e.parameters.reset(avcodec_parameters_alloc());
  if (r >= 0)
    r = e.parameters ? avcodec_parameters_from_context(e.parameters.get(), c) : AVERROR(ENOMEM);
  if (r < 0) {
    logLine("Could not open audio codec: " + avErrorText(r));
    return failWith(error, 200, "Could not open audio codec., error.");
  }
  e.timeBase = c->time_base;  // 1/44100, set by opening the encoder
  e.hasAudioCodecCapDelay = (found->capabilities & AV_CODEC_CAP_DELAY) != 0;
  if (aac) e.aacWaiting.reserve(static_cast<size_t>(c->frame_size));
  return true;
}

void SoundEncoders::AudioPath::releaseSampleBuffers() {
  sourceData.reset();
  sourceNumberOfChannels = -1;
  sourceChannelLayout = -1;
  sourceSampleRate = -1;
  _sourceSampleFormat = -1;
  sourceNumberOfSamples = -1;
  sourceCapacity = 0;
  sourceLineSize = -1;
  destinationData.reset();
  destinationNumberOfChannels = -1;
  destinationChannelLayout = -1;
  destinationSampleRate = -1;
  destinationSampleFormat = -1;
  destinationNumberOfSamples = -1;
  destinationLineSize = -1;
}

void SoundEncoders::AudioPath::close() {
  releaseSampleBuffers();
  resamplerCtx.reset();
  encoders.clear();
}

bool SoundEncoders::encode(const SampleBuffer& sampleBuffer, StreamError* error) {
  // A session made without audio takes no sound. Every encoder takes the
  // same converted samples: mono float at 44100 Hz.
  if (audio_.encoders.empty() || !audio_.encoders.front().audioCodecCtx) return true;
  AVCodecContext* c = audio_.encoders.front().audioCodecCtx.get();

  // Released state, then false: the next buffer sets the conversion up anew.
  auto released = [&](const std::string& description) {
    audio_.releaseSampleBuffers();
    return failWith(error, 400, description);
  };

  AVSampleFormat format;
  if (isFloat(sampleBuffer)) {
    format = AV_SAMPLE_FMT_FLTP;
  } else if (isSignedInteger(sampleBuffer)) {
    format = AV_SAMPLE_FMT_S32P;
  } else {
    return failWith(error, 400, "Incompatible input sample format.");
  }

  // The buffer size is not part of the format: sound servers change it while
  // running (PipeWire follows its graph's quantum), and setting the resampler
  // up again would drop what it holds and click.
  const int channels = channelsPerFrame(sampleBuffer);
  const int samples = static_cast<int>(sampleBuffer.numberOfSamples);
  const bool current = channels == audio_.sourceNumberOfChannels &&
                       sampleRate(sampleBuffer) == static_cast<float>(audio_.sourceSampleRate) &&
                       format == audio_._sourceSampleFormat;
  if (!current) {
    logInfo(sampleBuffer);
    audio_.releaseSampleBuffers();
    audio_.sourceNumberOfChannels = channels;
    AVChannelLayout sourceLayout{};
    av_channel_layout_default(&sourceLayout, channels);
    audio_.sourceChannelLayout = static_cast<int64_t>(sourceLayout.u.mask);
    audio_.sourceSampleRate = static_cast<int32_t>(sampleRate(sampleBuffer));
    audio_._sourceSampleFormat = format;
    audio_.sourceCapacity = 0;
    audio_.sourceLineSize = 0;

    audio_.destinationNumberOfChannels = c->ch_layout.nb_channels;
    audio_.destinationChannelLayout = static_cast<int64_t>(c->ch_layout.u.mask);
    audio_.destinationSampleRate = c->sample_rate;
    audio_.destinationSampleFormat = c->sample_fmt;
    audio_.destinationNumberOfSamples = 0;
    audio_.destinationLineSize = 0;

    SwrContext* made = nullptr;
    int r = swr_alloc_set_opts2(&made, &c->ch_layout, c->sample_fmt, c->sample_rate, &sourceLayout,
                                format, audio_.sourceSampleRate, 0, nullptr);
    audio_.resamplerCtx.reset(made);
    if (r < 0 || !made)
      return released("Unable to create the resampler context for the audio frame");
    r = swr_init(made);
    if (r < 0) return released(withCode("Unable to init the resampler context, error: ", r));
  }
  audio_.sourceNumberOfSamples = samples;
  if (samples > audio_.sourceCapacity) {
    const int r = audio_.sourceData.allocate(audio_.sourceNumberOfChannels, samples, format,
                                             &audio_.sourceLineSize);
    if (r < 0) return released(withCode("Unable to allocate source samples, error: ", r));
    audio_.sourceCapacity = samples;
  }

  // The one copy per buffer: from the capture's planes into the source buffer.
  if (static_cast<int>(sampleBuffer.planes.size()) < audio_.sourceNumberOfChannels)
    return failWith(error, 400, "Incompatible input sample format.");
  const size_t bytes = static_cast<size_t>(samples) * 4;
  for (int ch = 0; ch < audio_.sourceNumberOfChannels; ++ch)
    std::memcpy(audio_.sourceData.data()[ch], sampleBuffer.planes[ch], bytes);

  int64_t T;
  if (audio_.hasFirstSampleBufferAudioFrame) {
    T = FFmpegPTSWithStartingPresentationTime(
        sampleBuffer, audio_.firstSampleBufferAudioFramePresentationTime, c->time_base.den);
  } else {
    audio_.hasFirstSampleBufferAudioFrame = true;
    audio_.firstSampleBufferAudioFramePresentationTime = sampleBuffer.presentationTime;
    T = 0;
  }
  if (captureClockSteppedBack("audio", audio_.lastAudioBufferPts, T, c->time_base.den))
    return released("Capture clock stepped back by more than one second");
  audio_.lastAudioBufferPts = T;
  for (SoundEncoder& e : audio_.encoders) e.capturedAudioFramePts = T;

  // Room for everything the resampler can give for this buffer: a capacity
  // fixed at n x 44100 / rate, rounded down, leaves a fraction behind every
  // time, and the sound falls further behind its timestamps without bound.
  const int out = swr_get_out_samples(audio_.resamplerCtx.get(), samples);
  if (out < 0) return released(withCode("Resampling failed, error: ", out));
  if (out > audio_.destinationNumberOfSamples) {
    const int r = audio_.destinationData.allocate(audio_.destinationNumberOfChannels, out,
                                                  c->sample_fmt, &audio_.destinationLineSize);
    if (r < 0) return released(withCode("Unable to allocate destination samples, error: ", r));
    audio_.destinationNumberOfSamples = out;
  }
  const int m = swr_convert(audio_.resamplerCtx.get(), audio_.destinationData.data(),
                            audio_.destinationNumberOfSamples,
                            const_cast<const uint8_t**>(audio_.sourceData.data()), samples);
  if (m < 0) return released(withCode("Resampling failed, error: ", m));
  // The channel's encoder answers for the call; an encoder that failed
  // released the samples, and the others then have none.
  bool delivered = true;
  for (SoundEncoder& e : audio_.encoders) {
    StreamError other;
    const bool ok = encodeAudioPieces(e, m, T, &e == &audio_.encoders.front() ? error : &other);
    if (&e == &audio_.encoders.front()) delivered = ok;
    if (!audio_.destinationData.data()) return false;
  }
  return delivered;
}

bool SoundEncoders::encodeAudioPieces(SoundEncoder& e, int count, int64_t T, StreamError* error) {
  AVCodecContext* c = e.audioCodecCtx.get();
  if (e.codec == AudioCodec::AAC) return gatherAacFrames(e, count, T, error);
  auto released = [&](const std::string& description) {
    audio_.releaseSampleBuffers();
    return failWith(error, 400, description);
  };
  AVFrame* frame = e.streamAudioFrame.get();
  for (int remaining = count, offset = 0; remaining > 0;) {
    const int n = std::min(c->frame_size, remaining);
    const int size = av_samples_get_buffer_size(
        &audio_.destinationLineSize, audio_.destinationNumberOfChannels, n, c->sample_fmt, 0);
    av_frame_unref(frame);
    frame->nb_samples = n;
    frame->format = c->sample_fmt;
    frame->sample_rate = c->sample_rate;
    av_channel_layout_copy(&frame->ch_layout, &c->ch_layout);
    int r = avcodec_fill_audio_frame(frame, c->ch_layout.nb_channels, c->sample_fmt,
                                     audio_.destinationData.data()[0] + offset * 4, size, 0);
    if (r < 0)
      return released(
          withCode("Unable to fill the audio frame with captured audio data,error: ", r));

    const int64_t pts = T + offset;
    e.capturedAudioFramePts = pts;
    e.nextAudioPiecePts = pts + n;
    frame->pts = pts;
    const bool main = &e == &audio_.encoders.front();
    if (main) logf("audio pts = %lld", static_cast<long long>(pts));
    if (main && audioPieceObserver_) audioPieceObserver_(pts, n);

    // The encoder takes short pieces at any time and keeps samples back until
    // it has a whole MP3 frame.
    if (!encodeAudioFrame(e, frame, error)) return false;
    offset += n;
    remaining -= n;
  }
  return true;
}

bool SoundEncoders::encodeAudioFrame(SoundEncoder& e, AVFrame* frame, StreamError* error) {
  AVCodecContext* c = e.audioCodecCtx.get();
  AVPacket* packet = e.packet.get();
  const bool main = &e == &audio_.encoders.front();
  auto released = [&](const std::string& description) {
    audio_.releaseSampleBuffers();
    return failWith(error, 400, description);
  };
  int r = avcodec_send_frame(c, frame);
  if (r < 0) return released(withCode("Unable to encode the audio frame, error: ", r));
  while ((r = avcodec_receive_packet(c, packet)) == 0) {
    // The encoder stamps each packet with the time of the samples it holds,
    // derived from the pieces' times less its own delay. The time of the
    // piece that happened to release the packet would run one to two MP3
    // frames late and put the sound behind the picture.
    // A capture clock that jitters may stamp a buffer a little before the
    // end of the one before; the muxer refuses time running backwards, and
    // a few milliseconds of jitter must not end the broadcast.
    if (main) soundFramesEncoded_.fetch_add(1, std::memory_order_relaxed);
    if (e.lastAudioPacketPts != AV_NOPTS_VALUE && packet->pts < e.lastAudioPacketPts)
      packet->pts = e.lastAudioPacketPts;
    e.lastAudioPacketPts = packet->pts;
    packet->dts = packet->pts;
    packet->flags |= AV_PKT_FLAG_KEY;
    packet->stream_index = audioIndex_;
    const long long written = packet->pts;
    r = write_(packet, e.codec);
    if (main) logf("***after audio pts = %lld", written);
    if (r != 0) {
      logLine("Unable to write the audio frame to the stream: " + avErrorText(r));
      // Only the publication is lost: the conversion keeps what it holds
      // for the recording, and the encoders go on.
      failWith(error, 400, withCode("Unable to write the audio frame to the stream, error:  ", r));
      if (error) error->connection = true;
      return false;
    }
  }
  if (r != AVERROR(EAGAIN))
    return released(withCode("Unable to encode the audio frame, error: ", r));
  return true;
}

// FFmpeg's AAC encoder takes frames of exactly 1024 samples (only the last
// may be shorter), so the samples wait here until a frame is whole, and each
// frame follows the one before without a gap: time between AAC frames that
// is no sound is heard as a click, and the muxers want the frames' times to
// add up. The sound's time is therefore its own count of samples from the
// first buffer's capture time. The capture clock still rules in the end: a
// capture that lost sound (an overrun, a paused device) leaves its clock
// ahead of the count for good, one whose device runs fast behind it, while a
// late stamp (a capture thread held up) is ahead only until the next buffer.
// So once the clock has stayed more than a frame away for a whole second, the
// count is brought back to it: silence fills what was lost, or the oldest
// samples of the buffer are left out.
bool SoundEncoders::gatherAacFrames(SoundEncoder& e, int count, int64_t T, StreamError* error) {
  AVCodecContext* c = e.audioCodecCtx.get();
  const int frameSize = c->frame_size;
  auto& waiting = e.aacWaiting;
  const auto* samples = reinterpret_cast<const float*>(audio_.destinationData.data()[0]);
  e.nextAudioPiecePts = T + count;
  if (e.aacWaitingPts == AV_NOPTS_VALUE) e.aacWaitingPts = T;

  const int64_t ahead = T - (e.aacWaitingPts + static_cast<int64_t>(waiting.size()));
  if (e.aacWindowStartPts == AV_NOPTS_VALUE) {
    e.aacWindowStartPts = T;
    e.aacLeastAhead = e.aacMostAhead = ahead;
  } else {
    e.aacLeastAhead = std::min(e.aacLeastAhead, ahead);
    e.aacMostAhead = std::max(e.aacMostAhead, ahead);
  }
  // A lost publication fails a frame's writing, not the encoder: the rest of
  // the buffer still goes to the recording, and the loss is told after.
  bool delivered = true;
  auto encodeWhenWhole = [&] {
    if (static_cast<int>(waiting.size()) < frameSize || encodeWaitingAacFrame(e, error))
      return true;
    delivered = false;
    return audio_.destinationData.data() != nullptr;  // null: the encoder failed, all released
  };
  int skip = 0;
  if (T - e.aacWindowStartPts >= c->sample_rate) {
    // Late stamps only ever put the clock further ahead: the least ahead is
    // the true distance, and the most ahead leaves samples out only when no
    // buffer of the second was on time.
    if (e.aacLeastAhead > frameSize) {
      logf("The sound fell %lld samples behind its capture time: filling them with silence",
           static_cast<long long>(e.aacLeastAhead));
      for (int64_t silence = e.aacLeastAhead; silence > 0;) {
        const int n = static_cast<int>(
            std::min<int64_t>(silence, frameSize - static_cast<int64_t>(waiting.size())));
        waiting.insert(waiting.end(), static_cast<size_t>(n), 0.0F);
        silence -= n;
        if (!encodeWhenWhole()) return false;
      }
    } else if (e.aacMostAhead < -frameSize) {
      skip = static_cast<int>(std::min<int64_t>(-e.aacMostAhead, count));
      logf("The sound ran %d samples ahead of its capture time: leaving them out", skip);
    }
    e.aacWindowStartPts = AV_NOPTS_VALUE;
  }

  for (int offset = skip; offset < count;) {
    const int n = std::min(count - offset, frameSize - static_cast<int>(waiting.size()));
    waiting.insert(waiting.end(), samples + offset, samples + offset + n);
    offset += n;
    if (!encodeWhenWhole()) return false;
  }
  return delivered;
}

bool SoundEncoders::encodeWaitingAacFrame(SoundEncoder& e, StreamError* error) {
  AVCodecContext* c = e.audioCodecCtx.get();
  auto& waiting = e.aacWaiting;
  if (waiting.empty()) return true;
  auto released = [&](const std::string& description) {
    audio_.releaseSampleBuffers();
    return failWith(error, 400, description);
  };
  const int n = static_cast<int>(waiting.size());
  AVFrame* frame = e.streamAudioFrame.get();
  // The encoder keeps a reference to the frame's buffer: each frame gets a
  // new one.
  av_frame_unref(frame);
  frame->nb_samples = n;
  frame->format = c->sample_fmt;
  frame->sample_rate = c->sample_rate;
  av_channel_layout_copy(&frame->ch_layout, &c->ch_layout);
  int r = av_frame_get_buffer(frame, 0);
  if (r < 0)
    return released(withCode("Unable to fill the audio frame with captured audio data,error: ", r));
  std::memcpy(frame->data[0], waiting.data(), waiting.size() * sizeof(float));

  const int64_t pts = e.aacWaitingPts;
  e.capturedAudioFramePts = pts;
  e.aacWaitingPts = pts + n;
  waiting.clear();
  frame->pts = pts;
  const bool main = &e == &audio_.encoders.front();
  if (main) logf("audio pts = %lld", static_cast<long long>(pts));
  if (main && audioPieceObserver_) audioPieceObserver_(pts, n);
  return encodeAudioFrame(e, frame, error);
}

void SoundEncoders::drain() {
  if (audio_.encoders.empty() || audioIndex_ < 0) {
    audio_.close();
    return;
  }
  AVCodecContext* first = audio_.encoders.front().audioCodecCtx.get();
  // The last sound captured is still in the resampler: it belongs to the
  // broadcast as much as what the encoders hold back.
  if (first && audio_.resamplerCtx && audio_.destinationData.data()) {
    const int out = swr_get_out_samples(audio_.resamplerCtx.get(), 0);
    int m = 0;
    if (out > audio_.destinationNumberOfSamples) {
      const int r = audio_.destinationData.allocate(audio_.destinationNumberOfChannels, out,
                                                    first->sample_fmt, &audio_.destinationLineSize);
      if (r >= 0) audio_.destinationNumberOfSamples = out;
    }
    if (out > 0 && out <= audio_.destinationNumberOfSamples)
      m = swr_convert(audio_.resamplerCtx.get(), audio_.destinationData.data(),
                      audio_.destinationNumberOfSamples, nullptr, 0);
    for (SoundEncoder& e : audio_.encoders)
      if (m > 0 && audio_.destinationData.data() &&
          !encodeAudioPieces(e, m, e.nextAudioPiecePts, nullptr))
        logLine("Unable to encode the last captured sound");
  }
  for (SoundEncoder& e : audio_.encoders) {
    AVCodecContext* c = e.audioCodecCtx.get();
    // AAC's samples short of a whole frame end the sound as a short frame.
    if (c && e.codec == AudioCodec::AAC && !encodeWaitingAacFrame(e, nullptr))
      logLine("Unable to encode the last captured sound");
    if (!c || !e.hasAudioCodecCapDelay) continue;
    AVPacket* packet = e.packet.get();
    const bool main = &e == &audio_.encoders.front();
    int r = avcodec_send_frame(c, nullptr);
    if (r < 0) logf("Unable to flush the audio frame, error: %d", r);
    while (r >= 0) {
      r = avcodec_receive_packet(c, packet);
      if (r == AVERROR_EOF || r == AVERROR(EAGAIN)) break;
      if (r < 0) {
        logf("Unable to flush the audio frame, error: %d", r);
        break;
      }
      if (main) soundFramesEncoded_.fetch_add(1, std::memory_order_relaxed);
      // Drained packets follow the last one written, one encoder frame apart.
      e.capturedAudioFramePts += c->frame_size;
      e.lastAudioPacketPts = e.lastAudioPacketPts == AV_NOPTS_VALUE
                                 ? e.capturedAudioFramePts
                                 : e.lastAudioPacketPts + c->frame_size;
      packet->pts = packet->dts = e.lastAudioPacketPts;
      packet->flags |= AV_PKT_FLAG_KEY;
      packet->stream_index = audioIndex_;
      r = write_(packet, e.codec);
      if (r != 0) {
        // The recording still takes the rest.
        logf("Unable to write the flushed audio frame to the stream, error: %d", r);
      }
      r = 0;
    }
  }
  audio_.close();
}

}  // namespace orbelle
