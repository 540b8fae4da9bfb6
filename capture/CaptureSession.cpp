#include "capture/CaptureSession.h"

#include <gst/app/gstappsink.h>
#include <gst/audio/audio.h>

#include <algorithm>
#include <cstring>

#include "capture/gst/CaptureDeviceImpl.h"
#include "capture/gst/CaptureInternals.h"
#include "capture/gst/CaptureRuntime.h"
#include "capture/gst/GstCaptureBuffers.h"
#include "platform/Log.h"

namespace orbelle {

// The built pipeline: per input its opened source and the chain to its tee.
//
//   video: source ! camera mode [! jpegdec] ! videoconvert ! UYVY ! tee ! newest-kept queue
//                                                                   ! preview appsink
//                                          tee ! <each video output's branch>
//   sound: source ! device rate, channels ! audioconvert ! F32LE interleaved
//                 ! volume ! level ! tee ! <each sound output's branch>
//
// `volume` and `level` take interleaved sound only; the outputs' branches
// make it planar.
struct CaptureSession::Pipeline {
  gst::ElementPtr pipeline;
  struct Source {
    std::shared_ptr<CaptureDevice> device;
    gst::ElementPtr element;
  };
  std::vector<Source> sources;
  std::vector<std::shared_ptr<CaptureOutput>> outputs;  // those with a branch
  std::shared_ptr<CaptureConnection> soundConnection;
  GstElement* level = nullptr;  // owned by the pipeline
  std::string videoMode;        // the camera's mode it captures in (caps text)

  static GstBusSyncReply onMessage(GstBus*, GstMessage* message, gpointer data);
  // The preview appsink's streaming thread; `data` is the session.
  static GstFlowReturn onPreviewSample(GstAppSink* sink, gpointer data);
};

namespace {

constexpr guint kPreviewQueueBuffers = 1;

std::vector<float> rmsLevels(const GstStructure* s) {
  std::vector<float> out;
  const GValue* rms = gst_structure_get_value(s, "rms");
  if (!rms || !G_VALUE_HOLDS_BOXED(rms)) return out;  // a GValueArray
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  auto* array = static_cast<GValueArray*>(g_value_get_boxed(rms));
  for (guint i = 0; array && i < array->n_values; ++i)
    out.push_back(static_cast<float>(g_value_get_double(g_value_array_get_nth(array, i))));
  G_GNUC_END_IGNORE_DEPRECATIONS
  return out;
}

}  // namespace

GstBusSyncReply CaptureSession::Pipeline::onMessage(GstBus*, GstMessage* message, gpointer data) {
  auto* self = static_cast<Pipeline*>(data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ELEMENT:
      if (self->level && GST_MESSAGE_SRC(message) == GST_OBJECT(self->level) &&
          self->soundConnection) {
        self->soundConnection->impl().updateLevels(rmsLevels(gst_message_get_structure(message)));
      }
      break;
    case GST_MESSAGE_ERROR: {
      const std::string reason = gst::describeError(message);
      std::shared_ptr<CaptureDevice> failed;
      for (const auto& s : self->sources) {
        if (gst_object_has_as_ancestor(GST_MESSAGE_SRC(message), GST_OBJECT(s.element.get())) ||
            GST_MESSAGE_SRC(message) == GST_OBJECT(s.element.get()))
          failed = s.device;
      }
      if (failed) {
        logLine("Capture device " + failed->localizedDisplayName() + " failed: " + reason);
        // A source that fails while running has most likely been unplugged.
        CaptureRuntime::instance().post(CaptureRuntime::Event::Disconnected, failed);
      } else {
        logLine("Capture session failed: " + reason);
      }
      break;
    }
    default: break;
  }
  // A sync handler that drops a message owns it: level reports come several
  // times a second, and each one kept would also keep its element alive.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

CaptureSession::CaptureSession() { ensureGStreamer(); }

CaptureSession::~CaptureSession() {
  stopRunning();
  std::lock_guard lock(mutex_);
  for (auto& o : outputs_) {
    o->impl().attributesChanged = nullptr;
    o->impl().inSession = false;
  }
}

bool CaptureSession::addInput(std::shared_ptr<CaptureDeviceInput> input, std::string* error) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& i : inputs_) {
      if (i == input || i->device()->mediaType() == input->device()->mediaType()) {
        if (error)
          *error = "the session already has a " +
                   std::string(mediaTypeName(input->device()->mediaType())) + " input";
        return false;
      }
    }
    inputs_.push_back(std::move(input));
  }
  restartIfRunning();
  return true;
}

