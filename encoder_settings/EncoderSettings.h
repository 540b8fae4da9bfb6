#pragma once
// The encoder choices of the settings store (H.264 and the sound codec), as
// a broadcast session takes them. The encoder settings sheet changes the
// stored texts; a session reads them only here, when the capture screen sets
// it up for a start, so a change made while a broadcast runs waits for the
// next one.

#include <QString>

#include "engine/QAVStream.h"

namespace orbelle {

class SettingsStore;

// The sound codec's setting: "aac" (in any case, spaces around it allowed)
// is AAC-LC, any other text MP3. And the name each codec is stored under.
AudioCodec audioCodecNamed(const QString& text);
const char* audioCodecName(AudioCodec codec);

// Sets preset, profile, tune, B-frames, parallel, reference frames, level,
// CABAC, deblocking, deblocking strength, key-frame interval, whether the
// bit rate follows the link and the sound codec on a session not yet
// started. Each text but the codec's is read as a number (none reads as 0);
// the codec's is "aac" for AAC-LC, any other word MP3. The
// reference-frame and key-frame-interval lists start at 1 where their
// positions start at 0, so those two positions are raised by one. Numbers
// beyond 32 bits are held at the nearest 32-bit value.
//
// Reads the settings without a lock: call it on the UI thread, where the
// controls that change them live. A broadcast reads them once at its start
// into its plan; its retries, on the broadcast's worker thread, use the plan.
void applyEncoderSettings(QAVStream::Settings& session, const SettingsStore& settings);
void applyEncoderSettings(QAVStream& session, const SettingsStore& settings);

// The encoder choices of the settings' defaults, as a session takes them.
QAVStream::Settings defaultEncoderSettings();

}  // namespace orbelle
