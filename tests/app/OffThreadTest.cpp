// File-system calls for the window's thread, made off it: their answer
// comes back on the caller's thread, or, once the bound has passed, the
// reason there is none, and the call is left behind until it ends.

#include "app/OffThread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/LeftBehind.h"

namespace orbelle {
namespace {

using namespace std::chrono_literals;

// The event loop the answers are queued to; one for the whole program.
QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "app_settings_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// Turns the event loop until `done` or a bound never reached when all is
// well.
bool turnUntil(const std::function<bool()>& done) {
  QEventLoop loop;
  QTimer bound;
  bound.setSingleShot(true);
  QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
  bound.start(60s);
  while (!done() && bound.isActive()) loop.processEvents(QEventLoop::WaitForMoreEvents);
  return done();
}

class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

TEST(OffThread, TheAnswerComesBackOnTheCallersThread) {
  application();
  QObject context;
  std::optional<int> answer;
  QString why = "not called";
  std::thread::id answeredOn, workedOn;
  callOffThread<int>(
      &context, 60s,
      [&workedOn] {
        workedOn = std::this_thread::get_id();
        return 42;
      },
      [&](std::optional<int> a, const QString& w) {
        answer = a;
        why = w;
        answeredOn = std::this_thread::get_id();
      });
  ASSERT_TRUE(turnUntil([&] { return why != "not called"; }));
  EXPECT_EQ(answer, 42);
  EXPECT_EQ(why, QString());
  EXPECT_EQ(answeredOn, std::this_thread::get_id());
  EXPECT_NE(workedOn, std::this_thread::get_id());
  EXPECT_EQ(leftBehind::running(), 0);
}

TEST(OffThread, PastItsBoundACallIsLeftBehindAndSaidInWords) {
  application();
  QObject context;
  Gate disk;
  int calls = 0;
  std::optional<int> answer = 0;
  QString why;
  callOffThread<int>(
      &context, 0ms,
      [&disk] {
        disk.wait();
        return 1;
      },
      [&](std::optional<int> a, const QString& w) {
        ++calls;
        answer = a;
        why = w;
      });
  ASSERT_TRUE(turnUntil([&] { return calls > 0; }));
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_EQ(why, QStringLiteral("its disk has not answered within 0 s"));
  EXPECT_EQ(leftBehind::running(), 1);
  disk.open();
  EXPECT_TRUE(leftBehind::waitUntilNoneRuns(60s));
  QCoreApplication::processEvents();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace orbelle
