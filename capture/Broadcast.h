#pragma once
// One broadcast from the capture screen: the engine session of the current
// attempt, handing it every captured frame and buffer, noticing a lost
// publication and reconnecting, at least 501 ticks apart. A reconnection
// connects only a new publication, on the publication's own thread (the
// engine's loop that keeps each publication, which closes the lost connection
// first): the session's encoders and its recording go on through the outage.
// Only a session whose encoders failed is released and built anew.
//
// Nothing here makes its caller wait on the network or on an encoder: a first
// start, a rebuilt session and the drain of a stopped session run on the
// broadcast's worker thread, one job after another, so a new start waits for
// the previous stop's drain; a retry of the publication runs on its own
// thread. A stop cuts an attempt that is still connecting from a second
// thread of ours (the engine's stopStream waits for the session lock, which
// the connecting start holds until the cut takes effect).
//
// Threads: beginStream from the UI thread; stopStream from any thread; the
// frame calls from the capture threads, which only begin a retry when it is
// due, never wait for it. All shared state below is guarded by mutex_; the
// session itself serialises its own calls and is held by shared_ptr so a
// capture thread can finish a call on a session that a stop has just let go.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/QAVStream.h"

namespace orbelle {

class Broadcast {
 public:
  // What every session of the broadcast gets: the controller fills it from
  // the devices, lists and encoder settings at the first start.
  struct Plan {
    std::string address;
    QAVStream::Settings settings;
    // Pictures and sound buffers the capture queues dropped so far; read by
    // health() on its caller's thread, so it must be thread-safe.
    std::function<std::pair<uint64_t, uint64_t>()> captureDrops = {};
    // Where the broadcast's recording goes, one file from the first start
    // to the stop, through every reconnection; empty: no recording. The
    // caller makes sure the folder can be written before it starts.
    std::string recordingPath = {};
    // More places the same encode goes, besides the service's channel
    // (`address`). Each connects, fails and reconnects on its own (waits of
    // 2 s growing x1.5 up to 60 s); one the server refuses for a reason the
    // user must fix (the key, the certificate) waits to be asked.
    struct Destination {
      std::string name;
      // rtmp[s]://host[:port]/app, without the key; or srt://host:port, an
      // SRT listener, which takes MPEG-TS
      std::string address;
      // A secret: never logged, shown or saved. For SRT its passphrase
      // (empty: not encrypted).
      std::string streamKey;
      // The sound it takes: AAC-LC by default, which the big platforms take
      // alone; the channel and the recording keep the plan's own codec.
      AudioCodec audioCodec = AudioCodec::AAC;
      // SRT only: the stream id the listener is told (empty: none), and the
      // latency, how long the listener waits for a lost packet's resend.
      std::string streamId = {};
      int latencyMs = Output::Srt{}.latencyMs;
    };
    std::vector<Destination> destinations = {};
  };

  // How the broadcast is doing, for a status display.
  struct Health {
    QAVStream::Counters engine;  // running totals over all its sessions
    uint64_t picturesDroppedByCapture = 0;
    uint64_t soundDroppedByCapture = 0;
    uint64_t reconnections = 0;  // retries that published again
    // While reconnecting: the publication's attempts since it was lost, and
    // why it was lost or the last attempt failed, in words.
    uint64_t attempts = 0;
    std::string attemptReason;
    std::chrono::seconds live{0};  // since the first start published
    bool streaming = false;
    bool reconnecting = false;
    int secondsToRetry = 0;  // while reconnecting; 0 when an attempt runs
    // What the sessions encode: the picture size and frame rate of the
    // plan (the camera's own size, not the preview's); 0 without video.
    int32_t sentWidth = 0, sentHeight = 0, sentFps = 0;
    // The recording, when the plan asked for one: whether it is still being
    // written, its size so far, the pictures it left out because the disk
    // fell behind, why it stopped when it failed (the broadcast goes on
    // without it), and the file it goes to (the plan's, or the next free
    // name when a file took the plan's first).
    bool recording = false;
    uint64_t recordingBytes = 0;
    uint64_t recordingPicturesLeftOut = 0;
    std::string recordingError;
    std::string recordingPath;
    // One per destination of the plan, in its order.
    struct Destination {
      std::string name;
      enum class State { Connecting, Live, Reconnecting, Refused } state = State::Connecting;
      uint64_t bytesWritten = 0;  // over all its connections
      int secondsToRetry = 0;     // while Reconnecting
      std::string reason;         // why it was lost or refused (never the key)
      uint64_t attempts = 0;      // to connect again, since it was last live
    };
    std::vector<Destination> destinations;
  };

  // Each event names the attempt it belongs to (see isCurrent). They are
  // called with the broadcast's lock held, on the thread that caused them
  // (the worker for a start, a capture thread for a loss), so they reach the
  // owner in the order they happened; they must only hand the news on (post
  // it to the owner's thread), never call back into the broadcast.
  struct Events {
    std::function<void(bool retry, uint64_t attempt)> started;  // a session is publishing
    std::function<void(uint64_t attempt)> lost;                 // a frame call failed
    // A first start failed (not one a stop cut): the engine's description.
    std::function<void(const StreamError& error, uint64_t attempt)> failed;
  };

  static constexpr uint32_t kRetrySpacingTicks = ChannelRetrySpacing::kTicks;

  // What the broadcast is doing. A first start is Connecting until it
  // publishes (Live) or fails (Idle); a loss is Lost until a retry
  // publishes again, the retry's connection included. After a stop, or a
  // failed first start, it is Stopping while the worker still drains a
  // session or ends a cut attempt, then Idle.
  enum class State { Idle, Connecting, Live, Lost, Stopping };

  explicit Broadcast(Events events);
  // Stops what still runs, cuts what still connects and waits for the worker
  // to finish the drains it was given.
  ~Broadcast();
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  // UI thread. Begins a first broadcast: the session is built and connected
  // on the worker (after any earlier stop's drain); `started` or `failed`
  // tells the outcome. Answers the attempt's number. The session never shows
  // an alert of its own: `failed` carries what it would have said.
  uint64_t beginStream(Plan plan);
  // For callers without an event loop (tools, tests): begins and waits for
  // the outcome. True when this attempt is publishing.
  bool startStream(Plan plan);
  // Any thread; returns at once. Ends the broadcast and any pending retry,
  // cuts an attempt still connecting (nothing is published after it) and
  // leaves the drain of the stopped session to the worker.
  void stopStream();

  // Capture threads. Deliver while streaming; while lost, begin a retry
  // when one is due.
  void streamVideoFrame(PixelBuffer& pixelBuffer, const SampleBuffer& sampleBuffer);
  void streamAudioFrame(const SampleBuffer& sampleBuffer);
  void reconnectStream();
  // Any thread: the destination at `index` of the plan, when it waits to
  // reconnect or was refused, tries at once.
  void reconnectDestinationNow(size_t index);
  // Any thread: while the publication is lost and no attempt runs, one
  // begins at once (the user asked); the automatic ones keep their spacing
  // from it.
  void reconnectPublicationNow();

  // Whether events of `attempt` still count: no stop (and no new start)
  // came after it. Any thread.
  bool isCurrent(uint64_t attempt) const;
  // Any thread.
  State state() const;
  bool isStreaming() const;
  bool isDisconnected() const;
  uint32_t disconnectedTime() const;
  // Any thread. A snapshot of the counters of the engine, the capture and
  // the broadcast; all zero before the first start publishes.
  Health health() const;
  // The session of the current attempt (null when none), for observation.
  std::shared_ptr<QAVStream> session() const;
  // Waits until no attempt is queued or connecting and no stopped session is
  // draining. False when `timeout` passed first. For tests, tools and
  // benchmarks; never on the UI thread of a screen.
  bool waitUntilSettled(std::chrono::milliseconds timeout) const;

