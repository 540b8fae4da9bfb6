/*
 * A timer moves the current step on by one spoke every 80 ms, and each repaint draws the whole
 * wheel from that step. The running timer is also the sign that there is something to draw.
 */
#include "app/ui/ProgressIndicator.h"

#include <QPainter>
#include <QTimerEvent>

namespace orbelle {

namespace {
constexpr int kSpokes = 12;
constexpr int kStepMs = 80;
}  // namespace

ProgressIndicator::ProgressIndicator(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_NoSystemBackground);
  setAutoFillBackground(false);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ProgressIndicator::startAnimation() {
  // Starting an active timer again would restart its interval and delay the next step.
  if (!timer_.isActive()) timer_.start(kStepMs, this);
  update();
}

void ProgressIndicator::stopAnimation() {
  timer_.stop();
  // Erases the last spokes, since painting now finds the timer stopped.
  update();
}

void ProgressIndicator::timerEvent(QTimerEvent* event) {
  if (event->timerId() != timer_.timerId()) return QWidget::timerEvent(event);
  step_ = (step_ + 1) % kSpokes;
  update();
}

void ProgressIndicator::paintEvent(QPaintEvent*) {
  if (!isAnimating()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal side = qMin(width(), height());
  painter.translate(width() / 2.0, height() / 2.0);
  // Spokes are drawn in a 32-unit square; a 64-pixel side doubles them.
  painter.scale(side / 32.0, side / 32.0);
  QColor color = palette().color(QPalette::WindowText);
  for (int i = 0; i < kSpokes; ++i) {
    // The spoke at the current step is darkest; the others fade behind it.
    const int age = (step_ - i + kSpokes) % kSpokes;
    // At step 0, spoke 11 has age 1 and alpha 11/12, spoke 1 age 11 and alpha 1/12.
    color.setAlphaF(1.0 - age / double(kSpokes));
    painter.setPen(QPen(color, 3, Qt::SolidLine, Qt::RoundCap));
    painter.save();
    painter.rotate(i * 360.0 / kSpokes);
    painter.drawLine(QPointF(0, -7), QPointF(0, -13));
    painter.restore();
  }
}

}  // namespace orbelle
