#pragma once
// An SRT listener for tests: ffmpeg as a child process listening on
// 127.0.0.1 at a free UDP port, copying what one caller sends (MPEG-TS) into
// a file of its own for each run. It takes one caller a run: when the caller
// leaves, the run ends and its file is complete. A caller it refuses (a
// wrong passphrase) leaves it listening.

#include <sys/types.h>

#include <string>

namespace orbelle::test {

class SrtListener {
 public:
  // Starts the first run; `passphrase` empty: none asked for. Fails the
  // current test when ffmpeg cannot be started or does not listen.
  explicit SrtListener(std::string passphrase = {}, int latencyMs = 120);
  ~SrtListener();  // stops it and removes its folder
  SrtListener(const SrtListener&) = delete;
  SrtListener& operator=(const SrtListener&) = delete;

  int port() const { return port_; }
  // "srt://127.0.0.1:PORT", to call it.
  std::string address() const;
  // The file of run `run` (0 the first; each start() begins the next).
  std::string recordingPath(int run) const;
  // What ffmpeg said, all runs together.
  std::string log() const;

  // Ends the current run as ffmpeg ends on SIGTERM (its file complete),
  // whether or not a caller is connected; then nothing listens on the port.
  void stop();
  // A new run on the same port, into the next file.
  void start();
  // Whether the current run's ffmpeg still runs (a caller that left ends it).
  bool running();

 private:
  const std::string passphrase_;
  const int latencyMs_;
  std::string dir_;
  int port_ = 0;
  int runs_ = 0;
  pid_t pid_ = -1;
};

// A free UDP port on 127.0.0.1 at the moment of the call.
int freeUdpPort();
// Whether something is bound to UDP 127.0.0.1:port (as /proc/net/udp says).
bool udpPortBound(int port);

}  // namespace orbelle::test
