#pragma once
// A device input of a capture session and its connections. An input binds an
// opened device; its one connection carries the device's kind and, for a
// microphone, the audio attributes the level meter and volume slider use.

#include <memory>
#include <vector>

#include "capture/CaptureDevice.h"

namespace orbelle {

class CaptureConnection {
 public:
  explicit CaptureConnection(CaptureMediaType type);
  ~CaptureConnection();
  CaptureConnection(const CaptureConnection&) = delete;
  CaptureConnection& operator=(const CaptureConnection&) = delete;

  CaptureMediaType mediaType() const;

  // The sound's average power over the last tenth of a second, one value per
  // channel in dB relative to full scale, silence floored at -160 dB. Empty
  // while no running session measures this connection, and for video.
  // Any thread; guarded by the connection's lock.
  std::vector<float> audioAveragePowerLevels() const;

  // The input's master volume, 0.0 (silent) to 1.0 (as captured); values
  // outside are clamped. Applied within a tenth of a second to a running
  // session, and kept for the next. Ignored for video. Any thread.
  void setAudioMasterVolume(float volume);
  float audioMasterVolume() const;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class CaptureDeviceInput {
 public:
  // Binds a device; open it first; a session leaves out an input whose
  // device is closed when it starts.
  explicit CaptureDeviceInput(std::shared_ptr<CaptureDevice> device);

  const std::shared_ptr<CaptureDevice>& device() const { return device_; }
  // One connection, of the device's kind.
  const std::vector<std::shared_ptr<CaptureConnection>>& connections() const {
    return connections_;
  }

 private:
  std::shared_ptr<CaptureDevice> device_;
  std::vector<std::shared_ptr<CaptureConnection>> connections_;
};

}  // namespace orbelle
