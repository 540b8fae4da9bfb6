#pragma once
// One broadcast, from the capture screen or a tool: the engine session of the
// current attempt, handed every captured frame and buffer. The session's
// channel publication owns whether it is live, lost or connecting again
// (Publication.h): it comes back by itself, at least 501 ticks apart and only
// while frames arrive, on its own thread, while the session's encoders and
// its recording go on through the outage; this class reads that state and
// passes the news on. A session that failed for another reason (sound it
// cannot convert, an encoder's error, a capture clock that stepped back) is
// released and built anew at once; when the new one fails again within
// kFailsAgainWithin, the broadcast ends with the reason.
//
// Nothing here makes its caller wait on the network or on an encoder: a first
// start, a rebuilt session and the drain of a stopped session run on the
// broadcast's worker thread, one job after another, so a new start waits for
// the previous stop's drain. A stop cuts an attempt that is still connecting
// from a second thread of ours (the engine's stopStream waits for the
// session lock, which the connecting start holds until the cut takes effect).
//
// A destination changed while live (addDestination and its kin) starts or
// stops alone; one taken off ends on the broadcast's ender thread, so that
// neither the window nor the worker waits for its connection's close.
//
// Threads: beginStream and the destination changes from the UI thread;
// stopStream from any thread; the frame calls from the capture threads; the
// events from the worker (a start), a capture thread or a publication's
// thread (a loss, a reconnection). All shared state below is guarded by
// mutex_, which is never held while calling into a session (a session's
// publication calls in, under its own lock; changeMutex_, which the
// destination changes hold, comes before it); the
// session itself serialises its own calls and is held by shared_ptr so a
// capture thread can finish a call on a session that a stop has just let go.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/PolicyClock.h"
#include "engine/PublicationPlan.h"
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
    // 2 s growing x1.5 up to 20 s); one the server refuses for a reason the
    // user must fix (the key, the certificate) waits to be asked.
    std::vector<PublicationPlan> destinations = {};
    // The sound codecs a destination added while live may take besides the
    // channel's: each is encoded from the start (see addDestination).
    std::vector<AudioCodec> laterSoundCodecs = {};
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
    // While reconnecting: the system has no route to the server (not the
    // server's refusal); no attempt is made until the network changes.
    bool networkDown = false;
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
    // One per destination of the plan, in its order: its name and its
    // publication's own status.
    struct Destination : Publication::Status {
      using State = Publication::State;
      std::string name;
    };
    std::vector<Destination> destinations;
  };

  // Each event names the attempt it belongs to (see isCurrent). They are
  // called with the broadcast's lock held, on the thread that caused them
  // (the worker for a start, the thread that found a loss, a publication's
  // thread for a reconnection), so they reach the owner in the order they
  // happened; they must only hand the news on (post it to the owner's
  // thread), never call back into the broadcast.
  struct Events {
    // A session is publishing: a first start, a reconnection or a rebuilt
    // session (retry).
    std::function<void(bool retry, uint64_t attempt)> started;
    // The channel's publication was lost.
    std::function<void(uint64_t attempt)> lost;
    // The broadcast failed and ended (not a stop): a first start failed, or
    // a session rebuilt after a failure failed again. The engine's
    // description, and the reason in words.
    std::function<void(const StreamError& error, uint64_t attempt)> failed;
  };

  static constexpr uint32_t kRetrySpacingTicks = ChannelRetrySpacing::kTicks;
  // A rebuilt session that fails again within this ends the broadcast: a
  // fresh start did not mend what failed.
  static constexpr std::chrono::seconds kFailsAgainWithin{10};

  // What the broadcast is doing. A first start is Connecting until it
  // publishes (Live) or fails (Idle); a loss is Lost until the channel's
  // publication is live again, its new connection included, and so is a
  // failed session until its rebuilt one publishes. After a stop, or a
  // failure that ended it, it is Stopping while the worker still drains a
  // session or ends a cut attempt, then Idle.
  enum class State { Idle, Connecting, Live, Lost, Stopping };

  // `clock` is the channel's spacing's, and the one that times a rebuilt
  // session's failure: the tick counter's by default.
  explicit Broadcast(Events events, PolicyClock clock = tickCountClock());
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

  // Capture threads. Deliver to the current session, which encodes through
  // a loss and lets its publication know a frame arrived.
  void streamVideoFrame(PixelBuffer& pixelBuffer, const SampleBuffer& sampleBuffer);
  void streamAudioFrame(const SampleBuffer& sampleBuffer);
  // Any thread: the destination at `index` of the plan, when it waits to
  // reconnect or was refused, tries at once.
  void reconnectDestinationNow(size_t index);
  // Destinations changed while the broadcast runs (connecting, live or
  // lost), each alone: the channel's publication, the recording and the
  // other destinations go on untouched. Positions are the plan's (and the
  // health's). The current session, or the one connecting, is changed at
  // once; a session built later (a rebuild) takes the changed plan.
  //
  // UI thread (or one thread at a time); none waits on the network: a new
  // destination connects on its own thread and starts at the next key frame
  // (the encoder is asked for one), and what ends one taken off (its
  // queue's tail, its connection's close) runs on the broadcast's ender
  // thread. A destination replaced in its place connects once the old one
  // has left its server. False, with the reason in words, when the
  // broadcast's sound does not include the destination's codec, or when
  // no broadcast runs.
  bool addDestination(PublicationPlan plan, std::string* why = nullptr);
  bool removeDestination(size_t index);
  bool replaceDestination(size_t index, PublicationPlan plan, std::string* why = nullptr);

  // Any thread: while the channel's publication is lost and no attempt
  // runs, one begins at once (the user asked); the automatic ones keep
  // their spacing from it.
  void reconnectPublicationNow();

  // Whether events of `attempt` still count: no stop (and no new start)
  // came after it. Any thread.
  bool isCurrent(uint64_t attempt) const;
  // Any thread, read from the session and its publication.
  State state() const;
  bool isStreaming() const;     // Live
  bool isDisconnected() const;  // Lost
  // The tick of the loss, then of the channel's last attempt; 0: none.
  uint32_t disconnectedTime() const;
  // Any thread. A snapshot of the counters of the engine, the capture and
  // the broadcast; all zero before the first start publishes.
  Health health() const;
  // The session of the current attempt (null when none), for observation.
  std::shared_ptr<QAVStream> session() const;
  // Waits until no attempt is queued or connecting (the channel's own
  // included), no stopped session is draining and no destination taken off
  // is still ending. False when `timeout`
  // passed first. For tests, tools and benchmarks; never on the UI thread of
  // a screen.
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
  // The size the engine saw written to that file, and whether its end was
  // left to come on its own (the disk did not answer within the stop's
  // wait): then this path and size are all there is to say of it, and the
  // disk is not to be asked.
  uint64_t lastRecordingBytes() const;
  bool lastRecordingLeftToEnd() const;
  // Why the broadcast was last lost, or its session failed, in words (the
  // screen shows none; a tool may say it). Any thread.
  std::string lastLossReason() const;
  // Likewise, why the last publication's end could not be written at the
  // stop (see QAVStream::publicationEndError).
  std::string lastPublicationEndError() const;

  // The file a rebuilt session records to: "name part N.mkv" beside the
  // first. A session is rebuilt only when its encoders failed.
  static std::string recordingPartPath(const std::string& path, int part);

 private:
  // The session frame calls go to: the current one while it encodes.
  std::shared_ptr<QAVStream> current() const;
  // Worker: a session of `attempt` built and connected: a first start, or a
  // rebuild after the session failed.
  void connect(bool retry, uint64_t attempt);
  // The channel's publication of `session` (of `attempt`) was lost; under
  // the publication's lock.
  void publicationLost(const QAVStream* session, uint64_t attempt, int error);
  // A publication's thread, under its lock: an attempt of `session`'s
  // publication ended.
  void publicationAttemptEnded(const QAVStream* session, uint64_t attempt, bool live);
  // A frame call found `session` failed for a reason not the connection's.
  void sessionFailed(const std::shared_ptr<QAVStream>& session, const StreamError& error);
  // Queues the stop and release of a session on the worker. Under mutex_.
  void queueRelease(std::shared_ptr<QAVStream> session);
  void workerLoop();
  void cutterLoop();
  void enderLoop();
  // Under changeMutex_: the session a destination change goes to (the
  // current one, or the one connecting), or null.
  std::shared_ptr<QAVStream> sessionToChange() const;

  Events events_;
  // Serialises the destination changes with the making of a session, so
  // that each change reaches either the plan a session is made from or the
  // session itself. Taken before mutex_, and held while calling into a
  // session (whose calls for a change wait on nothing).
  mutable std::mutex changeMutex_;
  mutable std::mutex mutex_;
  // Wakes the worker (a job), the cutter (a stale attempt) and the waiters
  // (the worker idle).
  mutable std::condition_variable changed_;

  const PolicyClock clock_;

  // All guarded by mutex_.
  std::shared_ptr<QAVStream> qAVStream_;
  Plan plan_;
  // The channel's spacing, which every session of the broadcast hands its
  // publication: the loss's tick, then the last attempt's (DisconnectedTime).
  std::shared_ptr<ChannelRetrySpacing> spacing_;
  // A failed session is being rebuilt, since when.
  bool rebuilding_ = false;
  std::optional<PolicyTime> rebuiltAt_;
  uint64_t generation_ = 0;  // bumped by every start and stop
  bool begun_ = false;       // from a start to its stop or its first start's failure
  int pendingAttempts_ = 0;  // sessions queued or connecting on the worker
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
  uint64_t lastRecordingBytes_ = 0;
  bool lastRecordingLeftToEnd_ = false;
  std::string lastPublicationEndError_;
  std::string lastLossReason_;
  std::chrono::steady_clock::time_point liveSince_{};

  // Destinations taken off while live, ending on the ender thread, each
  // with the session it came from (their threads use it). At most one per
  // change; guarded by mutex_.
  std::deque<std::pair<std::shared_ptr<QAVStream>, std::shared_ptr<QAVStream::EndingDestination>>>
      endings_;
  bool enderBusy_ = false;  // guarded by mutex_

  std::thread worker_;
  std::thread cutter_;
  std::thread ender_;
};

}  // namespace orbelle