bool CaptureSession::addOutput(std::shared_ptr<CaptureOutput> output, std::string* error) {
  if (output->impl().inSession.exchange(true)) {
    if (error) *error = "the output is already in a capture session";
    return false;
  }
  output->impl().attributesChanged = [this] { reconsiderVideoMode(); };
  {
    std::lock_guard lock(mutex_);
    outputs_.push_back(std::move(output));
  }
  restartIfRunning();
  return true;
}

void CaptureSession::removeInput(const std::shared_ptr<CaptureDeviceInput>& input) {
  {
    std::lock_guard lock(mutex_);
    if (std::erase(inputs_, input) == 0) return;
  }
  restartIfRunning();
}

void CaptureSession::removeOutput(const std::shared_ptr<CaptureOutput>& output) {
  {
    std::lock_guard lock(mutex_);
    if (std::erase(outputs_, output) == 0) return;
  }
  restartIfRunning();
  output->impl().attributesChanged = nullptr;
  output->impl().inSession = false;
}

std::vector<std::shared_ptr<CaptureDeviceInput>> CaptureSession::inputs() const {
  std::lock_guard lock(mutex_);
  return inputs_;
}

std::vector<std::shared_ptr<CaptureOutput>> CaptureSession::outputs() const {
  std::lock_guard lock(mutex_);
  return outputs_;
}

bool CaptureSession::isRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void CaptureSession::startRunning() {
  std::lock_guard lock(mutex_);
  if (running_) return;
  build();
  running_ = true;
}

void CaptureSession::stopRunning() {
  std::lock_guard lock(mutex_);
  if (!running_) return;
  teardown();
  running_ = false;
}

namespace {

// The picture size a caps text fixes, 0 x 0 when none.
std::pair<int, int> sizeOf(const GstCaps* caps) {
  std::pair<int, int> size{0, 0};
  if (!caps || gst_caps_get_size(caps) == 0) return size;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  gst_structure_get_int(s, "width", &size.first);
  gst_structure_get_int(s, "height", &size.second);
  return size;
}

std::pair<int, int> modeSize(const VideoCaptureMode& mode) {
  gst::CapsPtr caps(gst_caps_from_string(mode.caps.c_str()));
  return sizeOf(caps.get());
}

}  // namespace

// The size the running pipeline's camera gives, 0 x 0 before it has
// negotiated one. Guarded by mutex_ (held by the caller).
std::pair<int, int> CaptureSession::capturedSize(const CaptureDevice& camera) const {
  for (const auto& s : pipeline_->sources) {
    if (s.device.get() != &camera) continue;
    gst::PadPtr pad(gst_element_get_static_pad(s.element.get(), "src"));
    gst::CapsPtr caps(pad ? gst_pad_get_current_caps(pad.get()) : nullptr);
    return sizeOf(caps.get());
  }
  return {0, 0};
}

// Guarded by mutex_ (held by the caller).
VideoCaptureMode CaptureSession::videoModeFor(const CaptureDevice& camera) const {
  PixelBufferAttributes wanted;
  double interval = 0;
  for (const auto& output : outputs_) {
    if (output->mediaType() != CaptureMediaType::Video) continue;
    const auto& video = static_cast<const CaptureDecompressedVideoOutput&>(*output);
    wanted = video.pixelBufferAttributes();
    interval = video.minimumVideoFrameInterval();
    break;
  }
  gst::CapsPtr caps(gst_device_get_caps(camera.impl().device.get()));
  return chooseVideoCaptureMode(caps.get(), int(wanted.width), int(wanted.height),
                                interval > 0 ? 1.0 / interval : 0.0);
}

