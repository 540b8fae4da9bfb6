// The capture screen's audio level meter and input volume slider.

#include "capture/ui/CaptureViewController.h"
#include "ui_CaptureViewController.h"

namespace orbelle {

void CaptureViewController::createAudioLevels() { meter.createAudioLevels(ui->left_volume_box); }

void CaptureViewController::updateAudioLevels() {
  std::vector<float> levels;
  if (inputdeviceAudio) {
    for (const auto& connection : inputdeviceAudio->connections()) {
      if (connection->mediaType() != CaptureMediaType::Sound) continue;
      const auto channels = connection->audioAveragePowerLevels();
      levels.insert(levels.end(), channels.begin(), channels.end());
    }
  }
  setSignal(AudioLevelMeter::litCount(levels));
}

void CaptureViewController::setSignal(int64_t litCount) { meter.setSignal(litCount); }

void CaptureViewController::onVolumeChange() {
  // The slider moves in tenths of a percent: its value is a percentage.
  const double v = ui->volumeControl->value() / 10.0;
  ui->vol_lbl->setText(volumeLabelText(v));
  if (!inputdeviceAudio) return;
  for (const auto& connection : inputdeviceAudio->connections())
    connection->setAudioMasterVolume(static_cast<float>(v / 100.0));
}

}  // namespace orbelle
