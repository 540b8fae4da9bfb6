// The capture screen's report of the broadcast, and the place of the rate
// graph: from the start to the stop the journal reads each health snapshot
// the status line reads; once the stopped broadcast has closed its
// recording, the report shows under the status line until the next start,
// and goes beside the recording as a text file. The graph takes the height
// left below the lines and the report.

#include <QDateTime>
#include <QFileInfo>
#include <QLayout>
#include <QTextEdit>

#include <algorithm>

#include "capture/ui/CaptureViewController.h"
#include "engine/BroadcastReport.h"
#include "platform/PrintableText.h"
#include "ui_CaptureViewController.h"

namespace orbelle {

namespace {

// Between the areas, and the least of the report's height worth showing.
constexpr int kGap = 4;
constexpr int kLeastReport = 48;

// Whether the widget is meant to show (isVisible() says no for all of them
// while the window itself is not shown).
bool shown(const QWidget* w) { return !w->isHidden(); }

}  // namespace

void CaptureViewController::beginReport(const Broadcast::Plan& plan) {
  reportTimer.stop();
  std::vector<std::string> names;
  for (const PublicationPlan& d : plan.destinations) names.push_back(d.name);
  journal_.begin(
      ui->popupChannels->currentText().simplified().toStdString(), std::move(names),
      QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString());
  ui->broadcastReport_txt->hide();
  ui->broadcastReport_txt->clear();
  placeRateGraph();
}

void CaptureViewController::noteForReport(const Broadcast::Health& health) { journal_.add(health); }

void CaptureViewController::endReport() {
  if (!journal_.begun() || journal_.finished()) return;
  // The last reading before the broadcast lets its sessions go: afterwards
  // the snapshot holds less.
  journal_.add(broadcast->health());
  reportTimer.start();
}

void CaptureViewController::showReport() {
  // The recording's end is written by the drain on the broadcast's worker:
  // the report waits for it, to say what the file holds.
  if (broadcast->state() != Broadcast::State::Idle || isLive()) return;
  reportTimer.stop();
  journal_.finish(broadcast->lastRecordingPath(), broadcast->lastRecordingError());
  QString text = QString::fromStdString(journal_.text()).trimmed();
  const std::string recording = broadcast->lastRecordingPath();
  if (!recording.empty()) {
    const std::string path = reportPathBeside(recording);
    // The recording's other disk work is off this thread; so is this.
    writeReportLater(path, journal_.text());
    text += QStringLiteral("\nKept beside the recording as ") +
            QString::fromStdString(
                printableText(QFileInfo(QFile::decodeName(path.c_str())).fileName().toStdString()));
  }
  QTextEdit* report = ui->broadcastReport_txt;
  report->setPlainText(text);
  report->setAccessibleDescription(text);
  report->show();
  placeRateGraph();
}

void CaptureViewController::placeRateGraph() {
  QWidget* graph = ui->rateGraph;
  QTextEdit* report = ui->broadcastReport_txt;
  QWidget* box = ui->destinationStatus_box;
  const int left = graph->x(), width = graph->width();
  const int bottom = ui->recordCheckbox->y() - kGap;
  int top = ui->broadcastStatus_lbl->y();
  // The box's place in the layout is whole while it shows no lines.
  if (!shown(box)) box->resize(box->width(), boxHeight_);
  const auto below = [&top](const QWidget* w, int used) {
    if (shown(w)) top = std::max(top, w->y() + used);
  };
  if (shown(report)) {
    // After a stop: under the saved recording's line and its button.
    QLabel* status = ui->broadcastStatus_lbl;
    below(status, std::min(status->height(), status->heightForWidth(status->width())));
    // The saved line's button shows once the drain has closed the
    // recording, which may come after the report.
    QWidget* open = ui->openRecordingFolder_btn;
    if (shown(open) || !broadcast->lastRecordingPath().empty())
      top = std::max(top, open->y() + open->height());
    top += kGap;
    report->document()->setTextWidth(report->viewport()->width());
    const int wanted =
        static_cast<int>(report->document()->size().height()) + 2 * report->frameWidth() + 2;
    const int room = bottom - top - RateGraph::kLeastHeight - kGap;
    const int height = std::max(kLeastReport, std::min(wanted, room));
    report->setGeometry(left, top, width, height);
    top += height;
  } else {
    // While live: under the status lines and the destinations' lines in
    // use; the box keeps only the height its lines take.
    below(ui->broadcastStatus_lbl, ui->broadcastStatus_lbl->height());
    if (shown(box) && box->layout()) {
      const int used = std::min(boxHeight_, box->layout()->sizeHint().height());
      box->resize(box->width(), used);
      below(box, used);
    }
  }
  top += kGap;
  const int height = std::max(RateGraph::kLeastHeight, bottom - top);
  graph->setGeometry(left, bottom - height, width, height);
}

}  // namespace orbelle
