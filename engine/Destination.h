#pragma once
// One place the encoded broadcast is published: the service's channel or one
// more destination beside it. Each has its own output (connection, queue,
// thread, counters) and a loop of its own that connects it, notices when it
// is lost, closes the lost connection at once (a server that still holds
// the stream name for it takes a new one only after it left), waits as its
// RetryPolicy says and connects again; so nothing one publication does costs
// the encoders or the others anything.
//
// A server that refuses the publication for a reason a person must fix (the
// key refused, a certificate not trusted, an SRT listener that turns down
// the passphrase or the stream id) is not asked again by itself; one
// that refuses for a reason that passes (a name still held, a server
// restarting) is asked again on the policy's spacing. Either way
// reconnectNow() tries at once.
//
// Threads: deliver() from the session's frame calls, one at a time; start()
// and finish() from the session's start and stop; status(), nudge(),
// reconnectNow() and the readings from any thread. The observer is called on
// the loop's thread with no lock of ours held.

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
#include "engine/RetryPolicy.h"

namespace orbelle {

class Output;

class Destination {
 public:
  enum class State { Connecting, Live, Reconnecting, Refused, Stopped };
  struct Status {
    State state = State::Connecting;
    uint64_t bytesWritten = 0;   // over all its connections
    int secondsToRetry = 0;      // while Reconnecting or Refused (0: only when asked)
    std::string reason;          // why it was last lost, refused or failed
    uint64_t attempts = 0;       // to connect again since it was last live
    uint64_t reconnections = 0;  // of them, those that went live
  };

  struct Hooks {
    // A publication output with the session's streams, not yet opened.
    std::function<std::shared_ptr<Output>()> makeOutput;
    // A new connection starts at a key frame: the encoder may be asked.
    std::function<void()> wantKeyFrame;
    // After each attempt the loop made again (not the first), with whether
    // it went live and whether nudge() began it (an attempt nudge() began
    // and a stop cancelled is told as one that failed). Must not call back
    // into this publication.
    std::function<void(bool live, bool begun)> attemptEnded = {};
    // Counts the pictures its queue left out; its own when null.
    std::atomic<uint64_t>* picturesNotSent = nullptr;
    // Whether a refusal the user must fix stops the automatic attempts (a
    // destination's); the channel's publication is tried again regardless.
    bool refusalsFinal = true;
  };

  // `shownAddress` is what the log may say (the key masked); an empty
  // `name` is the channel's, said as such.
  Destination(std::string name, std::string shownAddress, Hooks hooks,
              std::shared_ptr<RetryPolicy> policy);
  ~Destination();  // as finish() with no time for the tail
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  // Starts the loop: with `open`, a connection already live (the channel's
  // first start), else by connecting.
  void start(std::shared_ptr<Output> open = nullptr);
  // Takes the packet's contents (see Output::deliver) when live; drops them
  // otherwise. Never blocks on the connection. Answers the error that lost
  // the connection once, on the first delivery after the loss; 0 otherwise.
  int deliver(AVPacket* packet);
  // Any thread, typically for each captured frame: when the publication
  // waits to reconnect and its policy says an attempt is due, begins one.
  // True when one was begun (attemptEnded then tells how it went).
  bool nudge();
  void reconnectNow();
  // Whether it takes packets now (live, not lost).
  bool takesPackets() const;
  // The live connection's output, or null.
  std::shared_ptr<Output> live() const;
  // Any thread: a name resolution or a connection in progress is abandoned
  // (the session's stop request is set, which bounds the rest).
  void requestStop();
  // Ends the loop, then sends what is queued while `giveUp` answers false
  // and closes the connection. Answers why the live connection failed
  // meanwhile (its end could not be written), or empty.
  std::string finish(std::function<bool()> giveUp);
  Status status() const;
  const std::string& name() const { return name_; }

  // Whether the server's refusal (its own words) is one a person must fix
  // before asking again helps; the rest pass by themselves.
  static bool needsTheUser(const std::string& serverWords);

 private:
  void run(std::shared_ptr<Output> open);
  // Under mutex_: notes a loss of the live connection once.
  void noteLost(int error);
  void log(const std::string& text) const;

  const std::string name_;
  const std::string shownAddress_;
  const Hooks hooks_;
  const std::shared_ptr<RetryPolicy> policy_;  // used under mutex_

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<Output> live_;        // guarded by mutex_: taking packets
  std::shared_ptr<Output> connecting_;  // guarded by mutex_
  State state_ = State::Connecting;     // guarded by mutex_
  std::string reason_;                  // guarded by mutex_
  uint64_t replacedBytes_ = 0;          // guarded by mutex_
  uint64_t attempts_ = 0;               // guarded by mutex_
  uint64_t reconnections_ = 0;          // guarded by mutex_
  bool lost_ = false;                   // guarded by mutex_: live_ failed
  int lossUnreported_ = 0;              // guarded by mutex_: for the next deliver()
  bool now_ = false;                    // guarded by mutex_: attempt at once
  bool nudged_ = false;                 // guarded by mutex_: now_ came from nudge()
  bool stopping_ = false;               // guarded by mutex_
  std::atomic<uint64_t> ownNotSent_{0};
  std::thread thread_;
};

}  // namespace orbelle
