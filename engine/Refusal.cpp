#include "engine/Refusal.h"

#include <algorithm>
#include <cctype>

#include "engine/ConnectAddress.h"
#include "engine/FFmpegUtil.h"
#include "engine/PublicationPlan.h"
#include "platform/PrintableText.h"

namespace orbelle {
namespace {

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

bool needsTheUser(const std::string& serverWords) {
  // What servers say when the stream key or the account is not accepted.
  // Anything else ("Already publishing": a name still held for a publisher
  // that is gone; a server starting up) passes by itself.
  const std::string words = lowered(serverWords);
  for (const char* fragment :
       {"auth", "denied", "forbidden", "not allowed", "invalid key", "invalid stream key",
        "bad key", "wrong key", "unknown key", "stream key", "password", "certificate not trusted"})
    if (words.find(fragment) != std::string::npos) return true;
  return false;
}

Refusal srtRefusal(const std::string& reason) {
  // srt_rejectreason_str's texts. The listener's own refusals (a listen
  // callback that turns the stream id down, with or without a code of its
  // choosing) and what the two sides must agree on stay refused until
  // someone changes one side; the rest are a listener busy or restarting.
  struct Meaning {
    const char* reason;
    const char* words;
    bool needsTheUser;
  };
  static const Meaning meanings[] = {
      {"Incorrect passphrase", "wrong passphrase", true},
      {"Password required or unexpected", "a passphrase is required, or none is expected", true},
      {"Application-defined rejection reason", "the stream id is not taken", true},
      {"User-defined rejection reason", "the stream id is not taken", true},
      {"Peer rejected connection", "the stream id or the access is not taken", true},
      {"Peer version too old", "the listener's SRT is too old", true},
      {"Rogue peer or incorrect parameters", "the settings do not match", true},
      {"MessageAPI/StreamAPI collision", "the settings do not match", true},
      {"Congestion controller type collision", "the settings do not match", true},
      {"Packet Filter settings error", "the settings do not match", true},
      {"Group settings collision", "the settings do not match", true},
  };
  for (const Meaning& m : meanings)
    if (reason == m.reason) return {m.words, m.needsTheUser};
  std::string words = reason;
  if (!words.empty())
    words[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(words[0])));
  return {words, false};
}

Refusal refusalOf(const ConnectFailure& f) {
  if (f.step == ConnectStep::Certificate)
    // A certificate not trusted stays untrusted.
    return {"certificate not trusted for " + ConnectAddress::split(f.address).host, true};
  if (f.step == ConnectStep::Refused) return srtRefusal(f.srtReason);
  if (!f.serverSaid.empty()) return {f.serverSaid, needsTheUser(f.serverSaid)};
  return {};
}

std::string failureWords(const ConnectFailure& f) {
  const ConnectAddress address = ConnectAddress::split(f.address);
  if (address.host.empty()) return {};
  const int port = address.port > 0 ? address.port : address.scheme == "rtmps" ? 443 : 1935;
  const std::string server = address.host + ":" + std::to_string(port);
  const int code = f.code;
  if (f.step == ConnectStep::Certificate)
    return "certificate not trusted for " + address.host +
           ": it is not from a known authority, or not for this name";
  if (f.step == ConnectStep::Refused)
    return server + " refused the connection: " + srtRefusal(f.srtReason).words;
  if (!f.serverSaid.empty()) {
    const std::string said = printableText(f.serverSaid);
    return needsTheUser(f.serverSaid) ? server + " refused the stream key (" + said + ")"
                                      : server + " refused the stream (" + said + ")";
  }
  if (f.nameNotFound) return address.host + " could not be found: check the address";
  if (f.lookupsWaiting > 0)
    return address.host + " was not tried: name lookups for " + std::to_string(f.lookupsWaiting) +
           " servers have not answered (is the name server answering?)";
  // FFmpeg's srt says EIO for a listener that does not answer (UDP hears
  // nothing back) as for most else.
  if (isSrtAddress(f.address) && code == AVERROR(EIO))
    return server + " did not take the connection: is the SRT listener running?";
  const auto seconds =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(f.ioTimeout).count());
  switch (code) {
    case AVERROR(ECONNREFUSED):
      return server + " refused the connection: is the stream server running?";
    case AVERROR(ETIMEDOUT): return server + " did not answer within " + seconds + " s";
    case AVERROR_EXIT:
      // Cut by the deadline, not by a stop (a stop's start says nothing).
      return f.stopped ? std::string() : server + " did not answer within " + seconds + " s";
    case AVERROR(EHOSTUNREACH):
    case AVERROR(ENETUNREACH):
      return server + " cannot be reached (" + avErrorText(code) + "): is the network up?";
    case AVERROR(ECONNRESET):
    case AVERROR(EPIPE):
    case AVERROR_EOF: return server + " closed the connection (" + avErrorText(code) + ")";
    default: return server + ": " + avErrorText(code);
  }
}

}  // namespace orbelle
