#pragma once
// A throwaway PulseAudio server for tests that need a real audio device: it
// runs with a private runtime folder (nothing of the desktop's own sound
// server is touched), a null sink, and microphones a test plugs and unplugs
// as null sources. The test process is pointed at it through PULSE_SERVER,
// so set it up before the capture layer first looks for devices.

#include <sys/types.h>

#include <string>
#include <vector>

namespace orbelle::test {

class PulseAudioFixture {
 public:
  PulseAudioFixture() = default;
  ~PulseAudioFixture();
  PulseAudioFixture(const PulseAudioFixture&) = delete;
  PulseAudioFixture& operator=(const PulseAudioFixture&) = delete;

  // Starts the server and waits (bounded) until it answers; false with the
  // reason in `error` otherwise. Sets PULSE_SERVER for this process.
  bool start(std::string* error);
  void stop();

  // Plugs in a microphone: a null source shown under `description` (one word,
  // no quotes). Answers
  // the module index that unplugs it, or -1.
  int addMicrophone(const std::string& sourceName, const std::string& description);
  bool unloadModule(int index);

  const std::string& serverAddress() const { return server_; }

 private:
  std::string pactl(const std::vector<std::string>& args, int* exitCode);

  std::string dir_;
  std::string server_;
  pid_t pid_ = -1;
};

}  // namespace orbelle::test
