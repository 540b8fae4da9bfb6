#pragma once
// One broadcast session: captured pictures and sound in, encoded once (H.264
// by libx264, sound as MP3 by LAME or AAC-LC by FFmpeg's own encoder, each
// codec in use once) and handed by its fan-out (FanOut.h) to everything that
// takes it: the channel's publication (FLV over RTMP or RTMPS), each
// destination (the same, or MPEG-TS over SRT) and the recording file
// (Matroska). Each publication is a Publication (Publication.h): its own
// output, queue and thread, and its own loop that brings it back when lost.
//
// Calling order required of the owner: create; set the settings (and the
// recording's path, the destinations, the channel's retry); startStream();
// any number of frame calls from any threads; stopStream(); destroy. A
// session is started at most once. A lost publication does not stop the
// encoders or the recording. A frame call that fails for a reason that is
// not the connection's (sound it cannot convert, an encoder's error, a
// capture clock that stepped back) ends the session's encoding: the owner
// discards it and builds a new one.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/AudioCodec.h"
#include "engine/BitrateController.h"
#include "engine/CaptureBuffers.h"
#include "engine/ConnectionDeadline.h"
#include "engine/FFmpegUtil.h"
#include "engine/FanOut.h"
#include "engine/NetworkWatch.h"
#include "engine/Output.h"
#include "engine/Publication.h"
#include "engine/PublicationOutput.h"
#include "engine/PublicationPlan.h"
#include "engine/RecordingFile.h"
#include "engine/RetryPolicy.h"
#include "engine/SessionTypes.h"
#include "engine/SoundEncoders.h"
#include "engine/VideoEncoder.h"

namespace orbelle {

class QAVStream {
 public:
  QAVStream();
  ~QAVStream();
  QAVStream(const QAVStream&) = delete;
  QAVStream& operator=(const QAVStream&) = delete;

  // --- Settings: set by the owner before startStream, only read afterwards.
  // One value, so that whoever prepares a session (the capture screen, the
  // encoder settings, the headless publisher) fills it once and hands it on.
  using Settings = SessionSettings;
  const Settings& settings() const { return settings_; }
  void setSettings(const Settings& v) { settings_ = v; }

  // Each setting on its own.
#define ORBELLE_SESSION_SETTING(type, getter, setter, field) \
  type getter() const { return settings_.field; }            \
  void setter(type v) { settings_.field = v; }
  ORBELLE_SESSION_SETTING(bool, hasVideo, setHasVideo, hasVideo)
  ORBELLE_SESSION_SETTING(bool, hasAudio, setHasAudio, hasAudio)
  ORBELLE_SESSION_SETTING(int32_t, pFps, setPFps, pFps)
  ORBELLE_SESSION_SETTING(int32_t, pWidth, setPWidth, pWidth)
  ORBELLE_SESSION_SETTING(int32_t, pHeight, setPHeight, pHeight)
  ORBELLE_SESSION_SETTING(int32_t, videoBitrate, setVideoBitrate, videoBitrate)
  ORBELLE_SESSION_SETTING(int32_t, audioBitrate, setAudioBitrate, audioBitrate)
  ORBELLE_SESSION_SETTING(int32_t, preset, setPreset, preset)
  ORBELLE_SESSION_SETTING(int32_t, tune, setTune, tune)
  ORBELLE_SESSION_SETTING(int32_t, profile, setProfile, profile)
  ORBELLE_SESSION_SETTING(int32_t, level, setLevel, level)
  ORBELLE_SESSION_SETTING(int32_t, cabac, setCabac, cabac)
  ORBELLE_SESSION_SETTING(int32_t, deblock, setDeblock, deblock)
  ORBELLE_SESSION_SETTING(int32_t, deblock_filter, setDeblock_filter, deblock_filter)
  ORBELLE_SESSION_SETTING(int32_t, ref_frames, setRef_frames, ref_frames)
  ORBELLE_SESSION_SETTING(int32_t, keyframe_interval, setKeyframe_interval, keyframe_interval)
  ORBELLE_SESSION_SETTING(int32_t, bframes, setBframes, bframes)
  ORBELLE_SESSION_SETTING(int32_t, parallel, setParallel, parallel)
  ORBELLE_SESSION_SETTING(bool, adaptiveBitrate, setAdaptiveBitrate, adaptiveBitrate)
  ORBELLE_SESSION_SETTING(AudioCodec, audioCodec, setAudioCodec, audioCodec)
#undef ORBELLE_SESSION_SETTING
  const std::string& cStreamName() const { return settings_.cStreamName; }
  void setCStreamName(const std::string& v) { settings_.cStreamName = v; }
  const std::string& caFile() const { return settings_.caFile; }
  void setCaFile(const std::string& path) { settings_.caFile = path; }
  // The file the session records to, from start to stop, through every loss
  // and reconnection of the publication; empty (the default): none. A file
  // already there is left alone and the next free "name (N).mkv" taken
  // instead (RecordingStatus::path). Set before startStream.
  void setRecordingPath(const std::string& path) { recordingPath_ = path; }
  // One more publication of the same encode, besides the service's channel
  // (see PublicationPlan: RTMP or RTMPS with its key, or SRT with its
  // passphrase, stream id and latency). It connects on its own once the
  // session has started, reconnects by itself when lost, and never holds
  // back anything else. Its secret is never logged. Its sound is its plan's
  // codec, encoded once for every output that takes that codec. Before
  // startStream.
  void addDestination(const PublicationPlan& plan);
  // The destinations' states, in the order they were added. Any thread.
  std::vector<Publication::Status> destinationStatus() const;
  // Likewise, each with its name.
  std::vector<std::pair<std::string, Publication::Status>> namedDestinationStatus() const;