  // Why the recording of the last broadcast stopped early, once its
  // session was stopped and drained (after waitUntilSettled); empty when it
  // was kept to the end or none was asked for. Any thread.
  std::string lastRecordingError() const;
  // Likewise, how many pictures the recordings of the last broadcast left
  // out because the disk fell behind, and the file its (last) recording
  // went to.
  uint64_t lastRecordingPicturesLeftOut() const;
  std::string lastRecordingPath() const;
  // The engine's description of the frame call that last found the
  // broadcast lost (the screen shows none; a tool may say it). Any thread.
  std::string lastLossReason() const;
  // Likewise, why the last publication's end could not be written at the
  // stop (see QAVStream::publicationEndError).
  std::string lastPublicationEndError() const;

  // The file a rebuilt session records to: "name part N.mkv" beside the
  // first. A session is rebuilt only when its encoders failed.
  static std::string recordingPartPath(const std::string& path, int part);

 private:
  // What a frame call needs, taken under the mutex: the session to deliver
  // to (null unless streaming) and whether a retry is pending.
  struct Snapshot {
    std::shared_ptr<QAVStream> streaming;
    bool disconnected;
  };
  Snapshot snapshot() const;
  // Worker: a session of `attempt` built and connected: a first start, or a
  // retry whose session was rebuilt because its encoders failed.
  void connect(bool retry, uint64_t attempt);
  // A publication's thread: an attempt of `session`'s publication ended;
  // `begun` when reconnectStream began it (and counted it).
  void publicationAttemptEnded(const QAVStream* session, uint64_t attempt, bool live, bool begun);
  void markLost(const std::shared_ptr<QAVStream>& session, const char* logLine,
                const StreamError& error);
  // Queues the stop and release of a session on the worker. Under mutex_.
  void queueRelease(std::shared_ptr<QAVStream> session);
  void workerLoop();
  void cutterLoop();

  Events events_;
  mutable std::mutex mutex_;
  // Wakes the worker (a job), the cutter (a stale attempt) and the waiters
  // (the worker idle).
  mutable std::condition_variable changed_;

  // All guarded by mutex_.
  std::shared_ptr<QAVStream> qAVStream_;
  Plan plan_;
  bool isStreaming_ = false;
  bool isDisconnected_ = false;
  // The loss's tick, then the last attempt's (DisconnectedTime): the
  // channel's spacing, which the sessions' publications keep too. One per
  // broadcast.
  std::shared_ptr<ChannelRetrySpacing> spacing_ = std::make_shared<ChannelRetrySpacing>();
  uint64_t generation_ = 0;  // bumped by every start and stop
  bool begun_ = false;       // from a start to its stop or its first start's failure
  int pendingAttempts_ = 0;  // queued or connecting; retries are single
  std::deque<std::function<void()>> jobs_;
  bool workerBusy_ = false;
  // The attempt inside the engine's startStream on the worker, and its number.
  std::shared_ptr<QAVStream> connecting_;
  uint64_t connectingGeneration_ = 0;
  bool quitting_ = false;
  // The broadcast's health: the totals of its sessions that were replaced,
  // its retries that published, and when the first start did.
  QAVStream::Counters replacedTotals_;
  uint64_t reconnections_ = 0;
  // Sessions of this broadcast that recorded, and what the replaced ones
  // wrote; each rebuilt session records a part of its own.
  int recordingParts_ = 0;
  uint64_t replacedRecordingBytes_ = 0;
  uint64_t replacedRecordingPicturesLeftOut_ = 0;
  std::string lastRecordingError_;  // of the sessions released so far
  uint64_t lastRecordingPicturesLeftOut_ = 0;
  std::string lastRecordingPath_;
  std::string lastPublicationEndError_;
  std::string lastLossReason_;
  std::chrono::steady_clock::time_point liveSince_{};

  std::thread worker_;
  std::thread cutter_;
};

}  // namespace orbelle
