#pragma once
// The H.264 choices of the settings store, as a broadcast session
// takes them. The encoder settings sheet changes the stored texts; a session
// reads them only here, when the capture screen sets it up for a start, so a
// change made while a broadcast runs waits for the next one.

#include "engine/QAVStream.h"

namespace orbelle {

class SettingsStore;

// Sets preset, profile, tune, B-frames, parallel, reference frames, level,
// CABAC, deblocking, deblocking strength, key-frame interval and whether the
// bit rate follows the link on a session not yet started. Each text is read as a number (none reads as 0). The
// reference-frame and key-frame-interval lists start at 1 where their
// positions start at 0, so those two positions are raised by one. Numbers
// beyond 32 bits are held at the nearest 32-bit value.
//
// Reads the settings without a lock: call it on the UI thread, or from the
// capture thread that retries a lost broadcast, when the controls that change
// the settings are locked for the broadcast.
void applyEncoderSettings(QAVStream::Settings& session, const SettingsStore& settings);
void applyEncoderSettings(QAVStream& session, const SettingsStore& settings);

// The encoder choices of the settings' defaults, as a session takes them.
QAVStream::Settings defaultEncoderSettings();

}  // namespace orbelle