  // --- Destinations changed while the session runs. One change at a time
  // (the broadcast's own), from any thread; none waits on the network: a
  // new publication connects on its own thread, and what ends a removed one
  // is its handle's, run where no window waits. The channel, the recording
  // and the other destinations are not touched. Positions are those of
  // destinationStatus().

  // The sound codecs a destination added later may take, encoded from the
  // start whether or not one takes them yet. Before startStream.
  void setSoundCodecsForLater(std::vector<AudioCodec> codecs) {
    soundForLater_ = std::move(codecs);
  }
  // A destination taken off a live session: no longer handed anything. Its
  // end (the queue's tail sent within kStopBudget, a connect under way cut,
  // the connection closed) is end()'s, which blocks: run it off the window's
  // thread, while the session lives. A handle dropped unended ends there.
  class EndingDestination {
   public:
    explicit EndingDestination(std::unique_ptr<Publication> publication);
    ~EndingDestination();
    EndingDestination(const EndingDestination&) = delete;
    EndingDestination& operator=(const EndingDestination&) = delete;
    // Any thread, once. Blocks until the connection is closed.
    void end();
    // Any thread: waits until end() has returned or `stop` answers true
    // (looked at every 50 ms).
    void waitEnded(const std::function<bool()>& stop) const;

   private:
    std::unique_ptr<Publication> publication_;  // taken by end()
    mutable std::mutex mutex_;
    mutable std::condition_variable endedChanged_;
    bool ended_ = false;  // guarded by mutex_
    std::once_flag once_;
  };
  // Adds a destination at the end: before the start, among those the start
  // connects (their sound is encoded); once started, it connects on its own
  // thread and starts at the next key frame (the encoder asked for one).
  // False with the reason in words when the session does not encode its
  // sound; true when it is taken, or the session is already stopping (its
  // next session takes it from the plan).
  bool addLiveDestination(const PublicationPlan& plan, std::string* why = nullptr);
  // Takes the destination at `index` off. Null before the start (the plan
  // is dropped), after a stop began (the stop ends it) or for no such one.
  std::shared_ptr<EndingDestination> removeDestination(size_t index);
  // The destination at `index` replaced in its place by `plan`: the old one
  // taken off as removeDestination() does, the new one connecting once the
  // old one's connection is closed (a server holds a stream name until its
  // publisher has left). False, leaving the old one, when the session does
  // not encode the new one's sound.
  bool replaceDestination(size_t index, const PublicationPlan& plan,
                          std::shared_ptr<EndingDestination>* ending, std::string* why = nullptr);
  // Any thread: a destination waiting to reconnect tries at once.
  void reconnectDestinationNow(size_t index);
  // While set, failures are not shown to the user (a reconnection attempt).
  bool isDisconnected() const { return isDisconnected_; }
  void setIsDisconnected(bool v) { isDisconnected_ = v; }

