#pragma once
// The extra places a broadcast goes besides the service's channel, as the
// settings keep them: one text setting holding a JSON array of
// {"id", "name", "address", "on", "sound"}, and for an SRT listener
// "latency" (milliseconds), "encrypted" (whether a passphrase is kept for
// it) and "hasstreamid" (whether a stream id is). The stream keys, SRT
// passphrases and SRT stream ids are not part of it: they are secrets (many
// listeners authenticate publishers by the stream id), kept in the Secret
// Service under each destination's id (a random text made when the
// destination is added, so a rename keeps its key). A "streamid" that an
// older file still holds is read, to be moved to the keyring.
// Pure parsing, checking and writing; no widget, no keyring.

#include <QString>

#include <vector>

// The SRT limits (latency, passphrase, stream id), the engine's own.
#include "engine/PublicationPlan.h"

namespace orbelle {

struct DestinationEntry {
  QString id;
  QString name;
  // rtmp[s]://host[:port]/app, without the key; or srt://host:port
  QString address;
  bool on = true;
  // The sound codec it takes: "aac" (AAC-LC, which the big platforms take
  // alone; the default, also for a setting written before there was a
  // choice) or "mp3".
  QString sound = QStringLiteral("aac");
  // SRT only: the stream id told to the listener (empty: none; the
  // keyring's, never written into the list), the latency, whether the
  // keyring keeps a passphrase for it (none: the connection is not
  // encrypted), and whether it keeps a stream id for it.
  QString streamId = {};
  int latencyMs = kSrtLatencyDefaultMs;
  bool encrypted = false;
  bool hasStreamId = false;

  bool operator==(const DestinationEntry&) const = default;
};

// As many as the capture screen has room for, a status line each.
inline constexpr int kMaxDestinations = 4;

// The setting's text read back. Text that is not a JSON array reads as no
// destination; an element that is not an object, or has no id, is left out,
// and so are those past kMaxDestinations. Absent fields read as empty, "on"
// as true.
std::vector<DestinationEntry> parseDestinations(const QString& text);
// The setting's text for `entries`, compact JSON; "[]" for none. Never with
// a stream id: "hasstreamid" says whether an SRT entry has one (its
// hasStreamId, or a stream id in the entry).
QString writeDestinations(const std::vector<DestinationEntry>& entries);

// Why `address` cannot be published to, as a sentence for the user; empty
// when it can. Accepted: rtmp:// or rtmps://, a host, an optional port
// (1-65535), then an application path of one or more segments; or srt://,
// a host and its port, nothing after; no user name, query, fragment, white
// space or control characters (the key, the passphrase and SRT's options
// are entered apart, never in the address).
QString addressProblem(const QString& address);

// Whether `address` is an SRT listener's (srt://, the scheme in any case).
bool isSrtAddress(const QString& address);
// Whether the destination has a secret in the keyring: a stream key, or an
// SRT destination's passphrase when it is encrypted.
bool keepsASecret(const DestinationEntry& entry);
// Whether the keyring keeps a stream id for the destination (SRT only).
bool keepsAStreamId(const DestinationEntry& entry);

// Why an SRT passphrase cannot be used, as a sentence; empty when it can.
// libsrt takes 10 to 79 bytes; empty means no encryption.
QString passphraseProblem(const QString& passphrase);
// Likewise an SRT stream id (at most 512 bytes, no control characters;
// empty: none) and latency (kSrtLatencyLeastMs to kSrtLatencyMostMs).
QString streamIdProblem(const QString& streamId);
QString latencyProblem(int latencyMs);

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
// no stream key for one that is on; for SRT a passphrase, stream id or
// latency it cannot use), naming it; empty when it can. For SRT `streamKey` is the
// passphrase.
QString destinationProblem(const DestinationEntry& entry, const QString& streamKey);

// A new destination's id: 16 random hexadecimal digits.
QString newDestinationId();

}  // namespace orbelle
