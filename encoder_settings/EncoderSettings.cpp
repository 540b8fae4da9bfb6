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

int32_t position(const QString& text) { return narrow(parseLeadingInt(text)); }

// The lists whose first item is 1 (reference frames, key-frame seconds).
int32_t countFromOne(const QString& text) { return narrow(position(text) + 1LL); }

// One reading of the texts for both the user's settings and the defaults, so
// the headless publisher's defaults are the program's. `text(key)` gives a
// setting's text.
template <class Text>
void apply(QAVStream::Settings& session, Text text) {
  session.preset = position(text("preset"));
  session.profile = position(text("profile"));
  session.tune = position(text("tune"));
  session.bframes = position(text("bframes"));
  session.parallel = position(text("parallel"));
  session.ref_frames = countFromOne(text("ref_frames"));
  session.level = position(text("level"));
  session.cabac = position(text("cabac"));
  session.deblock = position(text("deblock"));
  session.deblock_filter = position(text("deblock_filter"));
  session.keyframe_interval = countFromOne(text("keyframe_interval"));
  session.adaptiveBitrate = position(text("adaptive_bitrate")) != 0;
  session.audioCodec = audioCodecNamed(text("audio_codec"));
}

}  // namespace

// The sound codec is kept by name, so that a list that grows or changes its
// order never turns one codec into another. A hand-edited file may write it
// in capitals.
AudioCodec audioCodecNamed(const QString& text) {
  return text.trimmed().compare(QLatin1String("aac"), Qt::CaseInsensitive) == 0 ? AudioCodec::AAC
                                                                               : AudioCodec::MP3;
}

const char* audioCodecName(AudioCodec codec) { return codec == AudioCodec::AAC ? "aac" : "mp3"; }

void applyEncoderSettings(QAVStream::Settings& session, const SettingsStore& settings) {
  apply(session, [&](const char* key) { return *settings.value(QLatin1String(key)); });
}

QAVStream::Settings defaultEncoderSettings() {
  QAVStream::Settings session;
  apply(session, [](const char* key) { return QString::fromLatin1(SettingsStore::fallback(key)); });
  return session;
}

void applyEncoderSettings(QAVStream& session, const SettingsStore& settings) {
  QAVStream::Settings values = session.settings();
  applyEncoderSettings(values, settings);
  session.setSettings(values);
}

}  // namespace orbelle
