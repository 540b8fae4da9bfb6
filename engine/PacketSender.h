#pragma once
// The connection's own thread: encoded packets wait in a queue while it
// writes them, so a slow link holds back this thread and not the capture
// threads that encode. How far the queue runs ahead of the connection is what
// the session's bit rate follows. When it runs too far ahead, new pictures
// are left out up to a key frame, which is asked of the encoder as soon as
// the backlog is short again; when even that is not enough (the sound alone
// outruns the link), the publication is taken as lost rather than let the
// queue grow without end.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/FFmpegUtil.h"

namespace orbelle {

class PacketSender {
 public:
  // Writes one packet on the connection (null: flush what the muxer keeps);
  // answers the library's code. Called on the sender's thread only.
  using Write = std::function<int(AVPacket*)>;

  // `timeBases` gives each stream's time base by index; `videoIndex` is the
  // video stream's, or -1. Pictures are left out while the backlog exceeds
  // `maxQueued`; beyond `mostBehind` every enqueue fails. With
  // `maxQueuedBytes`, pictures are also left out while the queue holds more
  // than that many bytes (0: no such bound). `wantKeyFrame` is called, from
  // enqueue(), when the next picture must be a key frame: pictures were left
  // out and the backlog is short again; once per request, and there is one
  // request until a key frame arrives. It must not call back into the sender.
  PacketSender(Write write, std::vector<AVRational> timeBases, int videoIndex,
               std::chrono::microseconds maxQueued, std::chrono::microseconds mostBehind,
               std::atomic<uint64_t>& droppedPictures, int64_t maxQueuedBytes = 0,
               std::function<void()> wantKeyFrame = {});
  ~PacketSender();  // ends the thread without sending what is left
  PacketSender(const PacketSender&) = delete;
  PacketSender& operator=(const PacketSender&) = delete;

  // Frame-call threads (under the session lock). Takes the packet's contents
  // (the packet is left empty); answers the first error the connection gave,
  // or 0. A picture may be dropped here instead, counted by droppedPictures.
  int enqueue(AVPacket* packet);

  // Whether its thread runs: false when none could be made, and then every
  // enqueue fails.
  bool running() const { return thread_.joinable(); }

  // Any thread. How much media the queue holds that the connection has not
  // taken yet.
  std::chrono::microseconds queued() const;

  // The stopping thread. Sends what is queued, then the muxer's flush, and
  // ends the thread; waits for it. `giveUp` is asked between packets: when it
  // answers true what is left is not sent.
  void finish(std::function<bool()> giveUp);

 private:
  void run();
  int64_t microseconds(const AVPacket& packet) const;
  // How far what waits runs ahead of what was sent (under mutex_).
  int64_t backlogUs() const;

  Write write_;
  std::vector<AVRational> timeBases_;
  int videoIndex_;
  int64_t maxQueuedUs_;
  int64_t mostBehindUs_;
  int64_t maxQueuedBytes_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<PacketPtr> queue_;         // guarded by mutex_
  int64_t queuedBytes_ = 0;             // guarded by mutex_: what queue_ holds
  int64_t newestQueuedUs_ = INT64_MIN;  // guarded by mutex_: latest time handed in
  int64_t lastSentUs_ = INT64_MIN;      // guarded by mutex_: latest time written
  bool dropping_ = false;               // guarded by mutex_: pictures dropped up to a key frame
  bool keyFrameAsked_ = false;          // guarded by mutex_: until the key frame is made
  bool finishing_ = false;              // guarded by mutex_
  bool abandon_ = false;                // guarded by mutex_
  std::function<bool()> giveUp_;        // guarded by mutex_
  std::atomic<int> error_{0};
  const std::function<void()> wantKeyFrame_;
  std::atomic<uint64_t>& droppedPictures_;
  std::thread thread_;
};

}  // namespace orbelle
