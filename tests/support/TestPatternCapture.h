#pragma once
// The built-in "Test Pattern" camera (ORBELLE_TEST_SOURCES=1) captured
// through the capture layer at a given size and rate, each picture handed to
// a callback on the capture layer's streaming thread. For tests and
// benchmarks that link the capture library.

#include <functional>
#include <memory>
#include <string>

#include "capture/CaptureDevice.h"
#include "capture/CaptureSession.h"

namespace orbelle::test {

class TestPatternCapture {
 public:
  using Deliver = std::function<void(PixelBuffer& picture, const SampleBuffer& times)>;

  // Opens the camera and prepares the capture; ok() tells whether it could.
  TestPatternCapture(int width, int height, int fps, Deliver deliver) {
    for (auto& d : CaptureDevice::inputDevicesWithMediaType(CaptureMediaType::Video))
      if (d->localizedDisplayName() == "Test Pattern") camera_ = d;
    if (!camera_) {
      error_ = "no Test Pattern device";
      return;
    }
    if (!camera_->open(&error_)) {
      camera_.reset();
      return;
    }
    output_ = std::make_shared<CaptureDecompressedVideoOutput>();
    output_->setPixelBufferAttributes({width, height, kCVPixelFormatType_422YpCbCr8});
    output_->setMinimumVideoFrameInterval(1.0 / fps);
    output_->setDelegate(
        [deliver = std::move(deliver)](CaptureDecompressedVideoOutput&, PixelBuffer& picture,
                                       const SampleBuffer& times,
                                       CaptureConnection&) { deliver(picture, times); });
    if (!capture_.addInput(std::make_shared<CaptureDeviceInput>(camera_), &error_) ||
        !capture_.addOutput(output_, &error_)) {
      camera_->close();
      camera_.reset();
    }
  }
  ~TestPatternCapture() {
    stop();
    if (camera_) camera_->close();
  }
  TestPatternCapture(const TestPatternCapture&) = delete;
  TestPatternCapture& operator=(const TestPatternCapture&) = delete;

  bool ok() const { return camera_ != nullptr; }
  const std::string& error() const { return error_; }
  void start() {
    if (ok()) capture_.startRunning();
  }
  // Returns once no picture is being handed over any more.
  void stop() {
    if (ok()) capture_.stopRunning();
  }
  // Pictures the capture queue dropped so far. Any thread.
  uint64_t droppedPictures() const { return output_ ? output_->droppedBufferCount() : 0; }

 private:
  std::shared_ptr<CaptureDevice> camera_;
  std::shared_ptr<CaptureDecompressedVideoOutput> output_;
  CaptureSession capture_;
  std::string error_;
};

}  // namespace orbelle::test
