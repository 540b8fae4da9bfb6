#pragma once
// How connections and outputs meet the session's pipeline. Internal.

#include "capture/gst/Private.h"

#include <gst/gst.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/CaptureConnection.h"
#include "capture/CaptureOutputs.h"
#include "capture/gst/GstHandles.h"

namespace orbelle {

struct CaptureConnection::Impl {
  CaptureMediaType type;
  mutable std::mutex mutex;  // guards everything below
  std::vector<float> levels;
  float volume = 1.0f;
  gst::ElementPtr volumeElement;  // the running pipeline's `volume`, if any

  // The session attaches its `volume` element when it builds its pipeline
  // (UI thread) and detaches it after stopping; the master volume is applied.
  void attach(GstElement* volume);
  void detach();
  // From the `level` element's message, on the streaming thread posting it.
  void updateLevels(std::vector<float> dB);
};

struct CaptureOutput::Impl {
  virtual ~Impl() = default;
  // Builds this output's branch: a bin with one sink pad that the session
  // links to its input's tee. UI thread, while the pipeline is stopped.
  virtual gst::ElementPtr makeBranch(std::shared_ptr<CaptureConnection> connection,
                                     std::string* error) = 0;
  // Forgets the branch once the pipeline has stopped. UI thread.
  virtual void releaseBranch() = 0;

  std::atomic<uint64_t> dropped{0};
  std::atomic<bool> inSession{false};
  // Set by the session holding the output: a change of the pictures asked
  // for (their size) may need the camera in another mode. UI thread.
  std::function<void()> attributesChanged;

  // Counts what a leaky queue throws away: its overrun signal fires once per
  // buffer it is about to drop when full of buffers.
  static void countOverrun(GstElement*, gpointer impl) {
    static_cast<Impl*>(impl)->dropped.fetch_add(1, std::memory_order_relaxed);
  }
};

// Makes an element or says which is missing.
gst::ElementPtr makeElement(const char* factory, std::string* error);

// A leaky queue that keeps the newest `buffers` and drops the oldest.
gst::ElementPtr makeNewestKeptQueue(guint buffers, std::string* error);

// Links a chain of elements already in one bin; false names the pair that failed.
bool linkChain(const std::vector<GstElement*>& chain, std::string* error);

}  // namespace orbelle
