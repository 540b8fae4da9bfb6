#include "encoder_settings/EncoderSettings.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "app/SettingsStore.h"
#include "engine/QAVStream.h"

namespace orbelle {
namespace {

// A hand-edited "4294967299" must not wrap round into a valid position (3).
int32_t narrow(long long v) {
  return static_cast<int32_t>(std::clamp<long long>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

int32_t position(const Setting& setting) { return narrow(parseLeadingInt(*setting)); }

// The lists whose first item is 1 (reference frames, key-frame seconds).
int32_t countFromOne(const Setting& setting) { return narrow(position(setting) + 1LL); }

}  // namespace

void applyEncoderSettings(QAVStream::Settings& session, const SettingsStore& settings) {
  session.preset = position(settings.preset());
  session.profile = position(settings.profile());
  session.tune = position(settings.tune());
  session.bframes = position(settings.bframes());
  session.parallel = position(settings.parallel());
  session.ref_frames = countFromOne(settings.ref_frames());
  session.level = position(settings.level());
  session.cabac = position(settings.cabac());
  session.deblock = position(settings.deblock());
  session.deblock_filter = position(settings.deblock_filter());
  session.keyframe_interval = countFromOne(settings.keyframe_interval());
  session.adaptiveBitrate = position(settings.adaptive_bitrate()) != 0;
}

void applyEncoderSettings(QAVStream& session, const SettingsStore& settings) {
  QAVStream::Settings values = session.settings();
  applyEncoderSettings(values, settings);
  session.setSettings(values);
}

}  // namespace orbelle
