#pragma once
// One publication as the settings describe it, carried unchanged from the
// destinations' list (or orbelle-publish's options) through the broadcast
// and the session to its output; and the limits its SRT settings must keep,
// held here alone.

#include <string>
#include <string_view>

#include "engine/AudioCodec.h"

namespace orbelle {

// SRT's latency, in milliseconds: how long the listener holds what arrived
// for a resend of what the link lost; the default is libsrt's own. A few
// round trips of the link: below the least, a loss is rarely resent in
// time; past the most, the picture is that late for nothing.
inline constexpr int kSrtLatencyDefaultMs = 120;
inline constexpr int kSrtLatencyLeastMs = 20;
inline constexpr int kSrtLatencyMostMs = 8000;
// libsrt takes a passphrase of 10 to 79 bytes (none: not encrypted), and a
// stream id of at most 512.
inline constexpr int kSrtPassphraseLeastBytes = 10;
inline constexpr int kSrtPassphraseMostBytes = 79;
inline constexpr int kSrtStreamIdMostBytes = 512;

struct PublicationPlan {
  // The user's name for it; empty for the service's channel.
  std::string name;
  // rtmp[s]://host[:port]/app, without the key; or srt://host:port, an SRT
  // listener, which takes MPEG-TS.
  std::string address;
  // A secret: never logged, shown or saved. RTMP's stream key, said as the
  // address's last part; for SRT its passphrase (empty: not encrypted).
  std::string streamKey;
  // The sound it takes: AAC-LC by default, which the big platforms take
  // alone; the channel and the recording keep the session's own codec.
  AudioCodec audioCodec = AudioCodec::AAC;
  // SRT only: the stream id the listener is told (empty: none), and the
  // latency.
  std::string streamId = {};
  int latencyMs = kSrtLatencyDefaultMs;

  bool isSrt() const;
  // The address FFmpeg opens: RTMP's with the key as its last part, SRT's
  // as it is (its secret goes apart, as an option).
  std::string connectAddress() const;
  // The address as the log may say it: the key masked.
  std::string shownAddress() const;
};

// Whether `address` is an SRT listener's (srt://, the scheme in any case).
// The one such test, for the engine and the settings alike.
inline bool isSrtAddress(std::string_view address) {
  constexpr std::string_view kScheme = "srt://";
  if (address.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i)
    if ((address[i] | 0x20) != kScheme[i]) return false;
  return true;
}

}  // namespace orbelle