  // --- Operations.

  // Builds the output, the encoders and the connection and writes the header.
  // Called on any thread but one at a time (a tool's or test's own thread, or
  // the broadcast's worker, for a first start and for a retry alike); takes
  // the session lock. On failure
  // the description is shown with showAlert (and given to `error` when one is
  // passed). A session that was asked to stop, before or during the start,
  // does not start and shows nothing: the connection attempt is cut.
  bool startStream(StreamError* error = nullptr);

  // How the channel's publication comes back once lost: `policy` spaces its
  // attempts (by default the channel's 501 ticks, each begun by a captured
  // frame); `lost` hears of each loss and `attemptEnded` how each attempt
  // went, both under the publication's lock (see Publication::Hooks).
  // Neither may call back into the session. A
  // file address is never opened again: a new header would be written over
  // the start of what the file holds. Before startStream.
  void setPublicationRetry(std::shared_ptr<RetryPolicy> policy, std::function<void(int)> lost,
                           std::function<void(bool live)> attemptEnded);
  // Any thread: the channel's publication, while it waits to connect again,
  // tries at once.
  void reconnectPublicationNow();
  // The channel's publication, as a destination's status says it.
  Publication::Status publicationStatus() const;

  // From a stop request, how long the write in flight, the drains and what
  // still waits for the connection may take together; only then is the
  // connection cut. A start still connecting is cut at once.
  static constexpr std::chrono::milliseconds kStopBudget = ConnectionDeadline::kStopBudget;
  // How far behind the connection may fall before new pictures are left
  // out, and how far (sound included) before the publication is taken as
  // lost instead of memory growing. The bit rate's own steps are
  // BitrateController's.
  static constexpr std::chrono::milliseconds kMostQueued{6000};
  static constexpr std::chrono::milliseconds kMostBehind{10000};
  // The recording's own bounds: a disk that stalls for a while (a USB stick
  // flushing, a network share's hiccup) loses nothing, and only a minute
  // behind, or with this many bytes waiting, are pictures left out (and
  // counted); a disk three minutes behind with the sound alone has failed.
  static constexpr std::chrono::milliseconds kRecordingMostQueued{60000};
  static constexpr int64_t kRecordingMostQueuedBytes = 64 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kRecordingMostBehind{180000};
  // How long a stop waits for the recording's end (what still waits for
  // the disk, the index, the file put on the disk and closed); beyond it the
  // end goes on without the stop, on a thread of its own, and the recording
  // says so.
  static constexpr std::chrono::milliseconds kRecordingEndWait{10000};
  // How long a start waits for the recording's file to be made; beyond it
  // the broadcast goes on without the recording, which says why.
  static constexpr std::chrono::milliseconds kRecordingOpenWait{10000};

  // Ends the broadcast for good: resamples and encodes what the converters
  // still hold, drains both encoders into the outputs still taking packets,
  // flushes what their muxers still hold, closes the connection (no trailer)
  // and finishes the recording (its index; waited for up to
  // kRecordingEndWait, then left to end alone). Any thread, also while another thread
  // is inside startStream or a frame call. From the request, a write in
  // flight, the drains and the queue's sending share kStopBudget, whether or
  // not the session lock is free at once; what is still blocked then is cut,
  // the connection counts as dead and nothing more is written on it. A start
  // still connecting, or still resolving the server's name, is cut at once.
  void stopStream();

