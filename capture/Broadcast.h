#pragma once
// One broadcast from the capture screen: the engine session of the current
// attempt, handing it every captured frame and buffer, noticing a lost
// publication and reconnecting, at least 501 ticks apart, from whichever
// capture thread notices the time has come.
//
// Threads: start and stop come from the UI thread (stop also from the
// device-removal path); the frame calls and the retries they drive come from
// the capture threads. All shared state below is guarded by mutex_; the
// session itself serialises its own calls and is held by shared_ptr so a
// capture thread can finish a call on a session the UI thread has just let go.
// Retries are single: reconnectMutex_ lets one attempt run at a time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/QAVStream.h"

namespace orbelle {

class Broadcast {
 public:
  // What a session needs besides the publish address: the controller fills
  // it from the devices, lists and encoder settings at the first start.
  struct Plan {
    std::string address;
    std::function<void(QAVStream&)> configure;
  };

  // Called on the thread that caused them; the owner hops to its UI thread.
  struct Events {
    std::function<void(bool retry)> started;  // a session is publishing
    std::function<void()> lost;               // a frame call failed
  };

  static constexpr uint32_t kRetrySpacingTicks = 501;

  explicit Broadcast(Events events);
  ~Broadcast();  // stops what still runs

  // UI thread. Starts a first broadcast; false when the session could not
  // start (the session has shown its own alert).
  bool startStream(Plan plan);
  // UI thread or removal path. Ends the broadcast and any pending retry.
  void stopStream();

  // Capture threads. Deliver while streaming; while lost, drive a retry.
  void streamVideoFrame(PixelBuffer& pixelBuffer, const SampleBuffer& sampleBuffer);
  void streamAudioFrame(const SampleBuffer& sampleBuffer);
  void reconnectStream();

  bool isStreaming() const;
  bool isDisconnected() const;
  uint32_t disconnectedTime() const;
  // The session of the current attempt (null when none), for observation.
  std::shared_ptr<QAVStream> session() const;

 private:
  // What a frame call needs, taken under the mutex: the session to deliver
  // to (null unless streaming) and whether a retry is pending.
  struct Snapshot {
    std::shared_ptr<QAVStream> streaming;
    bool disconnected;
  };
  Snapshot snapshot() const;
  bool startSession(bool retry, uint64_t generation);
  void markLost(const std::shared_ptr<QAVStream>& session, const char* logLine);

  Events events_;
  mutable std::mutex mutex_;
  std::shared_ptr<QAVStream> qAVStream_;  // guarded by mutex_
  Plan plan_;                              // guarded by mutex_
  bool isStreaming_ = false;               // guarded by mutex_
  bool isDisconnected_ = false;            // guarded by mutex_
  uint32_t DisconnectedTime_ = 0;          // guarded by mutex_
  uint64_t generation_ = 0;  // guarded by mutex_; bumped by every stop
  std::mutex reconnectMutex_;
};

}  // namespace orbelle
