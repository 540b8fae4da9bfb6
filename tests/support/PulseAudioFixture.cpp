/*
 * Runs a pulseaudio process for a test and controls it with pactl commands aimed at its socket.
 * start() makes the runtime folder, launches the server, polls it and only then points this
 * process at it. The folder holds the socket and the log, and stop() removes it after the server
 * has ended. A failed start() leaves its remains to stop() or the destructor.
 */
#include "support/PulseAudioFixture.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/Process.h"

namespace orbelle::test {

PulseAudioFixture::~PulseAudioFixture() { stop(); }

std::string PulseAudioFixture::pactl(const std::vector<std::string>& args, int* exitCode) {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The address is passed explicitly because start() calls this before PULSE_SERVER is set for the
  // process.
  CommandResult r = runCommand(argv, {{"PULSE_SERVER", server_}});
  if (exitCode) *exitCode = r.exitCode;
  return r.output;
}

bool PulseAudioFixture::start(std::string* error) {
  char pattern[] = "/tmp/orbelle-pulse-XXXXXX";
  if (!mkdtemp(pattern)) {
    if (error) *error = "cannot make a runtime folder";
    return false;
  }
  dir_ = pattern;
  server_ = "unix:" + dir_ + "/pulse/native";
  // -n skips the default startup script, so no sound card modules are loaded from it, just the two
  // named here.
  pid_ = spawnProcess(
      {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "-L",
       "module-native-protocol-unix auth-anonymous=1", "-L", "module-null-sink sink_name=null"},
      {{"XDG_RUNTIME_DIR", dir_}, {"HOME", dir_}, {"DISPLAY", ""}}, dir_ + "/pulseaudio.log");
  if (pid_ <= 0) {
    if (error) *error = "cannot start pulseaudio (is it installed?)";
    return false;
  }
  // The server has no readiness signal; ask until it answers, for at most 10 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int code = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    pactl({"info"}, &code);
    if (code == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (code != 0) {
    if (error) *error = "pulseaudio did not answer; see " + dir_ + "/pulseaudio.log";
    return false;
  }
  setenv("PULSE_SERVER", server_.c_str(), 1);
  return true;
}

void PulseAudioFixture::stop() {
  if (pid_ > 0) stopProcess(pid_);
  // Resetting pid_ and clearing dir_ makes a second stop() harmless, as when the destructor
  // follows an explicit call.
  pid_ = -1;
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    dir_.clear();
  }
}

int PulseAudioFixture::addMicrophone(const std::string& sourceName,
                                     const std::string& description) {
  int code = -1;
  const std::string out = pactl({"load-module", "module-null-source", "source_name=" + sourceName,
                                 "description=" + description},
                                &code);
  if (code != 0) return -1;
  try {
    // pactl prints the new module's index, such as "7" and a newline, which stoi reads; empty or
    // non-numeric output throws and becomes -1.
    return std::stoi(out);
  } catch (...) {
    return -1;
  }
}

bool PulseAudioFixture::unloadModule(int index) {
  int code = -1;
  pactl({"unload-module", std::to_string(index)}, &code);
  return code == 0;
}

}  // namespace orbelle::test