void CaptureSession::reconsiderVideoMode() {
  std::lock_guard lock(mutex_);
  if (!running_ || !pipeline_) return;
  for (const auto& input : inputs_) {
    if (input->device()->mediaType() != CaptureMediaType::Video) continue;
    const VideoCaptureMode mode = videoModeFor(*input->device());
    // A size the camera has no mode for is scaled from whatever it gives now,
    // and a camera already capturing at the size asked goes on as it is.
    if (!mode.exact || mode.caps == pipeline_->videoMode ||
        capturedSize(*input->device()) == modeSize(mode))
      return;
    teardown();
    build();
    return;
  }
}

void CaptureSession::restartIfRunning() {
  std::lock_guard lock(mutex_);
  if (!running_) return;
  teardown();
  build();
}

void CaptureSession::setPreviewHandler(PreviewHandler handler) {
  std::lock_guard lock(previewMutex_);
  previewHandler_ = std::move(handler);
}

void CaptureSession::deliverPreview(const PixelBuffer& picture) {
  std::lock_guard lock(previewMutex_);
  if (previewHandler_) previewHandler_(picture);
}

GstFlowReturn CaptureSession::Pipeline::onPreviewSample(GstAppSink* sink, gpointer data) {
  gst::SamplePtr sample(gst_app_sink_pull_sample(sink));
  if (!sample) return GST_FLOW_OK;
  if (auto pixels = GstPixelBuffer::fromSample(sample.get()))
    static_cast<CaptureSession*>(data)->deliverPreview(*pixels);
  return GST_FLOW_OK;
}

namespace {

// PipeWire's source (0.3) hands its sound over without times: GStreamer's
// base class gives the first buffer a 0 and the rest none, and the engine
// places sound by its times. Its samples are its clock, as a sound card's
// are: each buffer is stamped where the samples before it end, starting from
// the running time at which the first arrived, less its length (its first
// sample was captured that long before). The aligner follows the arrival
// times only when they leave the count for good, as when samples were lost.
struct SampleCountStamps {
  int rate = 0;
  int bytesPerFrame = 0;
  Owned<GstAudioStreamAlign, gst_audio_stream_align_free> align;

  static constexpr GstClockTime kAlignmentThreshold = 40 * GST_MSECOND;
  static constexpr GstClockTime kDiscontWait = GST_SECOND;

  // Streaming thread of the source; the state is this probe's own.
  static GstPadProbeReturn probe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<SampleCountStamps*>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
      GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
      GstCaps* caps = nullptr;
      GstAudioInfo audio;
      if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
        gst_event_parse_caps(event, &caps);
        if (gst_audio_info_from_caps(&audio, caps) && GST_AUDIO_INFO_RATE(&audio) > 0) {
          self->rate = GST_AUDIO_INFO_RATE(&audio);
          self->bytesPerFrame = GST_AUDIO_INFO_BPF(&audio);
          self->align.reset(
              gst_audio_stream_align_new(self->rate, kAlignmentThreshold, kDiscontWait));
        }
      }
      return GST_PAD_PROBE_OK;
    }
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    gst::ElementPtr element(gst_pad_get_parent_element(pad));
    gst::ObjectPtr<GstClock> clock(element ? gst_element_get_clock(element.get()) : nullptr);
    if (!buffer || !self->align || self->bytesPerFrame <= 0 || !clock) return GST_PAD_PROBE_OK;

    const GstClockTime now = gst_clock_get_time(clock.get());
    const GstClockTime base = gst_element_get_base_time(element.get());
    const GstClockTime arrived = now > base ? now - base : 0;
    const auto frames = static_cast<guint>(gst_buffer_get_size(buffer) / self->bytesPerFrame);
    const GstClockTime length = gst_util_uint64_scale_int(frames, GST_SECOND, self->rate);
    GstClockTime pts = GST_CLOCK_TIME_NONE, duration = GST_CLOCK_TIME_NONE;
    guint64 position = 0;
    gst_audio_stream_align_process(self->align.get(), GST_BUFFER_IS_DISCONT(buffer),
                                   arrived > length ? arrived - length : 0, frames, &pts, &duration,
                                   &position);
    buffer = gst_buffer_make_writable(buffer);
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buffer) = duration;
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    return GST_PAD_PROBE_OK;
  }

  static bool neededFor(GstElement* source) {
    GstElementFactory* factory = gst_element_get_factory(source);
    return factory && std::strcmp(GST_OBJECT_NAME(factory), "pipewiresrc") == 0;
  }

  // On the pad the source feeds in this build, so a rebuild starts afresh.
  static void attach(GstElement* firstElement) {
    gst::PadPtr pad(gst_element_get_static_pad(firstElement, "sink"));
    gst_pad_add_probe(pad.get(),
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                   GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      &SampleCountStamps::probe, new SampleCountStamps(),
                      [](gpointer data) { delete static_cast<SampleCountStamps*>(data); });
  }
};

