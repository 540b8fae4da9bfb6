#pragma once
// The encoder choices of the settings store (H.264 and the sound codec), as
// a broadcast session takes them. The encoder settings sheet changes the
// stored texts; a session reads them only here, when the capture screen sets
// it up for a start, so a change made while a broadcast runs waits for the
// next one.

#include <QString>

#include <span>
#include <string>

#include "engine/QAVStream.h"

namespace orbelle {

class SettingsStore;

// How a session takes a setting's text: the session column of
// app/SettingsTable.h, with the field it fills.
struct SessionField {
  enum class Kind { Screen, Position, FromOne, Switch, CodecName };
  Kind kind = Kind::Screen;
  int32_t QAVStream::Settings::*number = nullptr;    // Position, FromOne
  bool QAVStream::Settings::*flag = nullptr;         // Switch
  AudioCodec QAVStream::Settings::*codec = nullptr;  // CodecName
};

// One row of app/SettingsTable.h that a session takes.
struct EncoderSetting {
  const char* key;
  const char* fallback;
  SessionField session;
  const char* control;  // the encoder sheet's objectName; null: none
  const char* option;   // orbelle-publish's "name VALUE"; null: none
};

// The rows a session takes, in the table's order.
std::span<const EncoderSetting> encoderSettings();

// Gives the session a setting's text, as the session column says.
void takeSetting(const EncoderSetting& row, QAVStream::Settings& session, const QString& text);

// orbelle-publish's option of a row: its name ("ref-frames") and what it
// takes ("N").
std::string optionName(const EncoderSetting& row);
std::string optionValueName(const EncoderSetting& row);
// Gives the session an option's value, which is the session's own (4
// reference frames, not position 3): a whole number, 0 or 1 for a switch, a
// codec's name. False, with the reason, for a value the option does not take.
bool takeOptionValue(const EncoderSetting& row, QAVStream::Settings& session,
                     const std::string& value, std::string* why);

// The sound codec's setting: "aac" (in any case, spaces around it allowed)
// is AAC-LC, any other text MP3. And the name each codec is stored under.
AudioCodec audioCodecNamed(const QString& text);
const char* audioCodecName(AudioCodec codec);

// Gives a session not yet started every encoder setting (see takeSetting).
// Each text but the codec's is read as a number (none reads as 0); the
// codec's is "aac" for AAC-LC, any other word MP3. The reference-frame and
// key-frame-interval lists start at 1 where their positions start at 0, so
// those two positions are raised by one. Numbers beyond 32 bits are held at
// the nearest 32-bit value.
//
// Reads the settings without a lock: call it on the UI thread, where the
// controls that change them live. A broadcast reads them once at its start
// into its plan; its retries, on the broadcast's worker thread, use the plan.
void applyEncoderSettings(QAVStream::Settings& session, const SettingsStore& settings);
void applyEncoderSettings(QAVStream& session, const SettingsStore& settings);

// The encoder choices of the settings' defaults, as a session takes them.
QAVStream::Settings defaultEncoderSettings();

}  // namespace orbelle
