#pragma once
// A spinning progress indicator: twelve spokes turning while animated,
// nothing drawn when stopped, and no background of its own, so it can sit
// over the preview.

#include <QBasicTimer>
#include <QWidget>

namespace orbelle {

class ProgressIndicator : public QWidget {
  Q_OBJECT

 public:
  explicit ProgressIndicator(QWidget* parent = nullptr);

  // UI thread.
  void startAnimation();
  void stopAnimation();
  bool isAnimating() const { return timer_.isActive(); }

  QSize sizeHint() const override { return {32, 32}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  QBasicTimer timer_;
  int step_ = 0;
};

}  // namespace orbelle