// Adds and links the chain from `source` to a new tee; the tee, or null.
GstElement* addInputChain(GstBin* bin, GstElement* source, CaptureMediaType type,
                          const CaptureDevice& device, const VideoCaptureMode& mode,
                          GstElement** level, GstElement** volume, std::string* error) {
  std::vector<gst::ElementPtr> chain;
  auto add = [&](const char* factory) -> GstElement* {
    gst::ElementPtr e = makeElement(factory, error);
    if (!e) return nullptr;
    chain.push_back(std::move(e));
    return chain.back().get();
  };
  auto filter = [&](gst::CapsPtr caps) -> bool {
    GstElement* f = add("capsfilter");
    if (f) g_object_set(f, "caps", caps.get(), nullptr);
    return f != nullptr;
  };

  if (type == CaptureMediaType::Video) {
    if (!mode.caps.empty() && !filter(gst::CapsPtr(gst_caps_from_string(mode.caps.c_str()))))
      return nullptr;
    if (mode.decode) {
      // The hardware decoder where the system has one.
      const bool hardware =
          gst::ObjectPtr<GstElementFactory>(gst_element_factory_find("v4l2jpegdec")) != nullptr;
      if (!add(hardware ? "v4l2jpegdec" : "jpegdec")) return nullptr;
    }
    if (!add("videoconvert") ||
        !filter(gst::CapsPtr(gst_caps_from_string("video/x-raw, format=UYVY"))))
      return nullptr;
  } else {
    gst::CapsPtr deviceCaps(gst_device_get_caps(device.impl().device.get()));
    const NativeAudioFormat native = nativeAudioFormat(deviceCaps.get());
    gst::CapsPtr own(gst_caps_new_empty_simple("audio/x-raw"));
    if (native.rate > 0) gst_caps_set_simple(own.get(), "rate", G_TYPE_INT, native.rate, nullptr);
    if (native.channels > 0)
      gst_caps_set_simple(own.get(), "channels", G_TYPE_INT, native.channels, nullptr);
    if (!filter(std::move(own))) return nullptr;
    if (SampleCountStamps::neededFor(source)) SampleCountStamps::attach(chain.back().get());
    if (!add("audioconvert") || !filter(gst::CapsPtr(gst_caps_from_string(
                                    "audio/x-raw, format=F32LE, layout=interleaved"))))
      return nullptr;
    if (!(*volume = add("volume")) || !(*level = add("level"))) return nullptr;
    g_object_set(*level, "post-messages", TRUE, "interval", guint64(100 * GST_MSECOND), nullptr);
  }
  GstElement* tee = add("tee");
  if (!tee) return nullptr;
  // Outputs come and go; a kind with none must not stop its input.
  g_object_set(tee, "allow-not-linked", TRUE, nullptr);

  std::vector<GstElement*> raw{source};
  for (auto& e : chain) {
    gst_bin_add(bin, e.get());
    raw.push_back(e.get());
  }
  return linkChain(raw, error) ? tee : nullptr;
}

bool linkToTee(GstBin* bin, GstElement* tee, GstElement* branch, std::string* error) {
  gst_bin_add(bin, branch);
  if (gst_element_link(tee, branch)) return true;
  if (error) *error = "cannot link a branch to its input";
  return false;
}

}  // namespace

