/*
 * Resolves a host name with getaddrinfo on a detached thread and hands the first address, as
 * numeric text, to a waiter. The constructor takes a slot in a process-wide count before it starts
 * the thread. The thread stores its result in the shared state and wakes wait(), which cancel() or
 * the deadline can end sooner.
 */
#include "engine/NameResolution.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

namespace orbelle {
namespace {

std::atomic<int> pending{0};

NameResolution::Result resolve(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  NameResolution::Result result;
  const std::string service = std::to_string(port > 0 ? port : 0);
  const int r = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (r != 0 || !found) {
    result.outcome = NameResolution::Outcome::Failed;
    result.reason = r != 0 ? gai_strerror(r) : "no address";
    return result;
  }
  char text[NI_MAXHOST] = {};
  const int n =
      getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  freeaddrinfo(found);
  if (n != 0) {
    result.outcome = NameResolution::Outcome::Failed;
    result.reason = gai_strerror(n);
    return result;
  }
  result.outcome = NameResolution::Outcome::Resolved;
  result.numericHost = text;
  return result;
}

}  // namespace

NameResolution::NameResolution(const std::string& host, int port)
    : state_(std::make_shared<State>()) {
  // Adding first and checking the old value keeps two racing callers from both taking the last
  // slot: 3 passes, 4 is put back.
  if (pending.fetch_add(1) >= kMostPending) {
    pending.fetch_sub(1);
    return;
  }
  started_ = true;
  std::thread([state = state_, host, port] {
    Result result = resolve(host, port);
    {
      std::lock_guard lock(state->mutex);
      state->finished = true;
      state->result = std::move(result);
    }
    state->done.notify_all();
    // The slot is held until the resolver returns, even when the waiter has long given up.
    pending.fetch_sub(1);
  }).detach();
}

NameResolution::Result NameResolution::wait(std::chrono::steady_clock::time_point deadline) {
  if (!started_) return Result{Outcome::Busy, {}, "too many host names are being resolved"};
  std::unique_lock lock(state_->mutex);
  const bool settled = state_->done.wait_until(
      lock, deadline, [&] { return state_->finished || state_->cancelled; });
  // Tested first, so a cancel wins over a result that is already there.
  if (state_->cancelled) return Result{Outcome::Cancelled, {}, {}};
  if (!settled) return Result{Outcome::TimedOut, {}, {}};
  return state_->result;
}

void NameResolution::cancel() {
  {
    // Set under the mutex, or a waiter about to sleep could miss the wake-up.
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
  }
  state_->done.notify_all();
}

}  // namespace orbelle
