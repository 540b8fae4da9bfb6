#pragma once
// File-system calls for the window's thread, made where it never waits for
// them: a disk that hangs (a network share whose server is gone) holds stat,
// open and mkdir as long as it holds a write, and nothing interrupts them.
// The call runs on a thread of its own (engine/LeftBehind.h); the window is
// told of its answer, queued, or, once its bound has passed, that there was
// none, and the call is left behind.

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace orbelle {

// How long the window waits for a file-system call before it says the
// disk does not answer.
inline constexpr std::chrono::milliseconds kDiskCallWait{10000};

namespace offThread {
// Who calls: the thread of `context`. `work` runs on a thread of its own
// and must own what it needs; `answered` or `failed` (with the reason in
// words) is called once on context's thread, neither when context went
// first.
void call(QObject* context, std::chrono::milliseconds bound, std::function<void()> work,
          std::function<void()> answered, std::function<void(const QString& why)> failed);
}  // namespace offThread

// Runs `work` off the calling thread; `then` gets its answer on
// `context`'s thread, or none and why (the disk did not answer within
// `bound`, no thread could be made). Who calls: the thread of `context`,
// which must own `then`'s captures.
template <typename T>
void callOffThread(QObject* context, std::chrono::milliseconds bound, std::function<T()> work,
                   std::function<void(std::optional<T> answer, const QString& why)> then) {
  // Written by the work's thread before its end is posted, read after it.
  auto answer = std::make_shared<std::optional<T>>();
  offThread::call(
      context, bound, [answer, work = std::move(work)] { *answer = work(); },
      [answer, then] { then(std::move(*answer), QString()); },
      [then](const QString& why) { then(std::nullopt, why); });
}

}  // namespace orbelle
