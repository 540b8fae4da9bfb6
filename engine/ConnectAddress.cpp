#include "engine/ConnectAddress.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
}

namespace orbelle {
namespace {

int defaultPort(const std::string& scheme) { return scheme == "rtmps" ? 443 : 1935; }

std::string hostForUrl(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

ConnectAddress ConnectAddress::split(const std::string& url) {
  std::array<char, 32> scheme{};
  std::array<char, 512> auth{}, host{};
  std::array<char, 4096> path{};
  int port = -1;
  av_url_split(scheme.data(), scheme.size(), auth.data(), auth.size(), host.data(), host.size(),
               &port, path.data(), path.size(), url.c_str());
  ConnectAddress a;
  // As FFmpeg decides which protocol a name means: what comes before a ':'
  // is a scheme only when it could be one; "/tmp/a:b.flv" is a file.
  const std::string before = scheme.data();
  if (before.empty() || before.find_first_not_of(
                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") !=
                            std::string::npos) {
    a.path = url;
    return a;
  }
  a.scheme = scheme.data();
  a.auth = auth.data();
  a.host = host.data();
  a.port = port;
  a.path = path.data();
  return a;
}

std::string ConnectAddress::protocolWhitelist() const {
  if (scheme.empty() || scheme == "file") return "file";
  if (scheme == "rtmps") return "rtmps,tls,tcp";
  if (scheme == "rtmp") return "rtmp,tcp";
  // libsrt carries its own UDP: FFmpeg opens no other protocol beneath it.
  if (scheme == "srt") return "srt";
  return {};
}

bool ConnectAddress::needsResolution() const {
  // The ondemand form takes its application from elsewhere; such addresses
  // are for playing, not publishing, and are left to FFmpeg.
  if (scheme == "srt") return !host.empty() && !isNumericHost(host);
  return (scheme == "rtmp" || scheme == "rtmps") && !host.empty() && !isNumericHost(host) &&
         path.rfind("/ondemand/", 0) != 0;
}

std::string ConnectAddress::rtmpApp() const {
  // The application is the path's first element, or its first two when a
  // stream name follows them ("/live/inst1/name"), unless what follows the
  // first holds a ':' before any further '/' (a stream name like "mp4:a/b").
  const std::string p = path.empty() ? std::string("/") : path;
  const size_t next = 1;
  const size_t slash = p.find('/', next);
  if (slash == std::string::npos) return p.substr(next);
  const size_t colon = p.find(':', slash + 1);
  const size_t name = p.find('/', slash + 1);
  if (name == std::string::npos || (colon != std::string::npos && colon < name))
    return p.substr(next, slash - next);
  return p.substr(next, name - next);
}

std::string ConnectAddress::rtmpTcUrl() const {
  return scheme + "://" + hostForUrl(host) + ":" +
         std::to_string(port >= 0 ? port : defaultPort(scheme)) + "/" + rtmpApp();
}

std::string ConnectAddress::withHost(const std::string& numericHost) const {
  std::string url = scheme + "://";
  if (!auth.empty()) url += auth + "@";
  url += hostForUrl(numericHost);
  if (port >= 0) url += ":" + std::to_string(port);
  return url + path;
}

bool isNumericHost(const std::string& host) {
  unsigned char buffer[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace orbelle
