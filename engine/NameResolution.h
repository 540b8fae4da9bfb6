#pragma once
// A host name resolved on a thread of its own, which whoever waits for it can
// leave behind: getaddrinfo cannot be interrupted, and a resolver that never
// answers must not hold a stop, a quit or the next start.
//
// At most kMostPending resolutions run at once in the process; a stuck
// resolver costs a parked thread each, not an unbounded number of them.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace orbelle {

class NameResolution {
 public:
  static constexpr int kMostPending = 4;

  enum class Outcome { Resolved, Failed, Cancelled, TimedOut, Busy };
  struct Result {
    Outcome outcome = Outcome::Failed;
    std::string numericHost;  // when Resolved: the first address found
    std::string reason;       // when Failed: the resolver's words
  };

  // Starts resolving `host` on a new detached thread. Any thread.
  NameResolution(const std::string& host, int port);
  // Leaves the resolving thread behind if it still runs.
  ~NameResolution() = default;
  NameResolution(const NameResolution&) = delete;
  NameResolution& operator=(const NameResolution&) = delete;

  // Waits until the name is resolved, the resolver fails, cancel() is called
  // or `deadline` passes. The waiting thread; one waiter.
  Result wait(std::chrono::steady_clock::time_point deadline);

  // Any thread, any number of times: makes wait() answer Cancelled at once.
  void cancel();

 private:
  // Shared with the resolving thread, which may outlive this object.
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;   // guarded by mutex
    bool cancelled = false;  // guarded by mutex
    Result result;           // guarded by mutex
  };
  std::shared_ptr<State> state_;
  bool started_ = false;
};

}  // namespace orbelle
