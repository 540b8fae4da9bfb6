#pragma once
// The attached cameras and microphones, as GStreamer's device monitor sees
// them. A device is keyed by its display name in the lists the screens show.
//
// With ORBELLE_TEST_SOURCES=1 in the environment three built-in devices join
// the real ones: "Test Pattern" (a moving 1280 x 720 picture), "Test Webcam"
// (JPEG only, 640 x 360 and 1280 x 720, as most USB cameras give their larger
// sizes) and "Test Tone" (stereo 48 kHz). They are devices like any other:
// listed, opened, unplugged.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orbelle {

enum class CaptureMediaType { Video, Sound };

std::string_view mediaTypeName(CaptureMediaType type);  // "video" or "sound"

// A picture size in pixels.
struct PixelSize {
  double width = 0;
  double height = 0;
  bool operator==(const PixelSize&) const = default;
};

// One picture format a camera offers.
struct CaptureFormatDescription {
  PixelSize videoEncodedPixelsSize;
};

class CaptureDevice : public std::enable_shared_from_this<CaptureDevice> {
 public:
  struct Impl;
  explicit CaptureDevice(std::unique_ptr<Impl> impl);
  ~CaptureDevice();
  CaptureDevice(const CaptureDevice&) = delete;
  CaptureDevice& operator=(const CaptureDevice&) = delete;

  // The devices of one kind attached now, in the device monitor's order; empty
  // when none. The same attached device always answers the same object while
  // anyone holds it. Any thread.
  static std::vector<std::shared_ptr<CaptureDevice>> inputDevicesWithMediaType(
      CaptureMediaType type);
  // Every attached input device, cameras and microphones.
  static std::vector<std::shared_ptr<CaptureDevice>> inputDevices();

  const std::string& localizedDisplayName() const;
  // A name that tells apart two devices with one display name.
  const std::string& uniqueID() const;
  CaptureMediaType mediaType() const;
  bool hasMediaType(CaptureMediaType type) const { return mediaType() == type; }

  // Makes the device's source and brings it to the ready state (a camera's
  // node is opened, a microphone's server connected). True when ready; on
  // false `error` (if given) receives the library's reason and the device
  // stays closed. Opening an open device answers true. UI thread.
  bool open(std::string* error);
  // Gives the source up. A session still running with it keeps it until the
  // session's input is removed. UI thread.
  void close();
  bool isOpen() const;

  // The picture sizes the camera offers, smallest first, so the last one is
  // its largest, native size. Empty for a microphone.
  std::vector<CaptureFormatDescription> formatDescriptions() const;

  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbelle
