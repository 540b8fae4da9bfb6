#pragma once
// Why a connection to a stream server failed, in words for the user, and
// whether asking again can help before a person changes something: the one
// place that reads an RTMP server's words, libsrt's refusal reasons and the
// library's codes. Pure: no connection, no log.

#include <chrono>
#include <string>

namespace orbelle {

// What a publication's open() failed at. Certificate: an rtmps server whose
// certificate is not trusted for the address's host; nothing was sent.
// Refused: an SRT listener turned the caller down.
enum class ConnectStep { None, Network, Connect, Certificate, Header, Refused };

// What a failed connect met, as the output collected it.
struct ConnectFailure {
  std::string address = {};  // where it connected; only its host and port are said
  ConnectStep step = ConnectStep::None;
  int code = 0;                 // the library's
  std::string srtReason = {};   // libsrt's reason, when an SRT listener refused
  std::string serverSaid = {};  // an RTMP server's own words, when it gave some
  bool nameNotFound = false;
  // Not tried: this many connects by name still wait for their lookups (a
  // name server that does not answer); 0 otherwise.
  int lookupsWaiting = 0;
  bool stopped = false;  // a stop cut it: nothing to say
  std::chrono::milliseconds ioTimeout{15000};
};

// A refusal: its words, and whether only a person can mend it (the key,
// the certificate, the passphrase or the stream id) or it passes by itself
// (a name still held for a publisher that is gone, a server restarting).
struct Refusal {
  std::string words;  // empty: the server refused nothing (it was not reached)
  bool needsTheUser = false;
};

// Whether a server's refusal (its own words) is one a person must fix
// before asking again helps.
bool needsTheUser(const std::string& serverWords);

// What a refusal libsrt names ("Incorrect passphrase", "Password required or
// unexpected", "Application-defined rejection reason", ...) means.
Refusal srtRefusal(const std::string& libsrtReason);

// What the server refused, when it refused anything.
Refusal refusalOf(const ConnectFailure& failure);

// Which server and why, in words: "127.0.0.1:1935 refused the connection:
// is the stream server running?", "... did not answer within 15 s", "...
// refused the stream key (its words)". Empty for a file, or a start a stop
// cut.
std::string failureWords(const ConnectFailure& failure);

}  // namespace orbelle
