// The capture screen's status line: from the start press to the stop, once a
// second, how the broadcast is doing, from the broadcast's health snapshot.

#include <QTextDocumentFragment>

#include "capture/ui/CaptureViewController.h"
#include "ui_CaptureViewController.h"

namespace orbelle {

void CaptureViewController::updateStatusLine() {
  const Broadcast::Health health = broadcast->health();
  if (!isConnecting && !health.streaming && !health.reconnecting) {
    ui->broadcastStatus_lbl->hide();
    return;
  }
  std::optional<double> kbitPerSecond, picturesPerSecond;
  if (health.streaming) {
    statusWindow.add(HealthWindow::Clock::now(), health.engine.bytesWritten,
                     health.engine.picturesEncoded);
    if (++statusReadings >= 2) {
      kbitPerSecond = statusWindow.kbitPerSecond();
      picturesPerSecond = statusWindow.picturesPerSecond();
    }
  } else {
    // Lost: the readings from before the loss say nothing of the link that
    // comes back; the rates are measured afresh once it publishes again.
    statusWindow = HealthWindow();
    statusReadings = 0;
  }
  const QString text = statusLineText(health, kbitPerSecond, picturesPerSecond);
  ui->broadcastStatus_lbl->setText(text);
  // Screen readers say the line itself; its name stays "Broadcast status".
  ui->broadcastStatus_lbl->setAccessibleDescription(
      QTextDocumentFragment::fromHtml(text).toPlainText());
  ui->broadcastStatus_lbl->show();
}

QString CaptureViewController::statusLineText(const Broadcast::Health& h,
                                              std::optional<double> kbitPerSecond,
                                              std::optional<double> picturesPerSecond) {
  // Until the first bytes have gone out, nothing is live yet, and every
  // figure would be a zero.
  if (!h.reconnecting && (!h.streaming || h.engine.bytesWritten == 0))
    return QStringLiteral("Connecting\u2026");

  const QString live = QString::fromStdString(clockText(h.live));
  QStringList first;
  if (h.reconnecting) {
    first << (h.secondsToRetry > 0 ? QStringLiteral("Reconnecting in %1 s").arg(h.secondsToRetry)
                                   : QStringLiteral("Reconnecting now"))
          << live;
  } else {
    first << QStringLiteral("<span style=\"color:#d00000\">\u25CF&nbsp;LIVE</span> %1").arg(live);
    // What goes out: the camera's encoded size, whatever the preview's list
    // shows.
    if (h.sentWidth > 0 && h.sentHeight > 0)
      first << QStringLiteral("%1\u00D7%2").arg(h.sentWidth).arg(h.sentHeight)
            << QStringLiteral("%1&nbsp;fps").arg(h.sentFps);
    if (kbitPerSecond) first << QStringLiteral("%1&nbsp;kbit/s").arg(*kbitPerSecond, 0, 'f', 0);
    if (picturesPerSecond && h.sentWidth > 0)
      first << QStringLiteral("%1&nbsp;pictures/s").arg(*picturesPerSecond, 0, 'f', 1);
  }

  const auto count = [](uint64_t n) { return QString::number(static_cast<qulonglong>(n)); };
  const QString drops = QStringLiteral(
      "dropped: capture %1&nbsp;pictures, %2&nbsp;sound &middot; encoder %3 &middot; network %4");
  const QString second =
      drops.arg(count(h.picturesDroppedByCapture), count(h.soundDroppedByCapture),
                count(h.engine.picturesDropped), count(h.engine.picturesNotSent)) +
      QStringLiteral(" &middot; reconnections %1").arg(count(h.reconnections));
  return first.join(QStringLiteral(" &middot; ")) + QStringLiteral("<br>") + second;
}

}  // namespace orbelle