  // One captured picture. Capture thread; holds the session's video lock for
  // the whole call (never the audio one: sound encodes meanwhile). False
  // when the picture could not be delivered: the channel's publication is
  // lost (said once, `error->connection` set; later calls encode for the
  // outputs that remain and answer true), or the session failed and encodes
  // no more; true, doing nothing, when the session is not encoding.
  bool streamVideoFrame(PixelBuffer* pixelBuffer, const SampleBuffer* sampleBuffer,
                        StreamError* error);

  // One captured audio buffer. Capture thread; holds the session's audio
  // lock for the whole call. Answers as streamVideoFrame.
  bool streamAudioFrame(const SampleBuffer& sampleBuffer, StreamError* error);

  // --- Steps of the above (under the session lock).
  bool loadLibraries(StreamError* error);
  bool createVideoStream(StreamError* error);
  bool createAudioStream(StreamError* error);
  bool createNetworkStream(StreamError* error);
  void closeVideoStream();
  void closeAudioStream();
  void releaseAudioMemory();
  void showAlert(const std::string& text);

  // A frame owning an unpadded picture buffer; null when none can be made.
  static FramePtr videoFrameWithPixelFormat(int32_t pixelFormat, int32_t width, int32_t height);

  // --- Observation, for tests and tools. Any thread, without waiting.
  // Whether the session publishes: started, not stopped, its encoders
  // working and its channel's publication live (not lost, not connecting
  // again).
  bool isStreaming() const;
  // Whether the encoders still work (a lost publication leaves them on;
  // a failed encoder or a capture clock that stepped back does not).
  bool isEncoding() const;

  // The recording, any thread: whether one was asked for, whether it is
  // still being written, its size so far, the pictures it left out because
  // the disk fell behind, why it stopped, and the file it went to (the path
  // asked for, or the name taken instead of one already there).
  struct RecordingStatus {
    bool requested = false;
    bool writing = false;
    uint64_t bytes = 0;
    uint64_t picturesNotRecorded = 0;
    std::string error;
    std::string path;
    // The stop went on without its end (a disk that does not answer): what
    // the disk says of the file now is not to be asked.
    bool leftToEnd = false;
  };
  RecordingStatus recordingStatus() const;
  // Why the publication's last writes failed at the stop (no frame call came
  // after them to report it); empty when its end went out or it was already
  // reported lost. Any thread, after stopStream.
  std::string publicationEndError() const;
  // The audio conversion state: -1 each when released, 0 each before the
  // first buffer.
  using AudioConversionState = orbelle::AudioConversionState;
  AudioConversionState audioConversionState() const;
  // Called (under the audio lock) for each piece handed to the sound
  // encoder: its timestamp in 1/44100 s and its sample count. MP3 takes
  // pieces of at most one frame; AAC whole frames of 1024 samples, all but a
  // stop's last one. It must not call back into the session.
  void setAudioPieceObserver(std::function<void(int64_t pts, int samples)> observer);

  // Called once for each video packet written to the publication's muxer
  // (never for one left out), with its timestamp in frame periods since the
  // first picture, on the publication's thread. Set before startStream. For
  // latency measurements and tests.
  void setVideoPacketWrittenObserver(std::function<void(int64_t pts)> observer);

  // What the session has done so far. Any thread, without waiting: each
  // figure is read on its own, so they may be a frame apart.
  struct Counters {
    uint64_t bytesWritten = 0;        // to the connections, all of them
    uint64_t picturesEncoded = 0;     // handed to the video encoder
    uint64_t soundFramesEncoded = 0;  // MP3 or AAC frames out of the audio encoder
    uint64_t picturesDropped = 0;     // repeated or backwards capture times
    uint64_t picturesNotSent = 0;     // left out while the connection was far behind
    int64_t lastWriteBlockedUs = 0;   // the latest write's time in the library
    int64_t pictureDelayUs = 0;       // frame call to write, the latest picture sent
    int64_t queuedUs = 0;             // media waiting for the connection
    int32_t videoBitrate = 0;         // kbit/s the encoder aims at now
  };
  Counters counters() const;

