#pragma once
// One more place the encoded broadcast is published, beside the service's
// channel: its own output (connection, queue, thread, counters), and a thread
// of its own that connects it, notices when it is lost and connects it again
// after a wait, so that nothing it does costs the encoders or the other
// outputs anything. A server that refuses the publication (it says why) is
// not asked again.
//
// Threads: deliver() from the session's frame calls, one at a time; start()
// and finish() from the session's start and stop; status() and
// reconnectNow() from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/FFmpegUtil.h"
#include "engine/PolicyClock.h"

namespace orbelle {

class Output;

// How long a lost destination waits before each new attempt: 2 s, growing
// by half after each failed one, up to 60 s, spread by up to a tenth either
// way so that destinations lost together do not all come back at once.
class RetryWaits {
 public:
  static constexpr std::chrono::milliseconds kFirst{2000};
  static constexpr std::chrono::milliseconds kLongest{60000};

  // `spread` answers, for each wait, where it falls in the spread: from 0 (a
  // tenth shorter) to 1 (a tenth longer).
  RetryWaits(PolicyClock clock, std::function<double()> spread);
  // The spread drawn from a generator seeded with `seed`.
  explicit RetryWaits(uint32_t seed, PolicyClock clock = steadyClock());
  // The wait before the next attempt, which is due at its end; each call
  // counts one more failure.
  std::chrono::milliseconds next();
  // The next attempt is due at once (the user asked); the failures still
  // count.
  void reconnectNow() { retryAt_ = clock_(); }
  // A connection went live: the next loss starts from the first wait.
  void reset() { failures_ = 0; }
  PolicyTime retryAt() const { return retryAt_; }
  // Whole seconds until the next attempt, rounded up; 0 once it is due.
  int secondsToRetry() const;

 private:
  const PolicyClock clock_;
  const std::function<double()> spread_;
  int failures_ = 0;
  PolicyTime retryAt_{};
};

class Destination {
 public:
  enum class State { Connecting, Live, Reconnecting, Refused, Stopped };
  struct Status {
    State state = State::Connecting;
    uint64_t bytesWritten = 0;  // over all its connections
    int secondsToRetry = 0;     // while Reconnecting
    std::string reason;         // why it was last lost, or refused
  };

  // `makeOutput` gives a publication output with the session's streams, not
  // yet opened; `wantKeyFrame` asks the encoder for one (a new connection
  // starts at it). `shownAddress` is what the log may say (the key masked).
  Destination(std::string name, std::string shownAddress,
              std::function<std::shared_ptr<Output>()> makeOutput,
              std::function<void()> wantKeyFrame);
  ~Destination();  // as finish() with no time for the tail
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  void start();
  // Takes the packet's contents (see Output::deliver) when live; drops them
  // otherwise. Never blocks on the connection.
  void deliver(AVPacket* packet);
  void reconnectNow();
  // Ends the connecting thread, then sends what is queued while `giveUp`
  // answers false and closes the connection.
  void finish(std::function<bool()> giveUp);
  Status status() const;
  const std::string& name() const { return name_; }

 private:
  void run();
  void log(const std::string& text) const;

  const std::string name_;
  const std::string shownAddress_;
  const std::function<std::shared_ptr<Output>()> makeOutput_;
  const std::function<void()> wantKeyFrame_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<Output> live_;        // guarded by mutex_: taking packets
  std::shared_ptr<Output> connecting_;  // guarded by mutex_
  State state_ = State::Connecting;     // guarded by mutex_
  std::string reason_;                  // guarded by mutex_
  uint64_t replacedBytes_ = 0;          // guarded by mutex_
  RetryWaits waits_;                    // guarded by mutex_
  bool lost_ = false;                   // guarded by mutex_: live_ failed
  bool now_ = false;                    // guarded by mutex_: reconnect at once
  bool stopping_ = false;               // guarded by mutex_
  std::atomic<uint64_t> picturesNotSent_{0};
  std::thread thread_;
};

}  // namespace orbelle
