#include "encoder_settings/EncoderSettings.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "app/SettingsStore.h"
#include "app/SettingsTable.h"
#include "engine/QAVStream.h"

namespace orbelle {
namespace {

// The session column of the table, spelled as C++.
#define ORBELLE_SESSION_Screen \
  SessionField {}
#define ORBELLE_SESSION_Position(field) \
  SessionField { SessionField::Kind::Position, &QAVStream::Settings::field }
#define ORBELLE_SESSION_FromOne(field) \
  SessionField { SessionField::Kind::FromOne, &QAVStream::Settings::field }
#define ORBELLE_SESSION_Switch(field) \
  SessionField { SessionField::Kind::Switch, nullptr, &QAVStream::Settings::field }
#define ORBELLE_SESSION_CodecName(field) \
  SessionField { SessionField::Kind::CodecName, nullptr, nullptr, &QAVStream::Settings::field }
// The session column's word is pasted onto ORBELLE_SESSION_, so FromOne(field) in a row becomes
// ORBELLE_SESSION_FromOne(field). A new word in that column needs a macro of that name here.
#define ORBELLE_ENCODER_ROW(accessor, key, fallback, session, control, option) \
  EncoderSetting{key, fallback, ORBELLE_SESSION_##session, control, option},
constexpr EncoderSetting kEveryRow[] = {ORBELLE_SETTINGS(ORBELLE_ENCODER_ROW)};
#undef ORBELLE_ENCODER_ROW

const std::vector<EncoderSetting>& sessionRows() {
  // Built on the first call and not changed afterwards, so spans over the rows and pointers to
  // them, such as those the sheet keeps, stay valid.
  static const std::vector<EncoderSetting> rows = [] {
    std::vector<EncoderSetting> taken;
    for (const EncoderSetting& row : kEveryRow)
      if (row.session.kind != SessionField::Kind::Screen) taken.push_back(row);
    return taken;
  }();
  return rows;
}

// A hand-edited "4294967299" must not wrap round into a valid position (3).
int32_t narrow(long long v) {
  // The clamp works on 64 bits before the cast: 4294967299 becomes 2147483647.
  return static_cast<int32_t>(std::clamp<long long>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// The option's column, "name VALUE", cut at the space.
std::string_view optionPart(const EncoderSetting& row, bool value) {
  const std::string_view option = row.option ? row.option : "";
  const size_t space = option.find(' ');
  // Without a space the whole text is the name and the value part is empty. "ref-frames N" gives
  // "ref-frames" and "N".
  if (space == std::string_view::npos) return value ? std::string_view() : option;
  return value ? option.substr(space + 1) : option.substr(0, space);
}

}  // namespace

std::span<const EncoderSetting> encoderSettings() { return sessionRows(); }

// The sound codec is kept by name, so that a list that grows or changes its
// order never turns one codec into another. A hand-edited file may write it
// in capitals.
AudioCodec audioCodecNamed(const QString& text) {
  return audioCodecFromWord(text.toStdString(), AudioCodec::MP3);
}

const char* audioCodecName(AudioCodec codec) { return audioCodecWord(codec); }

void takeSetting(const EncoderSetting& row, QAVStream::Settings& session, const QString& text) {
  const SessionField& field = row.session;
  switch (field.kind) {
    case SessionField::Kind::Screen: break;
    case SessionField::Kind::Position: session.*field.number = narrow(parseLeadingInt(text)); break;
    case SessionField::Kind::FromOne:
      // Position 3 becomes 4. The inner narrow keeps the addition from overflowing, and the outer
      // one holds 2147483647 + 1 at 2147483647.
      session.*field.number = narrow(narrow(parseLeadingInt(text)) + 1LL);
      break;
    case SessionField::Kind::Switch:
      session.*field.flag = narrow(parseLeadingInt(text)) != 0;
      break;
    case SessionField::Kind::CodecName: session.*field.codec = audioCodecNamed(text); break;
  }
}

std::string optionName(const EncoderSetting& row) { return std::string(optionPart(row, false)); }
std::string optionValueName(const EncoderSetting& row) {
  return std::string(optionPart(row, true));
}

// `why` is written only on refusal and without a null test, so it must point to a string. A
// refused value leaves the session as it was.
bool takeOptionValue(const EncoderSetting& row, QAVStream::Settings& session,
                     const std::string& value, std::string* why) {
  const SessionField& field = row.session;
  if (field.kind == SessionField::Kind::CodecName) {
    // Exactly a name the program knows: a command line is not a hand-edited file.
    if (value != "mp3" && value != "aac") {
      *why = "bad --" + optionName(row);
      return false;
    }
    // audioCodecNamed turns an unknown name into MP3, so the exact check has to come before it.
    session.*field.codec = audioCodecNamed(QString::fromStdString(value));
    return true;
  }
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would
  // refuse a good number.
  errno = 0;
  const long long number = std::strtoll(value.c_str(), &end, 10);
  // An empty text needs its own test, since *end is then already the terminator. "12x" stops at
  // the x, and 4294967299 fits a long long but not 32 bits.
  if (value.empty() || *end || errno == ERANGE || number != narrow(number)) {
    *why = "not a whole number: " + value;
    return false;
  }
  switch (field.kind) {
    case SessionField::Kind::Position:
    // Nothing is added for FromOne here: option value 4 and stored position 3 both give 4.
    case SessionField::Kind::FromOne: session.*field.number = static_cast<int32_t>(number); break;
    case SessionField::Kind::Switch: session.*field.flag = number != 0; break;
    case SessionField::Kind::Screen:
    case SessionField::Kind::CodecName: break;
  }
  return true;
}

void applyEncoderSettings(QAVStream::Settings& session, const SettingsStore& settings) {
  for (const EncoderSetting& row : encoderSettings())
    takeSetting(row, session, *settings.value(QLatin1String(row.key)));
}

// The same reading of the defaults' texts as of the user's, so the headless
// publisher's defaults are the program's.
QAVStream::Settings defaultEncoderSettings() {
  QAVStream::Settings session;
  for (const EncoderSetting& row : encoderSettings())
    takeSetting(row, session, QString::fromLatin1(row.fallback));
  return session;
}

void applyEncoderSettings(QAVStream& session, const SettingsStore& settings) {
  // Starting from the session's current values keeps the fields that no row fills, since
  // setSettings is handed the whole structure.
  QAVStream::Settings values = session.settings();
  applyEncoderSettings(values, settings);
  session.setSettings(values);
}

}  // namespace orbelle
