// The capture screen's broadcast: the start and stop buttons, the capture
// outputs' sinks and delegate operations, and the disconnect panel. The
// session, its state and the reconnection clock are held by Broadcast, which
// the capture threads and the UI thread share safely; the outputs hand it
// their frames themselves, and this file turns its events into what the
// screen shows, reading the broadcast's state rather than keeping a copy.

#include <QFileDialog>
#include <QGraphicsDropShadowEffect>

#include "account/ServiceEndpoints.h"
#include "app/ui/AppDelegate.h"
#include "capture/ui/CaptureViewController.h"
#include "capture/ui/DestinationsSheet.h"
#include "encoder_settings/EncoderSettings.h"
#include "platform/Alert.h"
#include "platform/Log.h"
#include "platform/PrintableText.h"
#include "ui_CaptureViewController.h"

namespace orbelle {

void CaptureViewController::startBroadcast_btnClick() { startStream(); }

void CaptureViewController::stopBroadcast_btnClick() { stopStream(); }

void CaptureViewController::startStreamFrom(QString* refusal) {
  refusal_ = refusal;
  startStream();
  refusal_ = nullptr;
  if (!refusal->isEmpty())
    logLine("A start asked from another program was refused: " + refusal->toStdString());
}

void CaptureViewController::startStream() {
  if (state_ == ScreenState::Broadcasting) return;  // already started, or connecting
  // While the preview is built the start button is disabled; a start that
  // comes all the same is refused (see nextScreenState).
  if (!nextScreenState(state_, ScreenEvent::StartPressed) || (!videoDevice && !audioDevice)) {
    showAlert("Please select Video or Audio Sources");
    return;
  }
  const int i = ui->popupChannels->currentIndex();
  const bool wowza = serverType == "wowza";
  if (i < 0) {
    showAlert("Please select a channel to broadcast on.");
    return;
  }
  if (i >= streamNames.size() || (wowza && i >= streamInstances.size())) {
    showAlert("The account's channel list is incomplete: there is no stream for this channel.");
    return;
  }
  const QString address = rtmpAdress(streamHost, serverType,
                                     wowza ? streamInstances.at(i) : QString(), streamNames.at(i));

  // The broadcast goes out at the camera's own encoded size, whatever size
  // the list shows for the preview, unless the encoder settings send the
  // list's: the capture output stays at it and the encoder scales to it.
  const bool hasVideo = static_cast<bool>(videoDevice);
  sendsChosenSize_ = myAppDelegate && parseLeadingInt(*myAppDelegate->send_chosen_size()) != 0;
  if (hasVideo && sendsChosenSize_) {
    std::tie(pWidth, pHeight) = splitSize(ui->videoRes_popup->currentText());
  } else if (hasVideo) {
    int32_t w = 0, h = 0;
    for (const auto& format : videoDevice->formatDescriptions()) {
      w = static_cast<int32_t>(format.videoEncodedPixelsSize.width);
      h = static_cast<int32_t>(format.videoEncodedPixelsSize.height);
    }
    pWidth = w;
    pHeight = h;
    changeSize(pWidth, pHeight);
  }
  const bool hasAudio = static_cast<bool>(audioDevice);

  // What every session of this broadcast gets, a rebuilt one's too. The
  // encoder settings are read once here: a session is rebuilt on the
  // broadcast's worker, which must not read the settings store.
  Broadcast::Plan plan;
  if (!keysAskedAgain_ && askKeysAgain()) return;
  // A recording that cannot be kept is said before anything goes live: a
  // broadcast the user meant to keep is not started without it.
  if (!planRecording(plan)) return;
  if (!planDestinations(plan)) return;
  plan.address = address.toStdString();
  QAVStream::Settings& settings = plan.settings;
  if (myAppDelegate) applyEncoderSettings(settings, myAppDelegate->settings());
  settings.hasVideo = hasVideo;
  settings.hasAudio = hasAudio;
  settings.pFps = static_cast<int32_t>(pFps);
  settings.videoBitrate = static_cast<int32_t>(videoBitrate);
  settings.pWidth = static_cast<int32_t>(pWidth);
  settings.pHeight = static_cast<int32_t>(pHeight);
  settings.audioBitrate = static_cast<int32_t>(audioBitrate);
  // The screen's status line reads these on the UI thread, where the outputs
  // are replaced; counted from this start, not from the preview's.
  auto drops = [video = outputVideo, audio = outputAudio] {
    return std::pair<uint64_t, uint64_t>(video ? video->droppedBufferCount() : 0,
                                         audio ? audio->droppedBufferCount() : 0);
  };
  plan.captureDrops = [drops, before = drops()] {
    const auto now = drops();
    return std::pair<uint64_t, uint64_t>(now.first - before.first, now.second - before.second);
  };
  // The connection opens on the broadcast's worker; meanwhile the controls
  // are locked as while streaming, Stop cancels, and the window goes on.
  // The broadcast is connecting before the screen shows its state.
  // The graph starts over with this broadcast's outputs, the channel first,
  // their names (the service's, the user's) through the log's filter.
  std::vector<std::string> outputs{
      printableText(ui->popupChannels->currentText().simplified().toStdString())};
  for (const auto& d : plan.destinations) outputs.push_back(printableText(d.name));
  ui->rateGraph->begin(std::move(outputs));
  ui->rateGraph->show();
  beginReport(plan);
  broadcast->beginStream(std::move(plan));
  enter(ScreenEvent::StartPressed);
  // The status line says "Connecting…" from now until the first bytes go out.
  statusWindow = HealthWindow();
  statusReadings = 0;
  statusChannel = ui->popupChannels->currentText();
  keepUp_.begin();
  statusTimer.start();
  updateStatusLine();
}

void CaptureViewController::lockControls(bool locked) {
  if (locked) {
    auto* shadow = new QGraphicsDropShadowEffect(ui->popupChannels);
    shadow->setColor(QColor::fromRgbF(1.0, 1.0, 1.0, 1.0));
    ui->popupChannels->setGraphicsEffect(shadow);  // stays after a stop
    ui->popupChannels->setEnabled(false);
    enableVideoSources(false);
    ui->encSettingsDisabled_img->hide();
    ui->encSettingsLocked_img->show();
    ui->videoCheckbox->setEnabled(false);
    enableAudioSources(false);
    ui->audioCheckbox->setEnabled(false);
    // The recording's file was chosen at the start; it stays for the whole
    // broadcast.
    ui->recordCheckbox->setEnabled(false);
    ui->recordFolder_btn->setEnabled(false);
    if (recordFolderDialog) recordFolderDialog->reject();
    // The destinations were taken into the plan at the start: a sheet
    // still open edited the list before it. Opened again, the sheet changes
    // the broadcast's destinations at its OK, each alone.
    if (destinationsSheet_) destinationsSheet_->reject();
    showRecordingFolder();
    showSentSize(true);
    ui->startBroadcast_btn->hide();
    ui->stopBroadcast_btn->show();
    savedTimer.stop();
    savedRecording.clear();
    ui->openRecordingFolder_btn->hide();
    return;
  }
  ui->popupChannels->setEnabled(true);
  if (ui->videoCheckbox->isChecked()) enableVideoSources(true);
  ui->encSettingsLocked_img->hide();
  ui->encSettingsDisabled_img->setVisible(!ui->encSettings_btn->isEnabled());
  if (ui->audioCheckbox->isChecked()) enableAudioSources(true);
  ui->videoCheckbox->setEnabled(true);
  ui->audioCheckbox->setEnabled(true);
  ui->recordCheckbox->setEnabled(true);
  ui->recordFolder_btn->setEnabled(true);
  ui->destinations_btn->setEnabled(true);
  showRecordingFolder();
  showSentSize(false);
  ui->startBroadcast_btn->show();
  ui->stopBroadcast_btn->hide();
}

void CaptureViewController::stopStream() {
  // Returns at once: a connecting attempt is cut and the session drained on
  // the broadcast's threads. A stop, and with it a device removal, ends a
  // pending reconnection too.
  if (broadcast && isLive()) endReport();
  if (broadcast) broadcast->stopStream();
  statusTimer.stop();
  ui->broadcastStatus_lbl->hide();
  // Once the drain has closed it, the recording's line says where it went.
  if (!recordingFile.isEmpty()) {
    savedRecording = recordingFile;
    savedTimer.start();
  }
  hideDestinationLines();
  // Without a broadcast there is nothing to end, and the controls are as
  // they were.
  if (!enter(ScreenEvent::BroadcastEnded)) showState();
}

void CaptureViewController::stopBroadcast() {
  // The broadcast's own state too: a loss a capture thread has just noticed
  // may not have reached this thread yet.
  const Broadcast::State now = broadcast->state();
  if (isLive() || now == Broadcast::State::Live || now == Broadcast::State::Lost) stopStream();
}

// A retry finds the controls still locked from the first start, so a first
// start and a retry show alike.
void CaptureViewController::broadcastStarted(bool retry, uint64_t attempt) {
  if (!broadcast->isCurrent(attempt)) return;
  showState();
  updateStatusLine();
}

void CaptureViewController::broadcastLost(uint64_t attempt) {
  if (!broadcast->isCurrent(attempt)) return;
  showState();
  updateStatusLine();
}

// A first start that failed: the session's own alert, then idle.
void CaptureViewController::broadcastFailed(const QString& description, uint64_t attempt) {
  if (!broadcast->isCurrent(attempt)) return;
  statusTimer.stop();
  ui->broadcastStatus_lbl->hide();
  hideDestinationLines();
  enter(ScreenEvent::BroadcastEnded);
  orbelle::showAlert(AlertRequest{"ORBELLE 1.4 Error:", description.toStdString()});
}

void CaptureViewController::attachBroadcast(CaptureDecompressedVideoOutput& output) {
  output.setSink(
      [target = broadcast.get()](PixelBuffer& videoFrame, const SampleBuffer& sampleBuffer) {
        target->streamVideoFrame(videoFrame, sampleBuffer);
      });
}

void CaptureViewController::attachBroadcast(CaptureDecompressedAudioOutput& output) {
  output.setSink([target = broadcast.get()](const SampleBuffer& sampleBuffer) {
    target->streamAudioFrame(sampleBuffer);
  });
}

void CaptureViewController::detachBroadcast() {
  if (outputVideo) outputVideo->setSink({});
  if (outputAudio) outputAudio->setSink({});
}

// Streaming thread of the video output. The output's sink has already handed
// the picture to the broadcast; what is left is the screen's part.
void CaptureViewController::captureOutput(CaptureDecompressedVideoOutput&, PixelBuffer&,
                                          const SampleBuffer&, CaptureConnection&) {
  previewDelivered(previewGeneration.load());
}

// Streaming thread of the sound output, after its sink gave the buffer to the
// broadcast.
void CaptureViewController::captureOutput(CaptureDecompressedAudioOutput&, const SampleBuffer&,
                                          CaptureConnection&) {
  if (!previewHasVideo) previewDelivered(previewGeneration.load());
  // The meter reads the connection's newest levels when the update runs, so a
  // backlog of updates only repeats the newest reading.
  QMetaObject::invokeMethod(
      this, [this] { updateAudioLevels(); }, Qt::QueuedConnection);
}

}  // namespace orbelle
