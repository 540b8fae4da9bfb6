/*
 * Pictures travel from a session's preview thread to the screen through one slot, picture_, which
 * each new picture overwrites. The show, hide and resize handlers publish visibility and size as
 * atomics, which takePicture reads instead of the widget. The preview handler is removed before
 * the session is replaced or the view destroyed.
 */
#include "capture/ui/CaptureView.h"

#include <QPainter>

#include "capture/ui/UyvyImage.h"

namespace orbelle {

CaptureView::CaptureView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
}

CaptureView::~CaptureView() { detach(); }

void CaptureView::detach() {
  // Waits for a picture being taken, so none arrives after this.
  if (auto old = session_.lock()) old->setPreviewHandler({});
  session_.reset();
}

void CaptureView::setCaptureSession(const std::shared_ptr<CaptureSession>& session) {
  // Detaching first keeps the old session from refilling picture_ after it is cleared.
  detach();
  {
    std::lock_guard lock(mutex_);
    picture_ = QImage();
  }
  session_ = session;
  if (session) session->setPreviewHandler([this](const PixelBuffer& p) { takePicture(p); });
  update();
}

QImage CaptureView::picture() const {
  std::lock_guard lock(mutex_);
  return picture_;
}

void CaptureView::takePicture(const PixelBuffer& picture) {
  if (!shown_.load()) return;
  // Converted before the lock is taken, so a paint waits only for the move.
  QImage image = imageFromUYVY(picture, QSize(boundsWidth_.load(), boundsHeight_.load()));
  {
    std::lock_guard lock(mutex_);
    picture_ = std::move(image);
  }
  pictureCount_.fetch_add(1);
  // One repaint in flight at a time; it paints whatever is newest by then.
  if (!repaintQueued_.exchange(true)) {
    QMetaObject::invokeMethod(
        this,
        [this] {
          // Cleared before update(), so a picture arriving from here on queues another repaint.
          repaintQueued_ = false;
          update();
        },
        Qt::QueuedConnection);
  }
}

void CaptureView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
  if (session_.expired()) {
    std::lock_guard lock(mutex_);
    picture_ = QImage();
    return;
  }
  const QImage image = picture();
  if (image.isNull()) return;
  // A 1280x720 image in a 400x400 view is drawn 400x225, centred between black bars.
  QRect target(QPoint(), image.size().scaled(size(), Qt::KeepAspectRatio));
  target.moveCenter(rect().center());
  painter.drawImage(target, image);
}

void CaptureView::showEvent(QShowEvent* event) {
  shown_ = true;
  QWidget::showEvent(event);
}

void CaptureView::hideEvent(QHideEvent* event) {
  shown_ = false;
  QWidget::hideEvent(event);
}

void CaptureView::resizeEvent(QResizeEvent* event) {
  boundsWidth_ = width();
  boundsHeight_ = height();
  QWidget::resizeEvent(event);
}

}  // namespace orbelle
