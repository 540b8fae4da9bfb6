// The capture screen's recording choices: the box that keeps a recording of
// each broadcast on this computer, the folder it goes to, and, at a start,
// the file it is written to. The broadcast writes it; this file only
// chooses it and makes sure it can be written before anything goes live.

#include <QAbstractFileIconProvider>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>

#include "app/OffThread.h"
#include "app/RecordingFiles.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/WebBrowser.h"
#include "capture/ui/CaptureViewController.h"
#include "ui_CaptureViewController.h"

namespace orbelle {

namespace {

// Icons and types from what the name and the kind of entry say, never from
// the content.
class NamesOnlyIconProvider : public QAbstractFileIconProvider {
 public:
  QIcon icon(IconType type) const override { return QAbstractFileIconProvider::icon(type); }
  QIcon icon(const QFileInfo& info) const override {
    return QAbstractFileIconProvider::icon(info.isDir() ? Folder : File);
  }
  QString type(const QFileInfo& info) const override {
    return info.isDir() ? QStringLiteral("Folder") : QStringLiteral("File");
  }
};

// UI thread only, as the dialogs that use it.
NamesOnlyIconProvider& namesOnlyIcons() {
  static NamesOnlyIconProvider provider;
  return provider;
}

}  // namespace

void CaptureViewController::loadRecordingChoices() {
  const QSignalBlocker quiet(ui->recordCheckbox);
  ui->recordCheckbox->setChecked(parseLeadingInt(*myAppDelegate->record()) != 0);
  showRecordingFolder();
}

void CaptureViewController::onRecordChange() {
  if (myAppDelegate)
    *myAppDelegate->record() =
        ui->recordCheckbox->isChecked() ? QStringLiteral("1") : QStringLiteral("0");
}

void CaptureViewController::recordFolder_btnClick() {
  if (recordFolderDialog) {
    recordFolderDialog->raise();
    return;
  }
  // Window-modal and opened, not exec'd: the window's events go on (the
  // preview, the meter) while the user looks for a folder. It opens beside
  // the current folder with that one selected, so that Choose keeps it; a
  // folder not made yet, at the nearest one that is.
  const QFileInfo current(shownRecordingFolder());
  QDir near = current.absoluteDir();
  while (!near.exists() && near.cdUp()) {
  }
  auto* dialog = new QFileDialog(this, QStringLiteral("Recording folder"), near.absolutePath());
  dialog->setObjectName(QStringLiteral("recordFolderDialog"));
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  // The default provider reads each file's first bytes for its type, on
  // this thread: a pipe, or a file of /proc, would hold the window for good.
  dialog->setIconProvider(&namesOnlyIcons());
  if (current.isDir()) dialog->selectFile(current.absoluteFilePath());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  connect(dialog, &QFileDialog::fileSelected, this, &CaptureViewController::chooseRecordingFolder);
  recordFolderDialog = dialog;
  dialog->open();
}

void CaptureViewController::showSavedRecording() {
  // The drain writes the file's end on the broadcast's worker; the line
  // waits for it, so the size is the whole file's.
  if (broadcast->state() != Broadcast::State::Idle) return;
  savedTimer.stop();
  if (savedRecording.isEmpty() || isLive()) return;
  const QString engine =
      QFile::decodeName(QByteArray::fromStdString(broadcast->lastRecordingPath()));
  // An end left to come on its own went to a disk that did not answer: the
  // engine's own figures say what there is, and the disk is not asked.
  if (broadcast->lastRecordingLeftToEnd()) {
    showSavedLine(engine.isEmpty() ? savedRecording : engine, broadcast->lastRecordingBytes());
    return;
  }
  const QString path = savedRecording;
  callOffThread<std::optional<qint64>>(
      this, kDiskCallWait,
      [path]() -> std::optional<qint64> {
        const QFileInfo file(path);
        if (!file.exists()) return std::nullopt;
        return file.size();
      },
      [this, path, engine](std::optional<std::optional<qint64>> size, const QString&) {
        // A broadcast started since has a line of its own.
        if (savedRecording != path || isLive()) return;
        if (!size) {
          showSavedLine(engine.isEmpty() ? path : engine, broadcast->lastRecordingBytes());
        } else if (*size) {
          showSavedLine(path, static_cast<uint64_t>(**size));
        }
      });
}

void CaptureViewController::showSavedLine(const QString& path, uint64_t bytes) {
  const QFileInfo file(path);  // names only: the disk is not asked
  QString text = savedRecordingText(file.fileName(), bytes,
                                    QString::fromStdString(broadcast->lastRecordingError()));
  ui->broadcastStatus_lbl->setText(text.toHtmlEscaped());
  ui->broadcastStatus_lbl->setToolTip(QDir::toNativeSeparators(path));
  ui->broadcastStatus_lbl->setAccessibleDescription(text);
  ui->broadcastStatus_lbl->show();
  ui->openRecordingFolder_btn->show();
}

void CaptureViewController::openRecordingFolder() {
  openFolder(this, savedRecording.isEmpty() ? shownRecordingFolder()
                                            : QFileInfo(savedRecording).absolutePath());
}

// The check writes a file in the folder, and a disk that hangs would hold
// it: it runs off the UI thread, left behind past kDiskCallWait, and the
// window goes on meanwhile. Start checks again: the folder may change
// before.
void CaptureViewController::chooseRecordingFolder(const QString& folder) {
  if (folder.isEmpty()) return;
  ++folderChecks_;
  callOffThread<QString>(
      this, kDiskCallWait, [folder] { return recordingFolderProblem(folder); },
      [this, folder](std::optional<QString> problem, const QString& why) {
        if (!problem) {
          --folderChecks_;
          showAlert(QStringLiteral("The folder %1 could not be checked: %2. It stays as it was.")
                        .arg(QDir::toNativeSeparators(folder), why));
          return;
        }
        recordingFolderChecked(folder, *problem);
      });
}

void CaptureViewController::recordingFolderChecked(const QString& folder, const QString& problem) {
  --folderChecks_;
  if (!problem.isEmpty()) {
    showAlert(QStringLiteral("The folder %1 cannot take the recordings: %2. Choose another "
                             "folder.")
                  .arg(QDir::toNativeSeparators(folder), problem));
    return;
  }
  // A broadcast started meanwhile keeps the file it chose.
  setRecordingFolder(folder);
}

void CaptureViewController::setRecordingFolder(const QString& folder) {
  if (folder.isEmpty() || !myAppDelegate) return;
  *myAppDelegate->record_folder() = QDir::cleanPath(folder);
  showRecordingFolder();
}

QString CaptureViewController::shownRecordingFolder() const {
  return recordingFolder(myAppDelegate ? *myAppDelegate->record_folder() : QString());
}

void CaptureViewController::showRecordingFolder() {
  // While a broadcast is recorded, the file it goes to.
  const QString folder = QDir::toNativeSeparators(
      state_ == ScreenState::Broadcasting && !recordingFile.isEmpty() ? recordingFile
                                                                      : shownRecordingFolder());
  QLabel* label = ui->recordFolder_lbl;
  // The middle goes: the start says where the folder is, the end which one.
  label->setText(QFontMetrics(label->font())
                     .elidedText(folder, Qt::ElideMiddle, label->contentsRect().width()));
  label->setToolTip(folder);
  label->setAccessibleDescription(folder);
}

bool CaptureViewController::planRecording(Broadcast::Plan& plan) {
  recordingFile.clear();
  if (!myAppDelegate || parseLeadingInt(*myAppDelegate->record()) == 0) return true;
  const QString folder = shownRecordingFolder();
  if (checkedRecording_ && checkedRecording_->first == folder) {
    recordingFile = checkedRecording_->second;
    checkedRecording_.reset();
    plan.recordingPath = QFile::encodeName(recordingFile).toStdString();
    return true;
  }
  checkedRecording_.reset();
  if (checkingRecording_) return false;  // the start already waits for it
  checkingRecording_ = true;
  struct Answer {
    QString problem, path;
  };
  const QString channel = ui->popupChannels->currentText();
  const QDateTime now = QDateTime::currentDateTime();
  callOffThread<Answer>(
      this, kDiskCallWait,
      [folder, channel, now] {
        Answer answer{recordingFolderProblem(folder), {}};
        if (answer.problem.isEmpty()) answer.path = unusedRecordingPath(folder, channel, now);
        return answer;
      },
      [this, folder](std::optional<Answer> answer, const QString& why) {
        checkingRecording_ = false;
        const QString problem = answer ? answer->problem : why;
        if (!problem.isEmpty()) {
          showAlert(QStringLiteral("The recording folder cannot be written: %1 (%2). Choose "
                                   "another folder or turn the recording off.")
                        .arg(QDir::toNativeSeparators(folder), problem));
          return;
        }
        if (answer->path.isEmpty()) {
          showAlert(QStringLiteral("The recording folder already holds every name this "
                                   "broadcast's recording could have: %1. Choose another folder "
                                   "or turn the recording off.")
                        .arg(QDir::toNativeSeparators(folder)));
          return;
        }
        // The start goes on as it began: the keys were asked for already.
        checkedRecording_.emplace(folder, answer->path);
        const bool asked = keysAskedAgain_;
        keysAskedAgain_ = true;
        startStream();
        keysAskedAgain_ = asked;
        checkedRecording_.reset();
      });
  return false;
}

}  // namespace orbelle
