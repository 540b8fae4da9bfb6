#include "app/OffThread.h"

#include <QTimer>

#include <mutex>

#include "engine/LeftBehind.h"

namespace orbelle::offThread {
namespace {

class Waiter;

// Between the work's thread and the window's: whom to tell of the end.
struct Mailbox {
  std::mutex mutex;
  Waiter* waiter = nullptr;  // guarded by mutex: null once it has gone
};

// Lives on the window's thread, a child of the caller's object, until the
// call is settled.
class Waiter final : public QObject {
 public:
  Waiter(QObject* context, std::shared_ptr<Mailbox> box, std::chrono::milliseconds bound,
         std::function<void()> answered, std::function<void(const QString&)> failed)
      : QObject(context),
        box_(std::move(box)),
        bound_(bound),
        answered_(std::move(answered)),
        failed_(std::move(failed)) {
    std::lock_guard lock(box_->mutex);
    box_->waiter = this;
  }
  ~Waiter() override {
    std::lock_guard lock(box_->mutex);
    box_->waiter = nullptr;
  }

  void wait(std::shared_ptr<leftBehind::Started> started) {
    started_ = std::move(started);
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &Waiter::giveUp);
    timer_.start(bound_);
  }

  void answer() {
    if (settled_) return;
    settled_ = true;
    timer_.stop();
    deleteLater();
    answered_();
  }

  void fail(const QString& why) {
    settled_ = true;
    deleteLater();
    failed_(why);
  }

 private:
  void giveUp() {
    // Ended meanwhile: its answer is on its way.
    if (settled_ || !started_->leave()) return;
    fail(QStringLiteral("its disk has not answered within %1 s")
             .arg(std::chrono::duration_cast<std::chrono::seconds>(bound_).count()));
  }

  const std::shared_ptr<Mailbox> box_;
  const std::chrono::milliseconds bound_;
  const std::function<void()> answered_;
  const std::function<void(const QString&)> failed_;
  std::shared_ptr<leftBehind::Started> started_;
  QTimer timer_;
  bool settled_ = false;
};

}  // namespace

void call(QObject* context, std::chrono::milliseconds bound, std::function<void()> work,
          std::function<void()> answered, std::function<void(const QString& why)> failed) {
  auto box = std::make_shared<Mailbox>();
  auto* waiter = new Waiter(context, box, bound, std::move(answered), std::move(failed));
  auto started = leftBehind::start(std::move(work), [box] {
    std::lock_guard lock(box->mutex);
    // A receiver deleted before the call comes takes its posted calls with it.
    if (Waiter* w = box->waiter)
      QMetaObject::invokeMethod(
          w, [w] { w->answer(); }, Qt::QueuedConnection);
  });
  if (!started) {
    // Said after the caller's own call has returned, as an answer would be.
    QMetaObject::invokeMethod(
        waiter,
        [waiter] {
          waiter->fail(
              QStringLiteral("no thread could be made for it (the system's limit on threads)"));
        },
        Qt::QueuedConnection);
    return;
  }
  waiter->wait(std::move(started));
}

}  // namespace orbelle::offThread
