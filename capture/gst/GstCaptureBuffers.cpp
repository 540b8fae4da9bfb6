/*
 * Presents GStreamer samples as the engine's buffers by mapping their memory, and converts their
 * times. A picture owns its mapping alone, while the copies of a sound buffer share one through
 * `keepAlive`. In both, a sample reference is stored only once mapping has succeeded, and it
 * doubles as the sign that there is something to unmap.
 */
#include "capture/gst/GstCaptureBuffers.h"

#include <gst/audio/audio.h>

#include <cstdio>

namespace orbelle {

std::unique_ptr<GstPixelBuffer> GstPixelBuffer::fromSample(GstSample* sample) {
  GstVideoInfo info;
  GstCaps* caps = gst_sample_get_caps(sample);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (!caps || !buffer || !gst_video_info_from_caps(&info, caps)) return nullptr;
  if (GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_UYVY) return nullptr;
  std::unique_ptr<GstPixelBuffer> pixels(new GstPixelBuffer());
  if (!gst_video_frame_map(&pixels->frame_, &info, buffer, GST_MAP_READ)) return nullptr;
  pixels->sample_.reset(gst_sample_ref(sample));
  return pixels;
}

GstPixelBuffer::~GstPixelBuffer() {
  // The destructor body runs before the members are released, so the sample still holds the buffer
  // while it is unmapped.
  if (sample_) gst_video_frame_unmap(&frame_);
}

namespace {

QTTime nanoseconds(GstClockTime t) {
  return GST_CLOCK_TIME_IS_VALID(t) ? QTTime{static_cast<int64_t>(t), kNanosecondScale, 0}
                                    : QTTime{};
}

// Without a valid time or a time segment, the value comes back unchanged. At normal rate with base
// 0 and a segment starting at 2 s, a timestamp of 5 s becomes 3 s. A time outside the segment
// becomes invalid, which nanoseconds() turns into an empty QTTime.
GstClockTime runningTime(GstSample* sample, GstClockTime t) {
  const GstSegment* segment = gst_sample_get_segment(sample);
  if (!GST_CLOCK_TIME_IS_VALID(t) || !segment || segment->format != GST_FORMAT_TIME) return t;
  return gst_segment_to_running_time(segment, GST_FORMAT_TIME, t);
}

}  // namespace

SampleBuffer timedSampleBuffer(GstSample* sample) {
  SampleBuffer b;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (!buffer) return b;
  const GstClockTime pts = runningTime(sample, GST_BUFFER_PTS(buffer));
  // A buffer without a decode time is taken to decode when it is presented.
  const GstClockTime dts =
      GST_BUFFER_DTS_IS_VALID(buffer) ? runningTime(sample, GST_BUFFER_DTS(buffer)) : pts;
  b.presentationTime = nanoseconds(pts);
  b.decodeTime = nanoseconds(dts);
  b.duration = nanoseconds(GST_BUFFER_DURATION(buffer));
  return b;
}

std::optional<SampleBuffer> planarAudioSampleBuffer(GstSample* sample) {
  GstAudioInfo info;
  GstCaps* caps = gst_sample_get_caps(sample);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (!caps || !buffer || !gst_audio_info_from_caps(&info, caps)) return std::nullopt;
  if (GST_AUDIO_INFO_FORMAT(&info) != GST_AUDIO_FORMAT_F32LE ||
      GST_AUDIO_INFO_LAYOUT(&info) != GST_AUDIO_LAYOUT_NON_INTERLEAVED)
    return std::nullopt;

  // The mapping and the sample it maps live as long as any copy of the buffer.
  struct Mapped {
    gst::SamplePtr sample;
    GstAudioBuffer audio{};
    ~Mapped() {
      if (sample) gst_audio_buffer_unmap(&audio);
    }
  };
  auto mapped = std::make_shared<Mapped>();
  if (!gst_audio_buffer_map(&mapped->audio, &info, buffer, GST_MAP_READ)) return std::nullopt;
  mapped->sample.reset(gst_sample_ref(sample));

  SampleBuffer b = timedSampleBuffer(sample);
  const int channels = GST_AUDIO_INFO_CHANNELS(&info);
  const int rate = GST_AUDIO_INFO_RATE(&info);
  b.numberOfSamples = static_cast<int64_t>(GST_AUDIO_BUFFER_N_SAMPLES(&mapped->audio));
  b.hasAudioDescription = true;
  b.audioDescription = planar32BitDescription(
      rate, channels,
      kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved);
  char summary[96];
  std::snprintf(summary, sizeof summary, "%d ch, %d Hz, F32LE, non-interleaved", channels, rate);
  b.formatSummary = summary;
  // These pointers lead into the mapping, so they are valid only while a copy of `keepAlive`
  // exists.
  for (int c = 0; c < channels; ++c) b.planes.push_back(mapped->audio.planes[c]);
  // With no duration on the buffer, it follows from the sample count: 480 samples at 48000 Hz give
  // 480/48000, or 10 ms.
  if (!GST_CLOCK_TIME_IS_VALID(GST_BUFFER_DURATION(buffer)) && rate > 0)
    b.duration = QTTime{b.numberOfSamples, rate, 0};
  b.keepAlive = std::shared_ptr<const void>(mapped, mapped.get());
  return b;
}

}  // namespace orbelle