  // How long one connection operation may go without finishing before it
  // fails (default 15 s). Set before startStream.
  void setIoTimeout(std::chrono::milliseconds timeout) { ioTimeout_ = timeout; }

 private:
  // What a frame call's failure means for the session; tells the channel's
  // publication that a frame arrived. Under the frame call's lock.
  bool frameCallEnded(bool ok, const StreamError& local, StreamError* error);
  // A new publication output with the session's streams, not yet connected.
  // Under neither session lock.
  std::shared_ptr<PublicationOutput> makePublication(const std::string& address, bool channel,
                                                     AudioCodec audioCodec, int* error);
  // Adds the session's encoded streams to `output`; 0 or the library's code.
  // The sound from the encoder of `codec`.
  int addStreams(Output& output, AudioCodec codec) const;
  // Has the channel's publication measure each picture's delay and tell the
  // observer. Before its sending starts.
  void observePictures(Output& publication);
  // Hands the connected first publication to the loop that keeps it; false
  // when no thread could be made for that loop.
  bool startChannel();
  // The channel's live connection, or null: what the bit rate follows.
  std::shared_ptr<Output> channelLive() const;
  // Output limits of a publication of this session.
  Output::Limits publicationLimits() const;

 public:
  // The socket send buffer a publication asks for at these bit rates.
  static constexpr int64_t kLeastSendBuffer = 64 * 1024;
  static int64_t sendBufferBytes(int32_t videoKbit, int32_t audioKbit);

 private:
  // Ends the recording at the stop, on a thread that the stop leaves behind
  // when the disk does not answer within kRecordingEndWait. Under the session
  // lock, in stopStream.
  void endRecording();
  // Opens the recording, when one was asked for; a failure is kept for the
  // status and the broadcast goes on. Under the session lock, in startStream.
  void openRecording();
  // Starts each destination's connecting thread. In startStream, once the
  // streams are known.
  void startDestinations();
  // A destination's publication, not yet started; its first connect waits
  // until each of `after` has ended.
  std::unique_ptr<Publication> makeDestination(const PublicationPlan& plan,
                                               std::vector<std::weak_ptr<EndingDestination>> after);
  // Under outputsMutex_: why the session cannot give `plan` its sound
  // (empty: it can, or the sound is not fixed yet).
  std::string soundProblem(const PublicationPlan& plan) const;
  // Under outputsMutex_: the removed destinations still ending.
  std::vector<std::weak_ptr<EndingDestination>> stillEnding();
  // Has the fan-out hand `publication` what it takes.
  FanOut::Id subscribe(Publication& publication, AudioCodec sound, bool answers);
  // Whether a drain still has somewhere to go.
  bool anyOutputTakes() const;
  void releaseOutputs();
  bool fail(StreamError* error, int code, const std::string& description);

  Settings settings_;
  bool isDisconnected_ = false;
  FanOut fanOut_;

  // The session lock is two: each frame call holds its own kind's for the
  // whole call, so a picture and a sound buffer encode at once and neither
  // waits for the other's encoder; start, stop and a publication's swap take
  // both (SessionLock). What they share beyond that is atomic, or handed to
  // the outputs under deliverMutex_, held only for the handing over. No
  // member that takes either lock is called while it is held, so they are
  // plain mutexes; what is called under them from outside (the sound piece
  // observer, the alert and log handlers) must not call back into the
  // session.
  mutable std::mutex videoMutex_, audioMutex_;
  using SessionLock = std::scoped_lock<std::mutex, std::mutex>;
  std::mutex deliverMutex_;

