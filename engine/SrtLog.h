#pragma once
// What libsrt says, and what it alone knows about a refused connection.
//
// FFmpeg's srt protocol answers EIO whether the listener is not there or it
// refused the caller (a wrong passphrase, a stream id it does not take); the
// reason is only in libsrt's own log, written from libsrt's receiving thread,
// and by default straight to standard error, past our log and its filter.
// So libsrt's log is routed into ours, and a watch kept while a connection is
// made collects the refusal libsrt reports meanwhile.

#include <optional>
#include <string>

namespace orbelle {

// Routes libsrt's warnings and errors into our log ("SRT: ..."), and keeps
// libsrt started for the rest of the process; once, before the first SRT
// connection.
void routeSrtLogOnce();

// Collects what libsrt reports while one SRT connection is made, from
// creation to destruction. libsrt's lines name no connection: a refusal is
// kept only when no other SRT connection was being made at any moment of
// this one's (another's would be as likely the one refused), so with two at
// once neither learns why, and both retry as for a listener not there. Any
// thread.
class SrtConnectWatch {
 public:
  SrtConnectWatch();
  ~SrtConnectWatch();
  SrtConnectWatch(const SrtConnectWatch&) = delete;
  SrtConnectWatch& operator=(const SrtConnectWatch&) = delete;

  // libsrt's reason for the refusal ("Incorrect passphrase"), when one came
  // for this connection alone; empty otherwise.
  std::string refusal() const;

  // The log handler's: one line of libsrt's.
  static void take(const std::string& line);

  // What the handler fills in, for each watch alive.
  struct State;

 private:
  State* state_;
};

// libsrt's reason in one of its log lines, or nothing when the line reports
// no refusal.
std::optional<std::string> srtRefusalIn(const std::string& line);

}  // namespace orbelle
