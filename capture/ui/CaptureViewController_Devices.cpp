// The capture screen's devices: the device lists and checkboxes, the capture
// session behind the preview, and what happens when a device goes away.

#include <QSignalBlocker>
#include <QTimer>

#include "app/ui/AppDelegate.h"
#include "capture/ui/CaptureViewController.h"
#include "platform/Log.h"
#include "ui_CaptureViewController.h"

namespace orbelle {
namespace {

// Null stands both for a dictionary that was never filled or has been dropped and for a name it
// does not hold, so callers need only one check.
std::shared_ptr<CaptureDevice> deviceNamed(
    const std::optional<std::map<QString, std::shared_ptr<CaptureDevice>>>& dictionary,
    const QString& name) {
  if (!dictionary) return nullptr;
  const auto found = dictionary->find(name);
  return found == dictionary->end() ? nullptr : found->second;
}

// The screen's own ticking and unticking of a box (restoring the saved
// choice, giving up on a missing device): not a change for its handler,
// which is for the user's changes.
void setCheckedQuietly(QCheckBox* box, bool checked) {
  // The blocker must be declared before the change: it holds back the box's signals until the
  // function returns, then puts back the state it found.
  const QSignalBlocker quiet(box);
  box->setChecked(checked);
}

// A device that cannot be opened counts as absent; the reason is in the log.
std::shared_ptr<CaptureDevice> opened(std::shared_ptr<CaptureDevice> device) {
  std::string error;
  // A null device skips the open and comes back as null without a log line, so the result of
  // deviceNamed can be passed straight in.
  if (device && !device->open(&error)) {
    logLine("Unable to open " + device->localizedDisplayName() + ": " + error);
    return nullptr;
  }
  return device;
}

// An input the session refused leaves the preview without that device; the
// capture layer's reason goes to the log.
void addInputOrLog(CaptureSession& session, const std::shared_ptr<CaptureDeviceInput>& input,
                   const CaptureDevice& device) {
  std::string error;
  if (!session.addInput(input, &error))
    logLine("Unable to add the input of " + device.localizedDisplayName() + ": " + error);
}

}  // namespace

// The two images are kept opposite to each other, so one of them is visible whichever way this is
// called.
void CaptureViewController::enableVideoSources(bool enable) {
  ui->videoDevices_popup->setEnabled(enable);
  ui->videoRes_popup->setEnabled(enable);
  ui->videoFps_popup->setEnabled(enable);
  ui->videoBitrate_popup->setEnabled(enable);
  ui->encSettings_btn->setEnabled(enable);
  ui->encSettingsEnabled_img->setVisible(enable);
  ui->encSettingsDisabled_img->setVisible(!enable);
}

void CaptureViewController::enableAudioSources(bool enable) {
  ui->audioDevices_popup->setEnabled(enable);
  ui->audioBitrate_popup->setEnabled(enable);
  ui->audioChannels_popup->setEnabled(enable);
}

// Returns false before touching the dictionary or the list, so a failed refill leaves the old
// entries there; callers that give up on the source drop the dictionary themselves.
bool CaptureViewController::fillDeviceList(CaptureMediaType kind) {
  const bool video = kind == CaptureMediaType::Video;
  const auto devices = CaptureDevice::inputDevicesWithMediaType(kind);
  if (devices.empty()) return false;
  auto& dictionary = video ? videoDeviceDictionary : audioDeviceDictionary;
  QComboBox* list = video ? ui->videoDevices_popup : ui->audioDevices_popup;
  const int64_t selected = video ? selectedVideoIndex : selectedAudioIndex;
  // Starts from an empty map, so devices from an earlier fill do not linger. Names are the keys:
  // of two devices with the same name, the later one is kept.
  dictionary.emplace();
  for (const auto& device : devices)
    (*dictionary)[QString::fromStdString(device->localizedDisplayName())] = device;
  list->clear();
  // The map is sorted by name, so a position in the list, and the saved index with it, counts in
  // name order and not in the order the system reports devices.
  for (const auto& [name, device] : *dictionary) list->addItem(name);
  // A position past the end is not applied. With 3 chosen and two devices present, the list stays
  // where filling it left it, and the chosen index itself is not corrected here.
  if (selected < list->count()) list->setCurrentIndex(static_cast<int>(selected));
  return true;
}

// Unticks the box quietly on failure, so onSendSource, which may be the caller, is not entered a
// second time.
bool CaptureViewController::CheckVideoDevices() {
  if (fillDeviceList(CaptureMediaType::Video)) return true;
  setCheckedQuietly(ui->videoCheckbox, false);
  enableVideoSources(false);
  showAlert("Please check video devices installed");
  return false;
}

bool CaptureViewController::checkAudioDevices() {
  if (fillDeviceList(CaptureMediaType::Sound)) return true;
  showAlert("Please check Audio devices installed");
  return false;
}

// One body serves both boxes; the kind picks the box, the dictionary and the setting. A tick is
// saved as "1" only once a device has been found, while an untick is always saved as "0".
void CaptureViewController::onSendSource(CaptureMediaType kind) {
  const bool video = kind == CaptureMediaType::Video;
  QCheckBox* box = video ? ui->videoCheckbox : ui->audioCheckbox;
  QCheckBox* other = video ? ui->audioCheckbox : ui->videoCheckbox;
  auto& dictionary = video ? videoDeviceDictionary : audioDeviceDictionary;
  const Setting source = video ? myAppDelegate->videoSource() : myAppDelegate->audioSource();
  auto enableSources = [&](bool enable) {
    if (video) {
      enableVideoSources(enable);
    } else {
      enableAudioSources(enable);
      ui->volumeControl->setEnabled(enable);
    }
  };
  if (box->isChecked()) {
    if (video ? CheckVideoDevices() : checkAudioDevices()) {
      enableSources(true);
      *source = "1";
      if (!video) selectedAudioIndex = 0;
      beginPreview4();
    } else {
      dictionary.reset();
    }
    return;
  }
  *source = "0";
  // The dictionary is present only while this source has been successfully turned on. Without it
  // the preview has nothing of this source to lose, and no rebuild is needed.
  if (dictionary) {
    dictionary.reset();
    // The session is rebuilt for the source that is still ticked, and torn down for good only when
    // neither is left.
    if (other->isChecked())
      beginPreview4();
    else
      destroyPreviewStuff();
  }
  enableSources(false);
}

void CaptureViewController::onSendVideo() { onSendSource(CaptureMediaType::Video); }
void CaptureViewController::onSendAudio() { onSendSource(CaptureMediaType::Sound); }

// Returns true only when the position really moved. With 1 stored and the list at 2, the field
// becomes 2, the setting "2" and the caller acts; choosing the same entry again returns false and
// costs no preview rebuild.
bool CaptureViewController::takeListPosition(QComboBox* list, int64_t& selected,
                                             const Setting& setting) {
  const int position = list->currentIndex();
  if (position == selected) return false;
  selected = position;
  *setting = QString::number(position);
  return true;
}

void CaptureViewController::onVideoDeviceChange() {
  if (takeListPosition(ui->videoDevices_popup, selectedVideoIndex, myAppDelegate->videoIndex()))
    beginPreview4();
}

void CaptureViewController::onAudioDeviceChange() {
  if (takeListPosition(ui->audioDevices_popup, selectedAudioIndex, myAppDelegate->audioIndex()))
    beginPreview4();
}

// Restores the saved choice of sources. Sound is prepared first, but its preview waits until the
// camera's fate is known, so both go into a single build.
void CaptureViewController::beginPreview2() {
  bool audioReady = false;
  if (*myAppDelegate->audioSource() == "1") {
    if (checkAudioDevices()) {
      enableAudioSources(true);
      ui->volumeControl->setEnabled(true);
      setCheckedQuietly(ui->audioCheckbox, true);
      audioReady = true;
    } else {
      audioDeviceDictionary.reset();
    }
  }
  if (*myAppDelegate->videoSource() == "1") {
    if (CheckVideoDevices()) {
      enableVideoSources(true);
      setCheckedQuietly(ui->videoCheckbox, true);
      beginPreview4();
      return;
    }
    // CheckVideoDevices has already unticked the box; dropping the dictionary as well keeps it in
    // step with a source that is off.
    videoDeviceDictionary.reset();
  }
  // Reached when the camera is off or missing: sound alone still gets a preview, and with neither
  // source nothing is built.
  if (audioReady) beginPreview4();
}

// The full teardown comes first because createPreviewStuff replaces the session without releasing
// the old one's inputs and outputs. The session starts running only from the callback, after the
// camera has been added.
void CaptureViewController::beginPreview4() {
  destroyPreviewStuff();
  createPreviewStuff([this] {
    if (captureSession) captureSession->startRunning();
  });
}

// Builds in two steps: sound at once, the camera after a pause. The generation number ties the
// later steps to this build. If a teardown leaves both counters at 5, this makes previewGeneration
// 6 while firstPictureGeneration stays 5, which is what awaitingFirstPicture reads as waiting.
void CaptureViewController::createPreviewStuff(std::function<void()> whenBuilt) {
  // Lets disconnectDevices react again, since this preview may open devices of its own.
  isDeviceDisconnected = false;
  const uint64_t generation = ++previewGeneration;  // its first picture is awaited from here
  enter(ScreenEvent::PreviewBuildBegun);

  captureSession = std::make_shared<CaptureSession>();

  // The box decides, not the saved setting, and the device is looked up by the name the list shows
  // now.
  if (ui->audioCheckbox->isChecked()) {
    audioDevice = opened(deviceNamed(audioDeviceDictionary, ui->audioDevices_popup->currentText()));
    if (audioDevice) {
      inputdeviceAudio = std::make_shared<CaptureDeviceInput>(audioDevice);
      addInputOrLog(*captureSession, inputdeviceAudio, *audioDevice);
      outputAudio = std::make_shared<CaptureDecompressedAudioOutput>();
      outputAudio->setDelegate([this](CaptureDecompressedAudioOutput& output,
                                      const SampleBuffer& sampleBuffer,
                                      CaptureConnection& connection) {
        captureOutput(output, sampleBuffer, connection);
      });
      attachBroadcast(*outputAudio);
      std::string error;
      if (!captureSession->addOutput(outputAudio, &error)) {
        logLine("Unable to add the sound output: " + error);
        showAlert("Unable to add Output for Audio");
      }
    }
  }
  // The alert above waits in an event loop of its own, where a removal or a
  // teardown may already have replaced this preview.
  if (generation != previewGeneration) return;

  // Giving this object as the timer's context cancels the call if the screen is destroyed during
  // the pause.
  QTimer::singleShot(timings_.devicePause, this,
                     [this, generation, whenBuilt = std::move(whenBuilt)] {
                       // A rebuild or teardown during the pause has moved the generation on; going
                       // further would add a camera to a session that is not this build's.
                       if (generation != previewGeneration) return;
                       addVideoToPreview();
                       // addVideoToPreview can show an alert, which gives events a chance to
                       // replace the preview, so the number is checked again.
                       if (generation != previewGeneration) return;
                       // Nothing will arrive to end the spinning.
                       if (captureSession && captureSession->inputs().empty())
                         firstPictureGeneration = generation;
                       // The callback runs before PreviewBuilt is entered, so for beginPreview4
                       // the session has been told to run by then.
                       if (whenBuilt) whenBuilt();
                       if (generation == previewGeneration) enter(ScreenEvent::PreviewBuilt);
                     });
}

void CaptureViewController::addVideoToPreview() {
  // Cleared first, so that both early returns below leave it false.
  previewHasVideo = false;
  if (!ui->videoCheckbox->isChecked()) return;
  videoDevice = opened(deviceNamed(videoDeviceDictionary, ui->videoDevices_popup->currentText()));
  if (!videoDevice) return;
  previewHasVideo = true;
  inputdeviceVideo = std::make_shared<CaptureDeviceInput>(videoDevice);
  addInputOrLog(*captureSession, inputdeviceVideo, *videoDevice);
  ui->captureView->setCaptureSession(captureSession);
  outputVideo = std::make_shared<CaptureDecompressedVideoOutput>();
  outputVideo->setDelegate([this](CaptureDecompressedVideoOutput& output, PixelBuffer& videoFrame,
                                  const SampleBuffer& sampleBuffer, CaptureConnection& connection) {
    captureOutput(output, videoFrame, sampleBuffer, connection);
  });
  attachBroadcast(*outputVideo);
  // Taken before the alert that may follow, so the check after it can tell whether this preview is
  // still the current one.
  const uint64_t generation = previewGeneration;
  std::string error;
  if (!captureSession->addOutput(outputVideo, &error)) {
    logLine("Unable to add the picture output: " + error);
    showAlert("Unable to add Output for Video");
  }
  if (generation != previewGeneration) return;
  // Must follow the creation of outputVideo: without an output, videoFpsChange records the rate
  // but applies it to nothing.
  videoFpsChange();
  // The size list is filled later, and only if the same preview is still up; otherwise it would
  // describe a camera that is no longer shown.
  QTimer::singleShot(timings_.importVideoSizes, this, [this, generation] {
    if (generation == previewGeneration) importVideoSizes();
  });
}

// May be called with no session: it still moves the generation on and reports the teardown.
void CaptureViewController::destroyPreviewStuff() {
  // Whatever of the last preview is still pending is dropped from here on,
  // and no picture is awaited.
  firstPictureGeneration = ++previewGeneration;
  if (captureSession) {
    // The broadcast lets go of the outputs first: a frame call under way ends
    // before this goes on, and the outputs (which a broadcast's counters may
    // still hold) never call it again.
    detachBroadcast();
    captureSession->stopRunning();
    // Each input leaves the session before its device is closed, and the pointer is cleared last
    // because the device is reached through it.
    if (inputdeviceVideo) {
      captureSession->removeInput(inputdeviceVideo);
      inputdeviceVideo->device()->close();
      inputdeviceVideo.reset();
    }
    if (outputVideo) {
      captureSession->removeOutput(outputVideo);
      outputVideo.reset();
    }
    if (inputdeviceAudio) {
      captureSession->removeInput(inputdeviceAudio);
      inputdeviceAudio->device()->close();
      inputdeviceAudio.reset();
      // Darkens the meter, whose levels come from the input just released.
      setSignal(0);
    }
    if (outputAudio) {
      captureSession->removeOutput(outputAudio);
      outputAudio.reset();
    }
    videoDevice.reset();
    audioDevice.reset();
    ui->captureView->setCaptureSession(nullptr);
    captureSession.reset();
  }
  // Outside the condition, so the screen's state is told of the teardown even when there was no
  // session.
  enter(ScreenEvent::PreviewTornDown);
}

// Compares the opened devices, by name, with a fresh list of those present. DeviceDictionary lives
// only for this call and is also what removeDetachedFromLists reads.
void CaptureViewController::disconnectDevices() {
  if (isDeviceDisconnected) return;
  DeviceDictionary.emplace();
  for (const auto& device : CaptureDevice::inputDevices())
    (*DeviceDictionary)[QString::fromStdString(device->localizedDisplayName())] = device;
  // Only the devices the session opened count: a list's title may name a
  // device that was never opened (a list never filled has an empty title),
  // and the loss of such a device must not stop a broadcast.
  const auto gone = [this](const std::shared_ptr<CaptureDevice>& device) {
    return device &&
           !DeviceDictionary->contains(QString::fromStdString(device->localizedDisplayName()));
  };
  if (gone(videoDevice) || gone(audioDevice)) {
    // Set before the alert, whose event loop may bring in further removal notices; they then
    // return at the top.
    isDeviceDisconnected = true;
    // The broadcast is stopped while the preview's outputs still exist, and the preview is taken
    // down after it.
    stopStream();
    destroyPreviewStuff();
    // Unticked quietly so that onSendSource does not run: it would save "0" and forget the user's
    // choice of sources.
    setCheckedQuietly(ui->videoCheckbox, false);
    enableVideoSources(false);
    setCheckedQuietly(ui->audioCheckbox, false);
    enableAudioSources(false);
    showAlert(
        "A problem occured during Capturing Audio or Video Data.The process has been stopped due "
        "to Audio or Video capture devices removal.");
  } else {
    removeDetachedFromLists();
  }
  DeviceDictionary.reset();
}

void CaptureViewController::removeDetachedFromLists() {
  const auto prune = [this](QComboBox* list, std::optional<DeviceDictionaryMap>& dictionary,
                            int64_t& selected) {
    bool changed = false;
    // Goes from the end to the start, so removing an entry does not shift the ones still to be
    // looked at. With A, B, C and C chosen at 2, losing A leaves C current at 1, and the chosen
    // index becomes 1.
    for (int i = list->count() - 1; i >= 0; --i) {
      const QString name = list->itemText(i);
      if (DeviceDictionary->contains(name)) continue;
      list->removeItem(i);  // the current item, if another, stays current
      if (dictionary) dictionary->erase(name);
      changed = true;
    }
    // Positions after the removed one moved up; the chosen device keeps its
    // place as chosen.
    if (changed && list->currentIndex() >= 0) selected = list->currentIndex();
  };
  prune(ui->videoDevices_popup, videoDeviceDictionary, selectedVideoIndex);
  prune(ui->audioDevices_popup, audioDeviceDictionary, selectedAudioIndex);
}

// Called with the generation a delivery belongs to. The exchange returns the number held before:
// with 5 held, the first call for 6 gets 5 and queues an update, and the next gets 6 and returns
// at once.
void CaptureViewController::previewDelivered(uint64_t generation) {
  if (firstPictureGeneration.exchange(generation) == generation) return;
  // Queued so that the widgets are touched on this object's own thread; the generation is compared
  // again there, since the preview may have gone in the meantime.
  QMetaObject::invokeMethod(
      this,
      [this, generation] {
        if (generation == previewGeneration) updateBusyIndicator();
      },
      Qt::QueuedConnection);
}

// The counters are made equal by a teardown, by a build that ended with no inputs, and by a
// delivery for the current generation.
bool CaptureViewController::awaitingFirstPicture() const {
  return firstPictureGeneration != previewGeneration;
}

void CaptureViewController::updateBusyIndicator() {
  // The broadcast's state is asked for only while the screen is broadcasting; the spinner thus
  // covers both the wait for a picture and the wait for a connection.
  const bool connecting =
      state_ == ScreenState::Broadcasting && broadcast->state() == Broadcast::State::Connecting;
  if (awaitingFirstPicture() || connecting) {
    ui->progressIndicator->show();
    ui->progressIndicator->startAnimation();
  } else {
    ui->progressIndicator->stopAnimation();
    ui->progressIndicator->hide();
  }
}

}  // namespace orbelle
