#pragma once
// One place the encoded broadcast is published: the service's channel or one
// more destination beside it, all alike. Each has its own output
// (connection, queue, thread, counters) and a loop of its own that connects
// it, notices when it is lost, aborts the lost connection (a server that
// still holds the stream name for it takes a new one only after it left;
// see PublicationOutput::abortConnection for when the abort waits for the
// path to come back), waits as its RetryPolicy says (and, while the network
// is down, for the network) and connects again; so nothing one publication
// does costs the encoders or the others anything.
//
// Whether it is live, lost or connecting again is this object's alone: the
// session, the broadcast, the screen and the tools read it here.
//
// A server that refuses the publication for a reason a person must fix (the
// key refused, a certificate not trusted, an SRT listener that turns down
// the passphrase or the stream id) is not asked again by itself; one
// that refuses for a reason that passes (a name still held, a server
// restarting) is asked again on the policy's spacing. Either way
// reconnectNow() tries at once.
//
// Threads: deliver() from the session's fan-out, one at a time; start() and
// finish() from the session's start and stop; frameArrived() from the frame
// calls; status(), reconnectNow() and the readings from any thread. The
// `lost` and `attemptEnded` hooks are called under this publication's lock
// (so they must only hand the news on); the others on the loop's thread with
// no lock of ours held.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <sys/socket.h>

#include "engine/FFmpegUtil.h"
#include "engine/PublicationSocket.h"
#include "engine/RetryPolicy.h"

namespace orbelle {

class PublicationOutput;

class Publication {
 public:
  enum class State { Connecting, Live, Reconnecting, Refused, Stopped };
  struct Status {
    State state = State::Connecting;
    uint64_t bytesWritten = 0;   // over all its connections
    int secondsToRetry = 0;      // while Reconnecting or Refused (0: only when asked)
    std::string reason;          // why it was last lost, refused or failed
    uint64_t attempts = 0;       // to connect again since it was last live
    uint64_t reconnections = 0;  // of them, those that went live
    // While it waits: the system has no route to its server (or its last
    // attempt found none), which is not the server's doing. It then makes
    // no attempt until the network changes.
    bool networkDown = false;
  };
  // What the status says while the network is down.
  static constexpr const char* kNetworkDown = "the network is down: waiting for it";

  struct Hooks {
    // A publication output with the session's streams, not yet opened.
    std::function<std::shared_ptr<PublicationOutput>()> makeOutput;
    // A new connection starts at a key frame, and one that caught up after
    // pictures were left out goes on from one: the encoder may be asked.
    std::function<void()> wantKeyFrame;
    // The live connection was found lost (once per loss), with the writer's
    // code. Called under this publication's lock, so that whoever reads the
    // status afterwards finds the hook already done; it must only hand the
    // news on and never call back into this publication.
    std::function<void(int error)> lost = {};
    // After each attempt the loop made again (not the first), with whether
    // it went live. Called under this publication's lock, as `lost` is.
    std::function<void(bool live)> attemptEnded = {};
    // Counts the pictures its queue left out; its own when null.
    std::atomic<uint64_t>* picturesNotSent = nullptr;
    // Whether a refusal the user must fix stops the automatic attempts (a
    // destination's); the channel's publication is tried again regardless.
    bool refusalsFinal = true;
  };

  // `shownAddress` is what the log may say (the key masked); an empty
  // `name` is the channel's, said as such.
  Publication(std::string name, std::string shownAddress, Hooks hooks,
              std::shared_ptr<RetryPolicy> policy);
  ~Publication();  // as finish() with no time for the tail
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;