  std::atomic<bool> isStreaming_{false};    // the encoders work (see isEncoding)
  bool started_ = false, stopped_ = false;  // under both locks
  // The encoded streams' indexes, the same in every output; -1 without.
  int videoIndex_ = -1, audioIndex_ = -1;
  std::string recordingPath_;
  // The destinations the start connects; guarded by outputsMutex_ (a change
  // may come while the start runs).
  std::vector<PublicationPlan> destinationPlans_;
  // Made by startStream, changed while live (addLiveDestination and its
  // kin), ended by stopStream. Guarded by outputsMutex_ for changes and
  // readings; stopStream and the destructor, which no change meets any more
  // (destinationsClosed_), walk it without.
  std::vector<std::unique_ptr<Publication>> destinations_;
  std::vector<FanOut::Id> destinationSubscriptions_;  // beside destinations_
  bool destinationsStarted_ = false;                  // guarded by outputsMutex_
  bool destinationsClosed_ = false;                   // guarded by outputsMutex_
  // The sound codecs encoded, once the start fixed them (soundKnown_).
  std::vector<AudioCodec> encodedSound_;   // guarded by outputsMutex_
  bool soundKnown_ = false;                // guarded by outputsMutex_
  std::vector<AudioCodec> soundForLater_;  // set before the start
  // Destinations taken off and perhaps still ending.
  std::vector<std::weak_ptr<EndingDestination>> ending_;  // guarded by outputsMutex_
  // Tells every publication when the system's network changed. Made by
  // startStream before the publications' loops, ended before they are.
  std::unique_ptr<NetworkWatch> network_;
  void networkChanged(bool cameUp);

  // The encoders: the picture's under videoMutex_, the sound's under
  // audioMutex_. They hand their packets to the fan-out.
  VideoEncoder pictures_;
  SoundEncoders sound_;
  std::function<void(int64_t)> videoPacketWrittenObserver_;

  // The outputs. Replaced under both session locks and outputsMutex_
  // together; the frame calls use them under their own lock, stopStream and
  // the readings under outputsMutex_ alone, which is never held while
  // blocking.
  mutable std::mutex outputsMutex_;
  // The first publication, from its making to its hand-over to channel_.
  std::shared_ptr<PublicationOutput> publication_;
  // The channel's publication once started: its connection and the loop
  // that brings it back. Made by startStream; never replaced.
  std::unique_ptr<Publication> channel_;
  std::shared_ptr<RetryPolicy> channelPolicy_;
  std::function<void(int)> channelLost_;
  std::function<void(bool)> channelAttemptEnded_;
  // The recording and what its threads share with the session's readings.
  // The thread that ends it holds it too, and may outlive the session (a
  // disk that hangs): nothing in it refers to the session.
  struct Recording {
    Recording(const std::string& path, const Output::Limits& limits)
        : output(path, limits, stopRequestNs) {}
    std::atomic<int64_t> stopRequestNs{0};
    std::atomic<uint64_t> picturesNotRecorded{0};
    RecordingFile output;  // last: it refers to the two above
  };
  std::shared_ptr<Recording> recording_;
  std::string recordingError_;  // why the recording could not start
  // Set by the stop once the recording's end was handed to its own thread;
  // why the end was not seen done, when the stop went on without it. Under
  // outputsMutex_ (and the session locks, for writing).
  bool recordingEnding_ = false;
  bool recordingLeftToEnd_ = false;  // its end did not come within the wait
  std::string recordingEndError_;
  std::string publicationEndError_;  // why the publication's end failed
  // Key frames forced for destinations that connect, at most one per 2 s.
  std::optional<KeyFrameGate> destinationKeyFrames_;

  // Counters: written by the outputs' threads, read by anyone (atomics, no
  // lock); the encoders keep their own.
  std::atomic<uint64_t> picturesNotSent_{0};
  std::atomic<int64_t> pictureDelayUs_{0};

  // The outputs' deadlines run from the stop request, written by stopStream
  // before it takes the session lock; read by the outputs' interrupt checks.
  std::chrono::milliseconds ioTimeout_ = ConnectionDeadline::kIoTimeout;
  std::atomic<int64_t> stopRequestNs_{0};  // 0: no stop asked for
};

}  // namespace orbelle
