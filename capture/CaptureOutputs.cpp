#include "capture/CaptureOutputs.h"

#include <gst/app/gstappsink.h>

#include <algorithm>
#include <cmath>

#include "capture/gst/CaptureInternals.h"
#include "capture/gst/GstCaptureBuffers.h"
#include "capture/gst/SinkSlot.h"
#include "platform/Log.h"

namespace orbelle {

CaptureOutput::CaptureOutput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CaptureOutput::~CaptureOutput() = default;

uint64_t CaptureOutput::droppedBufferCount() const {
  return impl_->dropped.load(std::memory_order_relaxed);
}

namespace {

// How many pictures or sound buffers a delegate may fall behind before the
// oldest are dropped: a tenth of a second of pictures, about a third of a
// second of 10 ms sound buffers.
constexpr guint kVideoQueueBuffers = 3;
constexpr guint kAudioQueueBuffers = 32;

gst::ElementPtr makeAppSink(std::string* error) {
  gst::ElementPtr sink = makeElement("appsink", error);
  if (sink)
    g_object_set(sink.get(), "sync", FALSE, "max-buffers", 1u, "drop", FALSE, "enable-last-sample",
                 FALSE, "wait-on-eos", FALSE, nullptr);
  return sink;
}

// A bin of `chain` (first element's sink pad exposed), or null with the reason.
gst::ElementPtr makeBranchBin(std::initializer_list<GstElement*> chain, std::string* error) {
  gst::ElementPtr bin = gst::adopt(gst_bin_new(nullptr));
  std::vector<GstElement*> raw;
  for (GstElement* e : chain) {
    gst_bin_add(GST_BIN(bin.get()), e);
    raw.push_back(e);
  }
  if (!linkChain(raw, error)) return nullptr;
  gst::PadPtr sink(gst_element_get_static_pad(raw.front(), "sink"));
  gst_element_add_pad(bin.get(), gst_ghost_pad_new("sink", sink.get()));
  return bin;
}

}  // namespace

// ---- video ----

namespace {

struct VideoImpl final : CaptureOutput::Impl {
  CaptureDecompressedVideoOutput* owner = nullptr;

  std::mutex mutex;  // guards the four members below
  CaptureDecompressedVideoOutput::Delegate delegate;
  PixelBufferAttributes attributes;
  gst::ElementPtr capsfilter;  // the running branch's size, null without one
  std::shared_ptr<CaptureConnection> connection;

  SinkSlot<CaptureDecompressedVideoOutput::Sink> sink;  // guarded on its own

  std::atomic<double> interval{0};
  // When the next picture is due; touched only by the streaming thread that
  // feeds the branch (and reset before the branch runs).
  GstClockTime nextDue = GST_CLOCK_TIME_NONE;

  static gst::CapsPtr capsFor(const PixelBufferAttributes& a) {
    gst::CapsPtr caps(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "UYVY", nullptr));
    if (a.width > 0 && a.height > 0)
      gst_caps_set_simple(caps.get(), "width", G_TYPE_INT, int(a.width), "height", G_TYPE_INT,
                          int(a.height), nullptr);
    return caps;
  }

  gst::ElementPtr makeBranch(std::shared_ptr<CaptureConnection> conn, std::string* error) override {
    gst::ElementPtr queue = makeNewestKeptQueue(kVideoQueueBuffers, error);
    gst::ElementPtr scale = queue ? makeElement("videoscale", error) : nullptr;
    gst::ElementPtr filter = scale ? makeElement("capsfilter", error) : nullptr;
    gst::ElementPtr sink = filter ? makeAppSink(error) : nullptr;
    if (!sink) return nullptr;
    gst::ElementPtr bin =
        makeBranchBin({queue.get(), scale.get(), filter.get(), sink.get()}, error);
    if (!bin) return nullptr;

    g_signal_connect(queue.get(), "overrun", G_CALLBACK(&Impl::countOverrun),
                     static_cast<Impl*>(this));
    gst::PadPtr in(gst_element_get_static_pad(queue.get(), "sink"));
    gst_pad_add_probe(in.get(), GST_PAD_PROBE_TYPE_BUFFER, &VideoImpl::pace, this, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &VideoImpl::onSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, this, nullptr);

    nextDue = GST_CLOCK_TIME_NONE;
    std::lock_guard lock(mutex);
    g_object_set(filter.get(), "caps", capsFor(attributes).get(), nullptr);
    capsfilter = std::move(filter);
    connection = std::move(conn);
    return bin;
  }

