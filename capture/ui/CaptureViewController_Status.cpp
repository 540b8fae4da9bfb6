// The capture screen's status line: from the start press to the stop, once a
// second, how the broadcast is doing, from the broadcast's health snapshot.

#include <QFile>
#include <QFontMetrics>
#include <QTextDocumentFragment>

#include <algorithm>

#include "capture/ui/CaptureViewController.h"
#include "platform/PrintableText.h"
#include "ui_CaptureViewController.h"

namespace orbelle {

namespace {

// A file's size as a file manager says it, in powers of 1000; `space`
// between the figure and its unit.
QString sizeText(uint64_t bytes, const QString& space = QStringLiteral("&nbsp;")) {
  const double b = static_cast<double>(bytes);
  if (bytes < 1000)
    return QStringLiteral("%1%2bytes").arg(static_cast<qulonglong>(bytes)).arg(space);
  if (b < 999.95e3) return QStringLiteral("%1%2kB").arg(b / 1e3, 0, 'f', 1).arg(space);
  if (b < 999.95e6) return QStringLiteral("%1%2MB").arg(b / 1e6, 0, 'f', 1).arg(space);
  return QStringLiteral("%1%2GB").arg(b / 1e9, 0, 'f', 2).arg(space);
}

// Long enough for what failed and why; short enough for two lines of the
// label.
constexpr qsizetype kRecordingErrorChars = 90;

// The start and the end of a long text, the middle left out: an error says
// what failed first and why last.
QString cutInTheMiddle(const QString& text, qsizetype chars) {
  if (text.size() <= chars) return text;
  qsizetype head = (chars - 1) / 2, tail = chars - 1 - head;
  if (text.at(head - 1).isHighSurrogate()) --head;
  if (text.at(text.size() - tail).isLowSurrogate()) --tail;
  return text.left(head) + QChar(0x2026) + text.right(tail);
}

// The status line's text with the recording's reason whole, where the line
// cut it in its middle.
QString wholeReasons(const QString& text, const Broadcast::Health& h) {
  if (h.recording || h.recordingError.empty()) return text;
  const QString reason = QString::fromStdString(h.recordingError).simplified();
  const QString cut = cutInTheMiddle(reason, kRecordingErrorChars);
  if (cut == reason) return text;
  QString whole = text;
  return whole.replace(QStringLiteral("Recording stopped: ") + cut.toHtmlEscaped(),
                       QStringLiteral("Recording stopped: ") + reason.toHtmlEscaped());
}

}  // namespace

QString CaptureViewController::savedRecordingText(const QString& fileName, uint64_t bytes,
                                                  const QString& stoppedBecause) {
  QString text =
      QStringLiteral("Saved %1 (%2)").arg(fileName, sizeText(bytes, QStringLiteral(" ")));
  if (!stoppedBecause.isEmpty())
    text += QStringLiteral("; it stopped early: %1").arg(stoppedBecause.simplified());
  return text;
}

QString CaptureViewController::disconnectReasonText(const Broadcast::Health& h) {
  if (!h.reconnecting || h.attemptReason.empty()) return {};
  // Line breaks and tabs become spaces first, then what could drive the
  // line "?".
  const QString words = QString::fromStdString(
      printableText(QString::fromStdString(h.attemptReason).simplified().toStdString()));
  return h.attempts > 0
             ? QStringLiteral("Attempt %1: %2").arg(static_cast<qulonglong>(h.attempts)).arg(words)
             : QStringLiteral("Lost: %1").arg(words);
}

void CaptureViewController::updateStatusLine() {
  const Broadcast::Health health = broadcast->health();
  // The panel says what the last attempt met, and offers one at once.
  showInterruptionReason(disconnectReasonText(health));
  ui->reconnectPublication_btn->setEnabled(health.reconnecting && health.secondsToRetry > 0);
  if (broadcast->state() != Broadcast::State::Connecting && !health.streaming &&
      !health.reconnecting) {
    ui->broadcastStatus_lbl->hide();
    return;
  }
  const auto now = HealthWindow::Clock::now();
  updateDestinationLines(health);
  std::optional<double> kbitPerSecond, picturesPerSecond;
  if (health.streaming) {
    statusWindow.add(now, health.engine.bytesWritten, health.engine.picturesEncoded);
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
  // A file that appeared under the recording's name before it opened left
  // it the next free one: the folder's line names the file really written.
  if (!health.recordingPath.empty()) {
    const QString path = QFile::decodeName(QByteArray::fromStdString(health.recordingPath));
    if (!recordingFile.isEmpty() && path != recordingFile) {
      recordingFile = path;
      showRecordingFolder();
    }
  }
  ui->rateGraph->add(0, now, {health.streaming && !health.reconnecting, kbitPerSecond});
  noteForReport(health);
  const QString text = statusLineText(health, kbitPerSecond, picturesPerSecond, statusChannel,
                                      cannotKeepUp(health), sendsChosenSize_);
  showStatusLine(text, health);
}

void CaptureViewController::showStatusLine(const QString& text, const Broadcast::Health& health) {
  ui->broadcastStatus_lbl->setText(text);
  // Screen readers say the line itself; its name stays "Broadcast status".
  // The label may have to cut a long reason, or wrap past its height: its
  // tooltip and accessible description say it whole.
  const QString whole = QTextDocumentFragment::fromHtml(wholeReasons(text, health)).toPlainText();
  ui->broadcastStatus_lbl->setAccessibleDescription(whole);
  ui->broadcastStatus_lbl->setToolTip(Qt::convertFromPlainText(whole, Qt::WhiteSpaceNormal));
  ui->broadcastStatus_lbl->show();
  placeRateGraph();
}

// The reason wraps: the panel grows upwards, over the preview's foot, its
// lower edge kept where the layout put it so that nothing below it moves.
// Past kReasonLines lines the end is cut; the tooltip and the accessible
// description always hold the whole reason.
void CaptureViewController::showInterruptionReason(const QString& text) {
  QLabel* label = ui->disconnectReason_lbl;
  QWidget* panel = ui->disconnectPanel;
  constexpr int kReasonLines = 4;
  const int width = label->width();
  const int line = QFontMetrics(label->font()).lineSpacing();
  const int most = kReasonLines * line;
  QString shown = text;
  label->setText(shown);
  for (int room = QFontMetrics(label->font()).horizontalAdvance(text);
       label->heightForWidth(width) > most && room > width;) {
    room = room * 9 / 10;
    shown = QFontMetrics(label->font()).elidedText(text, Qt::ElideRight, room);
    label->setText(shown);
  }
  label->setToolTip(text.isEmpty() ? QString()
                                   : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal));
  label->setAccessibleDescription(text);
  const int height = std::max(label->heightForWidth(width), line);
  const QRect was = panel->geometry();
  const int panelHeight =
      std::max(label->y() + height + 2, ui->reconnectPublication_btn->geometry().bottom() + 7);
  panel->setGeometry(was.x(), was.bottom() + 1 - panelHeight, was.width(), panelHeight);
  label->resize(width, height);
}

bool CaptureViewController::cannotKeepUp(const Broadcast::Health& health) {
  // The capture's queue drops pictures when the encoder, in its delivery,
  // is behind: for lack of time. The encoder's own drops are repeated or
  // backwards capture times, which no faster computer mends.
  return keepUp_.add(health.picturesDroppedByCapture);
}

QString CaptureViewController::statusLineText(const Broadcast::Health& h,
                                              std::optional<double> kbitPerSecond,
                                              std::optional<double> picturesPerSecond,
                                              const QString& channel, bool cannotKeepUp,
                                              bool sizeCanBeChosen) {
  // The channel's name comes from the service: through the log's filter,
  // then escaped for the rich text.
  const QString name =
      channel.isEmpty() ? QString()
                        : QString::fromStdString(printableText(channel.simplified().toStdString()))
                                  .toHtmlEscaped() +
                              QStringLiteral(": ");
  // Until the first bytes have gone out, nothing is live yet, and every
  // figure would be a zero.
  if (!h.reconnecting && (!h.streaming || h.engine.bytesWritten == 0))
    return name + QStringLiteral("Connecting\u2026");

  const QString live = QString::fromStdString(clockText(h.live));
  QStringList first;
  if (h.reconnecting) {
    // A network that is down is no server's refusal: nothing is tried until
    // it changes, so there is no wait to count.
    first << (h.networkDown          ? QString::fromUtf8(Publication::kNetworkDown)
              : h.secondsToRetry > 0 ? QStringLiteral("Reconnecting in %1 s").arg(h.secondsToRetry)
                                     : QStringLiteral("Reconnecting now"))
          << live;
  } else {
    first << QStringLiteral("<span style=\"color:#d00000\">\u25CF&nbsp;LIVE</span> %1").arg(live);
    // What goes out: the camera's encoded size, whatever the preview's list
    // shows, or the list's when the encoder settings send it.
    // The rate asked of the camera beside the pictures that went out a
    // second: the two differ when the computer or the camera cannot keep up.
    if (h.sentWidth > 0 && h.sentHeight > 0)
      first << QStringLiteral("%1\u00D7%2").arg(h.sentWidth).arg(h.sentHeight)
            << QStringLiteral("%1&nbsp;fps asked").arg(h.sentFps);
    if (kbitPerSecond) first << QStringLiteral("%1&nbsp;kbit/s").arg(*kbitPerSecond, 0, 'f', 0);
    if (picturesPerSecond && h.sentWidth > 0)
      first << QStringLiteral("%1&nbsp;pictures/s sent").arg(*picturesPerSecond, 0, 'f', 1);
  }

  const auto count = [](uint64_t n) { return QString::number(static_cast<qulonglong>(n)); };
  const QString drops = QStringLiteral(
      "dropped: capture %1&nbsp;pictures, %2&nbsp;sound &middot; encoder %3 &middot; network %4");
  const QString second =
      drops.arg(count(h.picturesDroppedByCapture), count(h.soundDroppedByCapture),
                count(h.engine.picturesDropped), count(h.engine.picturesNotSent)) +
      (h.attempts > 0 ? QStringLiteral(" &middot; attempts %1").arg(count(h.attempts))
                      : QString()) +
      QStringLiteral(" &middot; reconnections %1").arg(count(h.reconnections));
  QString text = name + first.join(QStringLiteral(" &middot; ")) + QStringLiteral("<br>") + second;
  // A remedy the user can follow: a smaller picture only when the size
  // chosen is the one sent.
  if (cannotKeepUp) {
    text += QStringLiteral("<br><span style=\"color:#b35c00\">") +
            (sizeCanBeChosen
                 ? QStringLiteral("The computer cannot keep up: choose a faster preset or a "
                                  "smaller picture")
                 : QStringLiteral("The computer cannot keep up: choose a faster preset or a "
                                  "lower frame rate")) +
            QStringLiteral("</span>");
  }

  // The recording, when there is one, keeps going through a loss: it says
  // so while reconnecting too, and what a disk too slow for it cost. The
  // reason it stopped comes from the system (a path, a disk's message):
  // escaped, and cut to fit.
  if (h.recording) {
    text += QStringLiteral("<br>Recording ") + sizeText(h.recordingBytes);
    if (const uint64_t leftOut = h.recordingPicturesLeftOut; leftOut > 0) {
      const QString pictures =
          leftOut == 1 ? QStringLiteral("picture") : QStringLiteral("pictures");
      text += QStringLiteral(" &middot; %1&nbsp;%2 not recorded: the disk is too slow")
                  .arg(count(leftOut), pictures);
    }
  } else if (!h.recordingError.empty()) {
    const QString reason =
        cutInTheMiddle(QString::fromStdString(h.recordingError).simplified(), kRecordingErrorChars);
    text += QStringLiteral("<br>Recording stopped: ") + reason.toHtmlEscaped();
  }
  return text;
}

}  // namespace orbelle
