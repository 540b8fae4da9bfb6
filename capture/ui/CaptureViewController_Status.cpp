// The capture screen's status line: while broadcasting, once a second, how
// the broadcast is doing, from the broadcast's health snapshot.

#include "capture/ui/CaptureViewController.h"
#include "ui_CaptureViewController.h"

namespace orbelle {

void CaptureViewController::updateStatusLine() {
  const Broadcast::Health health = broadcast->health();
  if (!health.streaming && !health.reconnecting) {
    ui->broadcastStatus_lbl->hide();
    return;
  }
  statusWindow.add(HealthWindow::Clock::now(), health.engine.bytesWritten,
                   health.engine.picturesEncoded);
  ui->broadcastStatus_lbl->setText(statusLineText(health, statusWindow.kbitPerSecond(),
                                                  statusWindow.picturesPerSecond()));
  ui->broadcastStatus_lbl->show();
}

QString CaptureViewController::statusLineText(const Broadcast::Health& h, double kbitPerSecond,
                                              double picturesPerSecond) {
  QString state;
  if (h.reconnecting) {
    state = h.secondsToRetry > 0
                ? QStringLiteral("Reconnecting in %1 s").arg(h.secondsToRetry)
                : QStringLiteral("Reconnecting now");
  } else {
    state = QStringLiteral("<span style=\"color:#d00000\">\u25CF&nbsp;LIVE</span>");
  }
  const auto count = [](uint64_t n) { return QString::number(static_cast<qulonglong>(n)); };
  return QStringLiteral("%1 %2 &middot; %3&nbsp;kbit/s &middot; %4&nbsp;fps &middot; "
                        "dropped: capture %5, encoder %6, network %7 &middot; reconnections %8")
      .arg(state, QString::fromStdString(clockText(h.live)),
           QString::number(kbitPerSecond, 'f', 0), QString::number(picturesPerSecond, 'f', 1),
           count(h.picturesDroppedByCapture), count(h.engine.picturesDropped),
           count(h.engine.picturesNotSent), count(h.reconnections));
}

}  // namespace orbelle