  void releaseBranch() override {
    std::lock_guard lock(mutex);
    capsfilter.reset();
    connection.reset();
  }

  // Leaves out pictures that come sooner than the interval after the last one
  // let through. A picture up to an eighth of the interval early still counts
  // as on time, so a camera's jitter does not halve its rate; the next due
  // time never falls behind that picture by more than the interval, so the
  // long-run rate stays at most 1 / interval.
  static GstPadProbeReturn pace(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<VideoImpl*>(data);
    const double seconds = self->interval.load(std::memory_order_relaxed);
    const GstClockTime pts = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
    if (seconds <= 0 || !GST_CLOCK_TIME_IS_VALID(pts)) return GST_PAD_PROBE_OK;
    const auto step = static_cast<GstClockTime>(std::llround(seconds * GST_SECOND));
    const GstClockTime slack = step / 8;
    if (GST_CLOCK_TIME_IS_VALID(self->nextDue) && pts + slack < self->nextDue)
      return GST_PAD_PROBE_DROP;
    self->nextDue = GST_CLOCK_TIME_IS_VALID(self->nextDue)
                        ? std::max(self->nextDue + step, pts + step - slack)
                        : pts + step;
    return GST_PAD_PROBE_OK;
  }

  static GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
    auto* self = static_cast<VideoImpl*>(data);
    gst::SamplePtr sample(gst_app_sink_pull_sample(sink));
    if (!sample) return GST_FLOW_OK;
    auto pixels = GstPixelBuffer::fromSample(sample.get());
    if (!pixels) return GST_FLOW_OK;
    const SampleBuffer times = timedSampleBuffer(sample.get());
    // The sink (the broadcast) first: the picture goes out without waiting
    // for what a screen does with it.
    self->sink.call(*pixels, times);
    CaptureDecompressedVideoOutput::Delegate delegate;
    std::shared_ptr<CaptureConnection> connection;
    {
      std::lock_guard lock(self->mutex);
      delegate = self->delegate;
      connection = self->connection;
    }
    if (delegate && connection) delegate(*self->owner, *pixels, times, *connection);
    return GST_FLOW_OK;
  }
};

}  // namespace

CaptureDecompressedVideoOutput::CaptureDecompressedVideoOutput()
    : CaptureOutput(std::make_unique<VideoImpl>()) {
  static_cast<VideoImpl&>(impl()).owner = this;
}

void CaptureDecompressedVideoOutput::setDelegate(Delegate delegate) {
  auto& v = static_cast<VideoImpl&>(impl());
  std::lock_guard lock(v.mutex);
  v.delegate = std::move(delegate);
}

void CaptureDecompressedVideoOutput::setSink(Sink sink) {
  static_cast<VideoImpl&>(impl()).sink.set(std::move(sink));
}

void CaptureDecompressedVideoOutput::setPixelBufferAttributes(
    const PixelBufferAttributes& attributes) {
  auto& v = static_cast<VideoImpl&>(impl());
  if (attributes.pixelFormatType != kCVPixelFormatType_422YpCbCr8)
    logf("Pixel format %u is not offered; pictures stay 2vuy", attributes.pixelFormatType);
  {
    std::lock_guard lock(v.mutex);
    v.attributes = attributes;
    v.attributes.pixelFormatType = kCVPixelFormatType_422YpCbCr8;
    // The capsfilter renegotiates at the next picture; no restart.
    if (v.capsfilter)
      g_object_set(v.capsfilter.get(), "caps", VideoImpl::capsFor(v.attributes).get(), nullptr);
  }
  // A size the camera gives in another mode (a JPEG one, say) makes the
  // session capture in that mode instead of scaling.
  if (v.attributesChanged) v.attributesChanged();
}

