// The capture screen as a whole: creation, set-up, the channel list, the
// alert, logout and teardown, and the screen's state shown in its widgets.

#include "capture/ui/CaptureViewController.h"

#include <QIcon>
#include <QStyle>

#include "app/ui/AppDelegate.h"
#include "app/ui/WebBrowser.h"
#include "encoder_settings/EncoderSettings.h"
#include "encoder_settings/ui/EncoderWindowController.h"
#include "platform/Alert.h"
#include "ui_CaptureViewController.h"

namespace orbelle {

CaptureViewController::CaptureViewController(QWidget* parent)
    : ScreenController(parent), ui(std::make_unique<Ui::CaptureViewController>()) {
  ui->setupUi(this);
  const int icon = style()->pixelMetric(QStyle::PM_SmallIconSize);
  ui->encSettingsEnabled_img->setPixmap(
      style()->standardIcon(QStyle::SP_DialogApplyButton).pixmap(icon, icon));
  ui->encSettingsDisabled_img->setPixmap(
      style()->standardIcon(QStyle::SP_DialogCancelButton).pixmap(icon, icon));
  // Not the ✗ of a fault while live: a padlock, that says it is locked.
  ui->encSettingsLocked_img->setPixmap(
      QIcon(QStringLiteral(":/orbelle/locked.png")).pixmap(icon, icon));

  // toggled, not clicked: a box changed by keyboard or through the
  // accessibility interface must count as much as a click. The screen's own
  // ticking and unticking goes through setCheckedQuietly.
  connect(ui->videoCheckbox, &QCheckBox::toggled, this, &CaptureViewController::onSendVideo);
  connect(ui->audioCheckbox, &QCheckBox::toggled, this, &CaptureViewController::onSendAudio);
  connect(ui->videoDevices_popup, &QComboBox::activated, this,
          &CaptureViewController::onVideoDeviceChange);
  connect(ui->audioDevices_popup, &QComboBox::activated, this,
          &CaptureViewController::onAudioDeviceChange);
  connect(ui->videoRes_popup, &QComboBox::activated, this,
          &CaptureViewController::onVideoResChange);
  connect(ui->videoFps_popup, &QComboBox::activated, this,
          &CaptureViewController::onVideoFpsChange);
  connect(ui->videoBitrate_popup, &QComboBox::activated, this,
          &CaptureViewController::onVideoBitrateChange);
  connect(ui->audioBitrate_popup, &QComboBox::activated, this,
          &CaptureViewController::onAudioBitrateChange);
  connect(ui->popupChannels, &QComboBox::activated, this, &CaptureViewController::onChannelsChange);
  connect(ui->openRecordingFolder_btn, &QPushButton::clicked, this,
          &CaptureViewController::openRecordingFolder);
  savedTimer.setInterval(200);
  connect(&savedTimer, &QTimer::timeout, this, &CaptureViewController::showSavedRecording);
  connect(ui->reconnectPublication_btn, &QPushButton::clicked, this, [this] {
    broadcast->reconnectPublicationNow();
    updateStatusLine();
  });
  connect(ui->launchChat_btn, &QPushButton::clicked, this,
          &CaptureViewController::launchChat_btnClick);
  connect(ui->logout_btn, &QPushButton::clicked, this, &CaptureViewController::logout_btnClick);
  connect(ui->encSettings_btn, &QPushButton::clicked, this,
          &CaptureViewController::onEncSettingsClick);
  // Saved before the broadcast begins (connected first, so run first): a
  // crash while live keeps what was chosen since start-up.
  connect(ui->startBroadcast_btn, &QPushButton::clicked, this, [this] {
    if (myAppDelegate) myAppDelegate->saveSettings();
  });
  connect(ui->startBroadcast_btn, &QPushButton::clicked, this,
          &CaptureViewController::startBroadcast_btnClick);
  connect(ui->stopBroadcast_btn, &QPushButton::clicked, this,
          &CaptureViewController::stopBroadcast_btnClick);
  connect(ui->volumeControl, &QSlider::valueChanged, this, &CaptureViewController::onVolumeChange);
  connect(ui->recordCheckbox, &QCheckBox::toggled, this, &CaptureViewController::onRecordChange);
  connect(ui->recordFolder_btn, &QPushButton::clicked, this,
          &CaptureViewController::recordFolder_btnClick);
  connect(ui->destinations_btn, &QPushButton::clicked, this,
          &CaptureViewController::destinations_btnClick);

  // The removal comes on the capture layer's notification thread, which must
  // not wait for this one: the handler runs later, on the UI thread. The
  // registration ends (waiting for a running call) before this object goes,
  // and a call still queued then is dropped with the object.
  deviceWasDisconnectedObserver =
      CaptureNotificationCenter::defaultCenter().addDeviceWasDisconnectedObserver(
          [this](const CaptureDevice&) {
            QMetaObject::invokeMethod(
                this, [this] { disconnectDevices(); }, Qt::QueuedConnection);
          });

  // The broadcast's events come on whichever thread caused them; the screen
  // shows them on the UI thread, and not at all once it is gone.
  broadcast = std::make_unique<Broadcast>(Broadcast::Events{
      [this](bool retry, uint64_t attempt) {
        QMetaObject::invokeMethod(
            this, [this, retry, attempt] { broadcastStarted(retry, attempt); },
            Qt::QueuedConnection);
      },
      [this](uint64_t attempt) {
        QMetaObject::invokeMethod(
            this, [this, attempt] { broadcastLost(attempt); }, Qt::QueuedConnection);
      },
      [this](const StreamError& error, uint64_t attempt) {
        // The session's own words, then which server and why in the user's.
        QString description = QString::fromStdString(error.localizedDescription);
        if (!error.reason.empty())
          description += QStringLiteral("\n\n") + QString::fromStdString(error.reason);
        QMetaObject::invokeMethod(
            this, [this, description, attempt] { broadcastFailed(description, attempt); },
            Qt::QueuedConnection);
      }});

  beginPreviewTimer.setSingleShot(true);
  beginPreviewTimer.setInterval(timings_.beginPreview);
  connect(&beginPreviewTimer, &QTimer::timeout, this, &CaptureViewController::beginPreview2);
  statusTimer.setInterval(1000);
  connect(&statusTimer, &QTimer::timeout, this, &CaptureViewController::updateStatusLine);
  reportTimer.setInterval(200);
  connect(&reportTimer, &QTimer::timeout, this, &CaptureViewController::showReport);
  boxHeight_ = ui->destinationStatus_box->height();
}

CaptureViewController::~CaptureViewController() {
  deviceWasDisconnectedObserver.reset();
  beginPreviewTimer.stop();
  statusTimer.stop();
  destroyPreviewStuff();  // no capture thread calls in after this
  broadcast.reset();
}

void CaptureViewController::initView() {
  selectedVideoSizeIndex = 0;
  isDeviceDisconnected = false;
  firstPictureGeneration = previewGeneration.load();

  enableVideoSources(false);
  enableAudioSources(false);
  ui->volumeControl->setEnabled(false);
  ui->progressIndicator->hide();
  ui->disconnectPanel->hide();
  ui->destinationStatus_box->hide();
  ui->openRecordingFolder_btn->hide();

  createAudioLevels();

  myAppDelegate = AppDelegate::instance();

  selectedChannelIndex = parseLeadingInt(*myAppDelegate->channel_index());
  selectedVideoIndex = parseLeadingInt(*myAppDelegate->videoIndex());
  loadFormatPositions();
  selectedAudioIndex = parseLeadingInt(*myAppDelegate->audioIndex());
  loadAudioBitratePosition();
  loadRecordingChoices();
  showSoundCodec();

  beginPreviewTimer.start();
}

void CaptureViewController::setChannles(const QStringList& channels, const QString& host,
                                        const QStringList& streams, const QStringList& instances,
                                        const QStringList& chats, const QString& serverType) {
  streamHost = host;
  streamNames = streams;
  launchChats = chats;
  streamInstances = instances;
  this->serverType = serverType;
  ui->popupChannels->addItems(channels);
  if (selectedChannelIndex < ui->popupChannels->count())
    ui->popupChannels->setCurrentIndex(static_cast<int>(selectedChannelIndex));
}

void CaptureViewController::onChannelsChange() {
  takeListPosition(ui->popupChannels, selectedChannelIndex, myAppDelegate->channel_index());
}

void CaptureViewController::launchChat_btnClick() {
  // Without a channel, or with fewer chat pages than channels, there is no
  // page to open.
  const int index = ui->popupChannels->currentIndex();
  if (index < 0 || index >= launchChats.size()) return;
  openInWebBrowser(launchChats.at(index), QStringLiteral("the chat page"));
}

void CaptureViewController::showAlert(const QString& text) {
  if (refusal_) {
    if (refusal_->isEmpty()) *refusal_ = text;
    return;
  }
  orbelle::showAlert(AlertRequest{"ORBELLE 1.4", text.toStdString()});
}

void CaptureViewController::logout_btnClick() {
  if (broadcast->state() == Broadcast::State::Live) {
    showAlert("You cannot logout while streaming.Please stop the stream first.");
    return;
  }
  closeView();
  if (auto* delegate = AppDelegate::instance()) delegate->hideCapture();
}

void CaptureViewController::onEncSettingsClick() {
  // A new sheet at every click; it ends itself and the screen does not wait.
  EncoderWindowController* sheet = EncoderWindowController::showSheet(ui->captureView);
  if (sheet) connect(sheet, &QDialog::finished, this, &CaptureViewController::showSoundCodec);
  setEncoderWindowController(sheet);
}

void CaptureViewController::showSoundCodec() {
  const AudioCodec codec =
      myAppDelegate ? audioCodecNamed(*myAppDelegate->audio_codec()) : AudioCodec::MP3;
  const QString text = codec == AudioCodec::AAC ? QStringLiteral("Sound codec: AAC-LC")
                                                : QStringLiteral("Sound codec: MP3");
  ui->audioCodec_lbl->setText(text);
  ui->audioCodec_lbl->setAccessibleDescription(text);
  ui->audioCodec_lbl->setToolTip(QStringLiteral(
      "What the channel and the recording get, chosen under Encoder settings\u2026: the "
      "channel's service takes what it is set to. Each extra destination has its own under "
      "Destinations\u2026, AAC-LC by default, which most platforms take alone."));
}

void CaptureViewController::setEncoderWindowController(EncoderWindowController* controller) {
  encoderWindowController_ = controller;
}

void CaptureViewController::closeView() {
  beginPreviewTimer.stop();
  // The broadcast is asked to stop first (a failed session still held while
  // a retry was pending, a first start still connecting, or, when quitting, a
  // running broadcast; logout refuses that one): a capture thread blocked in
  // a write to a stalled link is then cut once the engine's grace for the
  // tail has passed, rather than left to the connection's own time-out with
  // the teardown below waiting for it. The drain runs on the broadcast's
  // worker.
  stopBroadcast();
  statusTimer.stop();
  if (captureSession) destroyPreviewStuff();
  ui->popupChannels->clear();
  deviceWasDisconnectedObserver.reset();
  meter.release();
}

bool CaptureViewController::enter(ScreenEvent event) {
  const std::optional<ScreenState> next = nextScreenState(state_, event);
  if (!next) return false;
  const bool wasBroadcasting = state_ == ScreenState::Broadcasting;
  state_ = *next;
  const bool broadcasting = state_ == ScreenState::Broadcasting;
  if (broadcasting != wasBroadcasting) lockControls(broadcasting);
  showState();
  return true;
}

void CaptureViewController::showState() {
  // Start is usable only once the preview holds what the checkboxes ask for.
  ui->startBroadcast_btn->setEnabled(state_ != ScreenState::BuildingPreview);
  ui->disconnectPanel->setVisible(state_ == ScreenState::Broadcasting &&
                                  broadcast->state() == Broadcast::State::Lost);
  updateBusyIndicator();
}

void CaptureViewController::setTimings(const Timings& timings) {
  timings_ = timings;
  beginPreviewTimer.setInterval(timings_.beginPreview);
}

}  // namespace orbelle
