#pragma once
// The preview view: paints the newest picture of a capture session. The
// session's preview thread converts each picture (to the view's size) and
// keeps it under a lock, then asks for one queued repaint; nothing is
// converted or painted while the view is hidden.

#include <QImage>
#include <QWidget>

#include <atomic>
#include <memory>
#include <mutex>

#include "capture/CaptureSession.h"

namespace orbelle {

class CaptureView : public QWidget {
  Q_OBJECT

 public:
  explicit CaptureView(QWidget* parent = nullptr);
  ~CaptureView() override;

  // Shows this session's pictures from now on (null: none). The view does
  // not keep the session alive; when it goes the view goes blank. UI thread.
  void setCaptureSession(const std::shared_ptr<CaptureSession>& session);
  std::shared_ptr<CaptureSession> captureSession() const { return session_.lock(); }

  // The picture that will be painted next (null when none). Any thread.
  QImage picture() const;
  // How many pictures were taken for painting. Any thread.
  uint64_t pictureCount() const { return pictureCount_.load(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // On the session's preview thread.
  void takePicture(const PixelBuffer& picture);
  void detach();

  std::weak_ptr<CaptureSession> session_;  // UI thread only

  mutable std::mutex mutex_;  // guards picture_
  QImage picture_;

  std::atomic<bool> shown_{false};
  std::atomic<bool> repaintQueued_{false};
  std::atomic<int> boundsWidth_{0}, boundsHeight_{0};
  std::atomic<uint64_t> pictureCount_{0};
};

}  // namespace orbelle
