#pragma once
// A real RTMP server for tests: nginx with its rtmp module, on 127.0.0.1 at a
// free port, configured in a temporary folder and recording every
// publication there as FLV. Applications "live" and "live/inst1".

#include <sys/types.h>

#include <string>

namespace orbelle::test {

class NginxRtmp {
 public:
  struct Options {
    std::string address = "127.0.0.1";  // where it listens
    int port = 0;                       // 0: a free one
    // The network namespace (as `ip netns` names it) it runs in; empty:
    // the test's own.
    std::string netns;
    // More directives for the rtmp server block (e.g. "ping 2s;").
    std::string serverDirectives;
  };
  NginxRtmp();  // starts the server; fails the current test when it cannot
  explicit NginxRtmp(Options options);
  ~NginxRtmp();  // stops it and removes the folder
  NginxRtmp(const NginxRtmp&) = delete;
  NginxRtmp& operator=(const NginxRtmp&) = delete;

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  // "rtmp://ADDRESS:PORT/live/NAME" (app may be "live/inst1").
  std::string url(const std::string& name, const std::string& app = "live") const;
  // Where nginx records NAME published to `app` (".flv" appended); each
  // application records into its own folder.
  std::string recordingPath(const std::string& name, const std::string& app = "live") const;
  const std::string& directory() const { return dir_; }
  // How many publications of NAME the server has taken so far, as its log
  // says them ("publish: name='NAME'"): a reconnection is a second one.
  int publications(const std::string& name) const;
  // Lines of its error log (info level: each publish and refusal).
  std::string log() const;

  // Stops the server (recordings are then complete) / starts it again on the
  // same port.
  void stop();
  void start();
  // Freezes and thaws the server process: a server that stops answering.
  void pause();
  void resume();

 private:
  // Whether it accepts connections yet (in its namespace).
  bool accepting() const;
  Options options_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool paused_ = false;
};

// A free TCP port on 127.0.0.1 at the moment of the call.
int freeTcpPort();

// A fresh temporary folder (removed by removeTree).
std::string makeTempDir(const std::string& prefix);
void removeTree(const std::string& path);

}  // namespace orbelle::test
