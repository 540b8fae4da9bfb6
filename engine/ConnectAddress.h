#pragma once
// Where a session's byte output connects, worked out before FFmpeg opens it:
// which protocols the address may use, and the address with its host name
// already resolved.
//
// FFmpeg resolves a host name with a plain getaddrinfo inside avio_open2,
// which its interrupt callback cannot cut: a resolver that never answers
// would hold a stop, and whoever waits for it, until the resolver gives up.
// The session resolves on a thread of its own instead (NameResolution.h) and
// hands FFmpeg the numeric address, keeping the host name where the peer
// sees it: RTMP's tcUrl, and for rtmps the name the certificate is checked
// against.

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
  // tls, a file needs file. Empty for any other scheme: the output opens
  // none (a "tcp://" address would otherwise pass as RTMP's own transport).
  std::string protocolWhitelist() const;

  // Whether the host has to be resolved first (an rtmp or rtmps address
  // whose host is a name, not a number).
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