// Guarded by mutex_ (held by the caller).
void CaptureSession::build() {
  auto p = std::make_unique<Pipeline>();
  p->pipeline = gst::adopt(gst_pipeline_new("capture-session"));
  GstBin* bin = GST_BIN(p->pipeline.get());
  gst::BusPtr bus(gst_element_get_bus(p->pipeline.get()));
  gst_bus_set_sync_handler(bus.get(), &Pipeline::onMessage, p.get(), nullptr);

  std::string error;
  bool ok = true;
  for (const auto& input : inputs_) {
    const auto& device = input->device();
    gst::ElementPtr source = device->impl().openedSource();
    if (!source) {
      logLine("Capture device " + device->localizedDisplayName() +
              " is not open; the session runs without it");
      continue;
    }
    // A source is in one pipeline at a time; a rebuild takes it back first.
    if (!gst_bin_add(bin, source.get())) {
      logLine("Capture device " + device->localizedDisplayName() +
              " is in use by another session; this one runs without it");
      continue;
    }
    const CaptureMediaType type = device->mediaType();
    GstElement* level = nullptr;
    GstElement* volume = nullptr;
    const VideoCaptureMode mode =
        type == CaptureMediaType::Video ? videoModeFor(*device) : VideoCaptureMode{};
    if (type == CaptureMediaType::Video) p->videoMode = mode.caps;
    GstElement* tee =
        addInputChain(bin, source.get(), type, *device, mode, &level, &volume, &error);
    p->sources.push_back({device, std::move(source)});
    if (!tee) {
      ok = false;
      break;
    }
    const auto& connection = input->connections().front();
    if (type == CaptureMediaType::Sound) {
      p->level = level;
      p->soundConnection = connection;
      connection->impl().attach(volume);
    } else {
      gst::ElementPtr queue = makeNewestKeptQueue(kPreviewQueueBuffers, &error);
      gst::ElementPtr sink = queue ? makeElement("appsink", &error) : nullptr;
      if (!sink) {
        ok = false;
        break;
      }
      g_object_set(sink.get(), "sync", FALSE, "max-buffers", 1u, "drop", TRUE, "enable-last-sample",
                   FALSE, nullptr);
      GstAppSinkCallbacks callbacks{};
      callbacks.new_sample = &Pipeline::onPreviewSample;
      // The preview's delivery goes through the session so the handler can
      // change. The streaming thread reads nothing of ours outside
      // previewMutex_: GStreamer may run it on a pooled thread that an earlier
      // pipeline used, handed over by GLib's own locks, which
      // ThreadSanitizer cannot see. The teardown joins it before the session
      // goes.
      gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, this, nullptr);
      gst_bin_add_many(bin, queue.get(), sink.get(), nullptr);
      if (!linkChain({tee, queue.get(), sink.get()}, &error)) {
        ok = false;
        break;
      }
    }
    for (const auto& output : outputs_) {
      if (output->mediaType() != type) continue;
      gst::ElementPtr branch = output->impl().makeBranch(connection, &error);
      if (!branch || !linkToTee(bin, tee, branch.get(), &error)) {
        if (branch) output->impl().releaseBranch();
        ok = false;
        break;
      }
      p->outputs.push_back(output);
    }
    if (!ok) break;
  }

  if (ok && !p->sources.empty() &&
      gst_element_set_state(p->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    ok = false;
    error = "the pipeline refused to start (see the lines above)";
  }
  if (!ok) logLine("Unable to start the capture session: " + error);
  pipeline_ = std::move(p);
  if (!ok) teardown();
}

// Guarded by mutex_ (held by the caller).
void CaptureSession::teardown() {
  if (!pipeline_) return;
  auto p = std::move(pipeline_);
  // Joins every streaming thread: no delegate runs after this.
  gst_element_set_state(p->pipeline.get(), GST_STATE_NULL);
  for (const auto& output : p->outputs) output->impl().releaseBranch();
  if (p->soundConnection) p->soundConnection->impl().detach();
  GstBin* bin = GST_BIN(p->pipeline.get());
  for (auto& s : p->sources) {
    if (GST_OBJECT_PARENT(s.element.get()) == GST_OBJECT(bin)) gst_bin_remove(bin, s.element.get());
    // Still open: back to ready, as the device was handed over.
    gst::ElementPtr stillOpen = s.device->impl().openedSource();
    if (stillOpen.get() == s.element.get()) gst_element_set_state(s.element.get(), GST_STATE_READY);
  }
  gst::BusPtr bus(gst_element_get_bus(p->pipeline.get()));
  gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
}

}  // namespace orbelle
