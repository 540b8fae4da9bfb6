#pragma once
// The extra places a broadcast goes besides the service's channel, as the
// settings keep them: one text setting holding a JSON array of
// {"id", "name", "address", "on", "sound"}. The stream keys are not part of it: they
// are secrets, kept in the Secret Service under each destination's id (a
// random text made when the destination is added, so a rename keeps its key).
// Pure parsing, checking and writing; no widget, no keyring.

#include <QString>

#include <vector>

namespace orbelle {

struct DestinationEntry {
  QString id;
  QString name;
  QString address;  // rtmp[s]://host[:port]/app, without the key
  bool on = true;
  // The sound codec it takes: "aac" (AAC-LC, which the big platforms take
  // alone; the default, also for a setting written before there was a
  // choice) or "mp3".
  QString sound = QStringLiteral("aac");

  bool operator==(const DestinationEntry&) const = default;
};

// As many as the capture screen has room for, a status line each.
inline constexpr int kMaxDestinations = 4;

// The setting's text read back. Text that is not a JSON array reads as no
// destination; an element that is not an object, or has no id, is left out,
// and so are those past kMaxDestinations. Absent fields read as empty, "on"
// as true.
std::vector<DestinationEntry> parseDestinations(const QString& text);
// The setting's text for `entries`, compact JSON; "[]" for none.
QString writeDestinations(const std::vector<DestinationEntry>& entries);

// Why `address` cannot be published to, as a sentence for the user; empty
// when it can. Accepted: rtmp:// or rtmps://, a host, an optional port
// (1-65535), then an application path of one or more segments; no user
// name, query, fragment, white space or control characters (the key is
// entered apart, never in the address).
QString addressProblem(const QString& address);

// `address` as the broadcast is given it: its scheme in lower case (the
// check above reads it in any case, FFmpeg only in lower case). Anything
// else is kept as written.
QString publishableAddress(const QString& address);

// A warning for an address that seems to hold the stream key (its last part
// random-looking, or shaped like the keys of the big services, or a
// "key=" query), as a sentence for the user; empty otherwise. Not a
// refusal: some applications do have odd names, but a key kept in the
// address ends up in the settings file in the clear.
QString addressWarning(const QString& address);

// Why the destination cannot be kept as entered (no name, a bad address,
// no stream key), naming it; empty when it can.
QString destinationProblem(const DestinationEntry& entry, const QString& streamKey);

// A new destination's id: 16 random hexadecimal digits.
QString newDestinationId();

}  // namespace orbelle
