#pragma once
// The session's sound: captured buffers converted once by libswresample to
// mono float at 44100 Hz, then encoded by one encoder per codec in use (the
// channel's first: MP3 by LAME or AAC-LC by FFmpeg's own encoder; the other
// when a destination takes it), each fed the same converted samples, and
// each packet handed on with its codec (the session's fan-out).
//
// Threads: everything but soundFramesEncoded() under the session's audio
// lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/CaptureBuffers.h"
#include "engine/FFmpegUtil.h"
#include "engine/SampleBufferUtils.h"
#include "engine/SessionTypes.h"

namespace orbelle {

class SoundEncoders {
 public:
  // Hands a sound packet of `codec` on; answers the channel's error.
  using Write = std::function<int(AVPacket*, AudioCodec)>;
  explicit SoundEncoders(Write write);

  // Opens an encoder for each of `codecs` (the channel's first), mono at
  // 44100 Hz and `settings.audioBitrate`.
  bool open(const SessionSettings& settings, const std::vector<AudioCodec>& codecs,
            StreamError* error);
  // How the outputs add the stream of `codec` (null parameters: none), and
  // of the channel's codec.
  struct Stream {
    const AVCodecParameters* parameters = nullptr;
    AVRational timeBase{0, 1};
  };
  Stream stream(AudioCodec codec) const;
  Stream first() const;
  // The index the outputs gave the stream (the same in all of them).
  void setStreamIndex(int index) { audioIndex_ = index; }

  // One captured buffer: converted, encoded, its packets written. False
  // with the reason when it could not; `error->connection` when only the
  // channel's connection failed.
  bool encode(const SampleBuffer& sampleBuffer, StreamError* error);
  // What the resampler and the encoders still hold, encoded and written
  // (closeAudioStream's work), then closed.
  void drain();
  // Gives back both sample buffers and forgets their formats, so the next
  // buffer sets the conversion up afresh.
  void releaseSampleBuffers() { audio_.releaseSampleBuffers(); }
  // Gives back those, the encoders, their frames and the resampler.
  void close() { audio_.close(); }

  AudioConversionState conversionState() const;
  // See QAVStream::setAudioPieceObserver.
  void setPieceObserver(std::function<void(int64_t, int)> observer) {
    audioPieceObserver_ = std::move(observer);
  }
  // MP3 or AAC frames out of the channel's encoder. Any thread.
  uint64_t soundFramesEncoded() const {
    return soundFramesEncoded_.load(std::memory_order_relaxed);
  }

 private:
  // One sound encoder and where its frames stand. The session's first is the
  // channel's and the recording's; a destination that needs the other codec
  // adds the second, fed the same converted samples. Every output adds the
  // sound at the same index, from the encoder of the codec it takes.
  struct SoundEncoder {
    AudioCodec codec = AudioCodec::MP3;
    PacketPtr packet;
    CodecContextPtr audioCodecCtx;
    FramePtr streamAudioFrame;
    CodecParametersPtr parameters;  // as the outputs add the stream
    AVRational timeBase{0, 1};      // 1/44100, the encoder's
    bool hasAudioCodecCapDelay = false;
    int64_t capturedAudioFramePts = -1;
    int64_t lastAudioPacketPts = AV_NOPTS_VALUE;  // encoder time base
    int64_t nextAudioPiecePts = 0;                // where the next converted sample belongs
    // AAC: the samples (mono float) waiting for a whole frame and the time of
    // the first of them; where the capture clock has put the sound against
    // the samples' own count over the current second (least and most ahead)
    // and where that second started.
    std::vector<float> aacWaiting;
    int64_t aacWaitingPts = AV_NOPTS_VALUE;
    int64_t aacLeastAhead = 0, aacMostAhead = 0;
    int64_t aacWindowStartPts = AV_NOPTS_VALUE;
  };
  struct AudioPath {
    std::vector<SoundEncoder> encoders;  // the channel's first
    SwrContextPtr resamplerCtx;
    bool hasFirstSampleBufferAudioFrame = false;
    QTTime firstSampleBufferAudioFramePresentationTime;
    int32_t sourceNumberOfChannels = 0;
    int64_t sourceChannelLayout = 0;
    int32_t sourceSampleRate = 0;
    int32_t _sourceSampleFormat = 0;
    int32_t sourceNumberOfSamples = 0;  // of the latest buffer
    int32_t sourceCapacity = 0;         // samples per channel the source buffer holds
    int32_t sourceLineSize = 0;
    SampleArray sourceData;
    int32_t destinationNumberOfChannels = 0;
    int64_t destinationChannelLayout = 0;
    int32_t destinationSampleRate = 0;
    int32_t destinationSampleFormat = 0;
    int32_t destinationNumberOfSamples = 0;  // capacity, grown to what the resampler gives
    int32_t destinationLineSize = 0;
    SampleArray destinationData;
    int64_t lastAudioBufferPts = -1;  // the latest buffer's start, encoder time base
    // Gives back both sample buffers and forgets their formats, so the next
    // buffer sets the conversion up afresh.
    void releaseSampleBuffers();
    // Gives back those, the encoders, their frames and the resampler.
    void close();
  };

  const SoundEncoder* find(AudioCodec codec) const;
  // Opens the sound encoder of `codec` at the end of audio_.encoders.
  bool openSoundEncoder(AudioCodec codec, StreamError* error);
  // Encodes `count` converted samples from the destination buffer, the first
  // captured at `pts`: for MP3 in pieces of at most one frame, the first
  // stamped `pts`; for AAC gathered into whole frames (gatherAacFrames).
  // Writes what comes out.
  bool encodeAudioPieces(SoundEncoder& e, int count, int64_t pts, StreamError* error);
  // AAC's way: appends the samples to those waiting for a whole frame and
  // encodes each frame completed, stamped with its first sample's time.
  bool gatherAacFrames(SoundEncoder& e, int count, int64_t pts, StreamError* error);
  // Encodes the samples waiting as one AAC frame: a whole one, or at the
  // stop a short last one; nothing when none wait.
  bool encodeWaitingAacFrame(SoundEncoder& e, StreamError* error);
  // Hands `frame` (filled, stamped) to the sound encoder and writes every
  // packet it gives. False, with the reason, when it could not.
  bool encodeAudioFrame(SoundEncoder& e, AVFrame* frame, StreamError* error);

  const Write write_;
  SessionSettings settings_;
  int audioIndex_ = -1;
  AudioPath audio_;
  std::function<void(int64_t, int)> audioPieceObserver_;
  std::atomic<uint64_t> soundFramesEncoded_{0};
};

}  // namespace orbelle
