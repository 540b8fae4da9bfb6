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

void applyEncoderSettings(QAVStream& session, const SettingsStore& settings) {
  session.setPreset(position(settings.preset()));
  session.setProfile(position(settings.profile()));
  session.setTune(position(settings.tune()));
  session.setBframes(position(settings.bframes()));
  session.setParallel(position(settings.parallel()));
  session.setRef_frames(countFromOne(settings.ref_frames()));
  session.setLevel(position(settings.level()));
  session.setCabac(position(settings.cabac()));
  session.setDeblock(position(settings.deblock()));
  session.setDeblock_filter(position(settings.deblock_filter()));
  session.setKeyframe_interval(countFromOne(settings.keyframe_interval()));
  session.setAdaptiveBitrate(position(settings.adaptive_bitrate()) != 0);
}

}  // namespace orbelle