  // Starts the loop: with `open`, a connection already live (the channel's
  // first start), else by connecting. False when no thread could be made for
  // it: it is then Refused, and says why.
  bool start(std::shared_ptr<PublicationOutput> open = nullptr);
  // Takes the packet's contents (see Output::deliver) when live; drops them
  // otherwise. Never blocks on the connection. Answers the error that lost
  // the connection once, on the first delivery after the loss; 0 otherwise.
  int deliver(AVPacket* packet);
  // A captured frame arrived: while the publication waits to connect again,
  // its policy may begin an attempt with it.
  void frameArrived();
  void reconnectNow();
  // The system's network changed (NetworkWatch.h), with whether something
  // came up. A destination that waits then tries at once; the channel's
  // publication at the first captured frame its spacing allows. Either
  // makes no attempt while the route to its server is gone.
  void networkChanged(bool cameUp);
  // Whether it takes packets now (live, not lost).
  bool takesPackets() const;
  // The live connection's output, or null.
  std::shared_ptr<PublicationOutput> live() const;
  // Ends the loop, then sends what is queued while `giveUp` answers false
  // and closes the connection. Answers why the live connection failed
  // meanwhile (its end could not be written), or empty.
  std::string finish(std::function<bool()> giveUp);
  // Any thread, before finish() when the publication ends alone (taken off a
  // live session, whose own stop request would cut it otherwise): no attempt
  // begins after it, and one under way is cut at once, so that finish() waits
  // only for the queue's tail.
  void stopConnecting();
  // A loss that the loop has not yet closed reads as Reconnecting already.
  Status status() const;
  const std::string& name() const { return name_; }

 private:
  // The loop's steps. Each answers false when a stop ended the loop.
  void run(std::shared_ptr<PublicationOutput> open);
  // Connects a new output; answers it live, or null after noting why not.
  bool connect(std::shared_ptr<PublicationOutput>& output, bool first);
  // Waits while `output` stays live, then closes it.
  bool stayLive(std::shared_ptr<PublicationOutput> output);
  // Waits until the policy, the user or a frame begins the next attempt.
  bool waitForNextAttempt();
  // Under mutex_: notes a loss of the live connection once.
  void noteLost(int error);
  // Under mutex_: whether the route to the server is gone, as far as the
  // last connection tells; updates networkDown_.
  bool lookAtNetwork();
  void log(const std::string& text) const;

  const std::string name_;
  const std::string shownAddress_;
  const Hooks hooks_;
  const std::shared_ptr<RetryPolicy> policy_;  // used under mutex_

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<PublicationOutput> live_;        // guarded by mutex_: taking packets
  std::shared_ptr<PublicationOutput> connecting_;  // guarded by mutex_
  State state_ = State::Connecting;                // guarded by mutex_
  std::string reason_;                             // guarded by mutex_
  uint64_t replacedBytes_ = 0;                     // guarded by mutex_
  uint64_t attempts_ = 0;                          // guarded by mutex_
  uint64_t reconnections_ = 0;                     // guarded by mutex_
  bool lost_ = false;                              // guarded by mutex_: live_ failed
  int lossUnreported_ = 0;                         // guarded by mutex_: for the next deliver()
  bool now_ = false;                               // guarded by mutex_: attempt at once
  bool stopping_ = false;                          // guarded by mutex_
  // A lost connection whose route was gone, kept until a new one reaches
  // the server (PublicationOutput::abortWhenConnected).
  std::shared_ptr<PublicationOutput> keptLost_;  // guarded by mutex_
  // A lost connection aborted while its path may have been broken: the
  // next connection that reaches the server knocks on it
  // (PublicationOutput::knockWhenConnected).
  std::optional<FoundSocket> knock_;  // guarded by mutex_
  // The server the last connection went to, for the route's check.
  std::optional<std::pair<sockaddr_storage, socklen_t>> server_;  // guarded by mutex_
  bool networkDown_ = false;                                      // guarded by mutex_
  bool unreachable_ = false;  // guarded by mutex_: the last attempt found no route
  bool networkBack_ = false;  // guarded by mutex_: for the next attempt's log line
  std::atomic<uint64_t> ownNotSent_{0};
  std::thread thread_;
};

}  // namespace orbelle
