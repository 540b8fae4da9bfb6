#pragma once
// The real Secret Service behind a gate, as the desktop's prompt holds a call
// (a fresh keyring asking for a new password, a locked one for its own): each
// call waits until the test opens the gate, then goes to the real keyring, or
// is refused as a dismissed prompt would be. A call stopped while it waits
// (the caller gave up) answers as a stopped real call does.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/SecretStore.h"

namespace orbelle::test {

// Every method may be called from any thread; all state is under the mutex.
class HeldKeyring : public Keyring {
 public:
  // Lets the calls waiting now, and every later one, through.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    gate_.notify_all();
  }
  // Holds the calls that come from now on.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  // Calls let through are refused with `reason` instead of reaching the
  // keyring (Locked: as a locked keyring whose prompt was dismissed); none
  // are once `reason` is empty.
  void refuse(std::string reason, SecretStatus status = SecretStatus::Failed) {
    std::lock_guard lock(mutex_);
    if (reason.empty()) {
      refusal_.reset();
      return;
    }
    refusal_ = std::move(reason);
    refusalStatus_ = status;
  }
  // How many calls came, at the gate or through it.
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // How many calls wait at the gate now; how many were stopped there.
  int waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  int stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

  SecretResult store(const std::string& user, const std::string& password,
                     std::stop_token stop) override {
    return held(stop, [&] { return real_.store(user, password, stop); });
  }
  SecretResult clear(std::stop_token stop) override {
    return held(stop, [&] { return real_.clear(stop); });
  }
  SecretResult storeStreamKey(const std::string& id, const std::string& key,
                              std::stop_token stop) override {
    return held(stop, [&] { return real_.storeStreamKey(id, key, stop); });
  }
  SecretResult clearStreamKey(const std::string& id, std::stop_token stop) override {
    return held(stop, [&] { return real_.clearStreamKey(id, stop); });
  }
  SecretResult storeStreamId(const std::string& id, const std::string& streamId,
                             std::stop_token stop) override {
    return held(stop, [&] { return real_.storeStreamId(id, streamId, stop); });
  }
  SecretResult clearStreamId(const std::string& id, std::stop_token stop) override {
    return held(stop, [&] { return real_.clearStreamId(id, stop); });
  }
  SecretContents lookupAll(const std::string& user, std::stop_token stop) override {
    SecretContents read;
    const SecretResult r = held(stop, [&] {
      read = real_.lookupAll(user, stop);
      return SecretResult{read.status, {}, read.reason};
    });
    if (r.status != read.status || r.reason != read.reason) return {r.status, r.reason, {}, {}, {}};
    return read;
  }

 private:
  template <class Call>
  SecretResult held(std::stop_token stop, Call call) {
    {
      std::unique_lock lock(mutex_);
      ++calls_;
      ++waiting_;
      const bool passed = gate_.wait(lock, stop, [this] { return open_; });
      --waiting_;
      if (!passed) {
        ++stopped_;
        return {SecretStatus::Failed, {}, "Operation was cancelled"};
      }
      if (refusal_) return {refusalStatus_, {}, *refusal_};
    }
    return call();
  }

  mutable std::mutex mutex_;
  std::condition_variable_any gate_;
  bool open_ = false;
  std::optional<std::string> refusal_;
  SecretStatus refusalStatus_ = SecretStatus::Failed;
  int calls_ = 0;
  int waiting_ = 0;
  int stopped_ = 0;
  SecretServiceKeyring real_;
};

}  // namespace orbelle::test
