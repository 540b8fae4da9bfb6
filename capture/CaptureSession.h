#pragma once
// A capture session: one GStreamer pipeline with an input and its outputs per
// kind (at most one input of each kind), started and stopped as a whole. The
// session also keeps its newest picture for the preview, independently of
// the video outputs' delegates.
//
// All methods are for the UI thread (they build, start and stop the pipeline
// and wait for its streaming threads), never for a delegate.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "capture/CaptureConnection.h"
#include "capture/CaptureDevice.h"
#include "capture/CaptureOutputs.h"

namespace orbelle {

struct VideoCaptureMode;

class CaptureSession {
 public:
  CaptureSession();
  ~CaptureSession();  // stops the session
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  // False (with the reason in `error`) when the session already has an input
  // of that kind or holds this one. A running session rebuilds its pipeline.
  bool addInput(std::shared_ptr<CaptureDeviceInput> input, std::string* error);
  // False when the output is already in a session (this or another).
  bool addOutput(std::shared_ptr<CaptureOutput> output, std::string* error);
  // Removing what the session does not hold does nothing. On return the
  // removed output's sink and delegate are not running and will not be
  // called again.
  void removeInput(const std::shared_ptr<CaptureDeviceInput>& input);
  void removeOutput(const std::shared_ptr<CaptureOutput>& output);

  // Builds the pipeline from the inputs whose devices are open and their
  // outputs, and starts it. A failure is written to the log with the
  // library's reason; a failing device source also posts its removal.
  void startRunning();
  // Stops the pipeline and waits for its streaming threads; no sink or
  // delegate runs after this returns.
  void stopRunning();
  bool isRunning() const;

  std::vector<std::shared_ptr<CaptureDeviceInput>> inputs() const;
  std::vector<std::shared_ptr<CaptureOutput>> outputs() const;

  // The preview: called with each new picture of the video input at the
  // camera's own size, on the preview's streaming thread; it should copy what
  // it needs and return quickly. Setting another handler (or none) waits for
  // a running call to end. Any thread but the preview's own.
  using PreviewHandler = std::function<void(const PixelBuffer& picture)>;
  void setPreviewHandler(PreviewHandler handler);

  struct Pipeline;

 private:
  void build();
  void teardown();
  void restartIfRunning();
  // The mode the session's camera is asked for, from its video output's
  // size and rate. Guarded by mutex_.
  VideoCaptureMode videoModeFor(const CaptureDevice& camera) const;
  std::pair<int, int> capturedSize(const CaptureDevice& camera) const;
  // Rebuilds a running pipeline whose camera must change modes. UI thread.
  void reconsiderVideoMode();
  void deliverPreview(const PixelBuffer& picture);

  mutable std::mutex mutex_;  // guards everything below but the preview handler
  std::vector<std::shared_ptr<CaptureDeviceInput>> inputs_;
  std::vector<std::shared_ptr<CaptureOutput>> outputs_;
  std::unique_ptr<Pipeline> pipeline_;
  bool running_ = false;

  std::mutex previewMutex_;  // guards previewHandler_, held while it runs
  PreviewHandler previewHandler_;
};

}  // namespace orbelle
