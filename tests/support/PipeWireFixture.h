#pragma once
// A throwaway PipeWire server for tests that need a real PipeWire microphone:
// pipewire, its session manager wireplumber and the private D-Bus session
// wireplumber insists on, all under a private runtime folder (nothing of the
// desktop's own sound server or bus is touched). The graph runs at 48000 Hz
// with its quantum held at 1024 frames, driven by PipeWire's own timer: no
// sound card is opened. The test process is pointed at it through
// PIPEWIRE_RUNTIME_DIR, so set it up before the capture layer first looks
// for devices.

#include <sys/types.h>

#include <string>
#include <vector>

namespace orbelle::test {

class PipeWireFixture {
 public:
  static constexpr int kRate = 48000;
  static constexpr int kQuantum = 1024;

  PipeWireFixture() = default;
  ~PipeWireFixture();  // stops everything it started, also after a failed assertion
  PipeWireFixture(const PipeWireFixture&) = delete;
  PipeWireFixture& operator=(const PipeWireFixture&) = delete;

  // Starts the bus, the server and the session manager, waiting (bounded) for
  // each to answer; false with the reason in `error` otherwise. Sets
  // PIPEWIRE_RUNTIME_DIR and PIPEWIRE_REMOTE for this process.
  bool start(std::string* error);
  void stop();

  // Plugs in a microphone that sounds: a PipeWire test-tone node (a steady
  // sine) shown as an Audio/Source named `nodeName`, described as
  // `description` (one word, no quotes), with `channels` channels at the
  // graph's rate. Waits (bounded) until the server lists it.
  bool addMicrophone(const std::string& nodeName, const std::string& description, int channels,
                     std::string* error);

  // The server's settings ("clock.quantum" -> "1024", ...), for the log.
  std::string settings();

  const std::string& runtimeDirectory() const { return dir_; }

 private:
  struct Started {
    pid_t pid;
    std::string name;
  };
  bool fail(std::string* error, const std::string& why);
  std::string logOf(const std::string& program) const;
  bool writeConfiguration(std::string* error);
  bool launch(const std::string& program, std::vector<std::string> argv, std::string* error);
  // pw-cli with a time limit; its standard output.
  std::string pwCli(const std::vector<std::string>& args, int* exitCode);
  // Asks `ask` until it answers true, for at most `seconds`.
  template <typename Ask>
  bool waitFor(Ask ask, int seconds);

  std::string dir_;
  std::vector<Started> started_;  // in start order; stopped in reverse
};

}  // namespace orbelle::test
