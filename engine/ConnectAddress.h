#pragma once
// Where a session's byte output connects, worked out before FFmpeg opens it:
// which protocols the address may use, whether its host is a name (which the
// output then has FFmpeg resolve on a thread a stop can leave behind:
// getaddrinfo cannot be interrupted), and the address's parts as FFmpeg
// reads them.

#include <optional>
#include <string>

namespace orbelle {

struct ConnectAddress {
  std::string scheme;  // "rtmp", "rtmps", ... ; empty for a file path
  std::string auth;    // user:password@, as given (rarely used)
  std::string host;    // without IPv6 brackets
  int port = -1;       // -1 when the address names none
  std::string path;    // from the first '/' after the host, query included

  // Splits `url` as FFmpeg does (av_url_split); a plain path gives an empty
  // scheme and host.
  static ConnectAddress split(const std::string& url);

  // The protocols FFmpeg may open for this address, for its
  // "protocol_whitelist": an RTMP publication needs rtmp and tcp, rtmps adds
  // tls, SRT needs srt alone, a file needs file. Empty for any other scheme: the output opens
  // none (a "tcp://" address would otherwise pass as RTMP's own transport).
  std::string protocolWhitelist() const;

  // Whether the host has to be resolved first (an rtmp, rtmps or srt
  // address whose host is a name, not a number).
  bool needsResolution() const;

  // The RTMP application ("live", or "live/inst1" for an instance) as
  // FFmpeg's rtmp protocol takes it from the path.
  std::string rtmpApp() const;
  // The tcUrl FFmpeg would send for this address: scheme://host:port/app,
  // with the protocol's default port when none is given.
  std::string rtmpTcUrl() const;

  // The same address with `numericHost` in place of the host (IPv6 in
  // brackets).
  std::string withHost(const std::string& numericHost) const;
};

bool isNumericHost(const std::string& host);

}  // namespace orbelle