PixelBufferAttributes CaptureDecompressedVideoOutput::pixelBufferAttributes() const {
  auto& v = static_cast<VideoImpl&>(impl());
  std::lock_guard lock(v.mutex);
  return v.attributes;
}

void CaptureDecompressedVideoOutput::setMinimumVideoFrameInterval(double seconds) {
  static_cast<VideoImpl&>(impl()).interval.store(std::max(seconds, 0.0));
}

double CaptureDecompressedVideoOutput::minimumVideoFrameInterval() const {
  return static_cast<VideoImpl&>(impl()).interval.load();
}

// ---- sound ----

namespace {

struct AudioImpl final : CaptureOutput::Impl {
  CaptureDecompressedAudioOutput* owner = nullptr;

  std::mutex mutex;  // guards delegate and connection
  CaptureDecompressedAudioOutput::Delegate delegate;
  std::shared_ptr<CaptureConnection> connection;

  SinkSlot<CaptureDecompressedAudioOutput::Sink> sink;  // guarded on its own

  gst::ElementPtr makeBranch(std::shared_ptr<CaptureConnection> conn, std::string* error) override {
    gst::ElementPtr queue = makeNewestKeptQueue(kAudioQueueBuffers, error);
    gst::ElementPtr convert = queue ? makeElement("audioconvert", error) : nullptr;
    gst::ElementPtr filter = convert ? makeElement("capsfilter", error) : nullptr;
    gst::ElementPtr sink = filter ? makeAppSink(error) : nullptr;
    if (!sink) return nullptr;
    gst::CapsPtr planar(gst_caps_from_string("audio/x-raw, format=F32LE, layout=non-interleaved"));
    g_object_set(filter.get(), "caps", planar.get(), nullptr);
    gst::ElementPtr bin =
        makeBranchBin({queue.get(), convert.get(), filter.get(), sink.get()}, error);
    if (!bin) return nullptr;

    g_signal_connect(queue.get(), "overrun", G_CALLBACK(&Impl::countOverrun),
                     static_cast<Impl*>(this));
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &AudioImpl::onSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, this, nullptr);

    std::lock_guard lock(mutex);
    connection = std::move(conn);
    return bin;
  }

  void releaseBranch() override {
    std::lock_guard lock(mutex);
    connection.reset();
  }

  static GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
    auto* self = static_cast<AudioImpl*>(data);
    gst::SamplePtr sample(gst_app_sink_pull_sample(sink));
    if (!sample) return GST_FLOW_OK;
    std::optional<SampleBuffer> buffer = planarAudioSampleBuffer(sample.get());
    if (!buffer) return GST_FLOW_OK;
    self->sink.call(*buffer);
    CaptureDecompressedAudioOutput::Delegate delegate;
    std::shared_ptr<CaptureConnection> connection;
    {
      std::lock_guard lock(self->mutex);
      delegate = self->delegate;
      connection = self->connection;
    }
    if (delegate && connection) delegate(*self->owner, *buffer, *connection);
    return GST_FLOW_OK;
  }
};

}  // namespace

CaptureDecompressedAudioOutput::CaptureDecompressedAudioOutput()
    : CaptureOutput(std::make_unique<AudioImpl>()) {
  static_cast<AudioImpl&>(impl()).owner = this;
}

void CaptureDecompressedAudioOutput::setDelegate(Delegate delegate) {
  auto& a = static_cast<AudioImpl&>(impl());
  std::lock_guard lock(a.mutex);
  a.delegate = std::move(delegate);
}

void CaptureDecompressedAudioOutput::setSink(Sink sink) {
  static_cast<AudioImpl&>(impl()).sink.set(std::move(sink));
}

}  // namespace orbelle
