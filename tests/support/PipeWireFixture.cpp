/*
 * Runs a private sound system for tests: a session bus, PipeWire and WirePlumber as child
 * processes, with their sockets, configuration and logs in one temporary folder. start() brings
 * them up in that order, waiting for each to answer before launching the next, and at the end
 * points this process's environment at the new server. addMicrophone() and settings() then reach
 * it through command-line tools. stop(), which the destructor also calls, ends the processes and
 * deletes the folder.
 */
#include "support/PipeWireFixture.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/Process.h"

namespace orbelle::test {
namespace {

// The graph's clock: one rate, and a quantum no client can move (a capture
// stream asks for its own latency otherwise). The test-tone node's plugin is
// not among the server's default plugins.
const char* kServerConfiguration = R"(context.properties = {
    default.clock.rate          = 48000
    default.clock.allowed-rates = [ 48000 ]
    default.clock.quantum       = 1024
    default.clock.min-quantum   = 1024
    default.clock.max-quantum   = 1024
}
context.spa-libs = {
    audiotestsrc = audiotestsrc/libspa-audiotestsrc
}
)";

// The session manager leaves the machine's sound cards, cameras and
// Bluetooth alone: on a desktop they belong to the desktop's own server.
const char* kSessionManagerMain = R"(alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
)";
// WirePlumber 0.4 reads its Bluetooth settings from a folder of their own, so this line cannot
// join the text above.
const char* kSessionManagerBluetooth = "bluez_monitor.enabled = false\n";

// An error making the folders is ignored because opening the file then fails too, and the result
// shows it.
bool writeFile(const std::filesystem::path& path, const std::string& text) {
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  std::ofstream out(path);
  out << text;
  // Flushing first brings out write errors that buffering would hide until the stream closes.
  return static_cast<bool>(out.flush());
}

}  // namespace

PipeWireFixture::~PipeWireFixture() { stop(); }

// Returns false so that a caller can report and leave in one statement; `error` may be null.
bool PipeWireFixture::fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

// `seconds` limits when a new round may begin, not how long `ask` takes. With a limit of 10 and a
// pw-cli call that runs into its 5-second timeout, the wait can last about 20 seconds: one call
// begun just before the deadline and the final one after it.
template <typename Ask>
bool PipeWireFixture::waitFor(Ask ask, int seconds) {
  // The programs have no readiness signal; ask until they answer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ask()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last try, in case the answer came during the final sleep.
  return ask();
}

// The end of a program's log: the folder goes when the fixture stops.
std::string PipeWireFixture::logOf(const std::string& program) const {
  std::ifstream in(dir_ + "/" + program + ".log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr size_t kTail = 2000;
  // A log of 5000 bytes is cut to its last 2000, with "..." in front.
  if (text.size() > kTail) text = "..." + text.substr(text.size() - kTail);
  return text.empty() ? "(" + program + " wrote nothing)" : "\n" + text;
}

bool PipeWireFixture::writeConfiguration(std::string* error) {
  // Must stay the folder that launch() passes as XDG_CONFIG_HOME, or the programs would not find
  // these files.
  const std::filesystem::path config = std::filesystem::path(dir_) / "config";
  if (!writeFile(config / "pipewire/pipewire.conf.d/orbelle-test.conf", kServerConfiguration) ||
      !writeFile(config / "wireplumber/main.lua.d/60-orbelle-test.lua", kSessionManagerMain) ||
      !writeFile(config / "wireplumber/bluetooth.lua.d/60-orbelle-test.lua",
                 kSessionManagerBluetooth))
    return fail(error, "cannot write the configuration in " + config.string());
  return true;
}

bool PipeWireFixture::launch(const std::string& program, std::vector<std::string> argv,
                             std::string* error) {
  // The name serves as argv[0], as the log's file name and as the label in started_. The
  // environment below moves home, configuration and state into the fixture's folder, which keeps
  // the user's own settings out.
  argv.insert(argv.begin(), program);
  const std::string bus = "unix:path=" + dir_ + "/bus";
  const pid_t pid = spawnProcess(argv,
                                 {{"XDG_RUNTIME_DIR", dir_},
                                  {"PIPEWIRE_RUNTIME_DIR", dir_},
                                  {"PIPEWIRE_REMOTE", "pipewire-0"},
                                  {"DBUS_SESSION_BUS_ADDRESS", bus},
                                  {"HOME", dir_},
                                  {"XDG_CONFIG_HOME", dir_ + "/config"},
                                  {"XDG_STATE_HOME", dir_ + "/state"},
                                  {"DISPLAY", ""}},
                                 dir_ + "/" + program + ".log");
  if (pid <= 0) return fail(error, "cannot start " + program + " (is it installed?)");
  // Recorded at once, so that stop() ends this process even when a later step of start() fails.
  started_.push_back({pid, program});
  return true;
}

std::string PipeWireFixture::pwCli(const std::vector<std::string>& args, int* exitCode) {
  // A server that accepts and never answers must not hold the test.
  std::vector<std::string> argv{"timeout", "5", "pw-cli"};
  argv.insert(argv.end(), args.begin(), args.end());
  // timeout exits with 124 when it has to end pw-cli, so a server that hangs shows up as a nonzero
  // code.
  CommandResult r =
      runCommand(argv, {{"PIPEWIRE_RUNTIME_DIR", dir_}, {"PIPEWIRE_REMOTE", "pipewire-0"}});
  if (exitCode) *exitCode = r.exitCode;
  return r.output;
}

// A failure returns with the folder and any launched programs still in place; stop() or the
// destructor clears them.
bool PipeWireFixture::start(std::string* error) {
  char pattern[] = "/tmp/orbelle-pipewire-XXXXXX";
  if (!mkdtemp(pattern)) return fail(error, "cannot make a runtime folder");
  dir_ = pattern;
  // PipeWire refuses a runtime folder others may enter.
  chmod(dir_.c_str(), 0700);
  if (!writeConfiguration(error)) return false;

  // wireplumber (0.4) will not run without a session bus; a private one.
  if (!launch("dbus-daemon",
              {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + dir_ + "/bus"},
              error))
    return false;
  // The bus creates its socket file when it begins to listen, so the file's presence is the sign
  // to go on.
  if (!waitFor([&] { return std::filesystem::exists(dir_ + "/bus"); }, 10))
    return fail(error, "dbus-daemon did not listen: " + logOf("dbus-daemon"));

  if (!launch("pipewire", {}, error)) return false;
  // Object 0 is PipeWire's core, so this query needs no other object to exist yet.
  if (!waitFor(
          [&] {
            int code = -1;
            pwCli({"info", "0"}, &code);
            return code == 0;
          },
          10))
    return fail(error, "pipewire did not answer: " + logOf("pipewire"));

  // Streams are linked to their targets by the session manager.
  if (!launch("wireplumber", {}, error)) return false;
  // A running process is not enough: WirePlumber has to appear among the server's clients before
  // it can link streams.
  if (!waitFor(
          [&] {
            return pwCli({"ls", "Client"}, nullptr).find("\"WirePlumber\"") != std::string::npos;
          },
          10))
    return fail(error, "wireplumber did not connect: " + logOf("wireplumber"));

  // Set after all three programs answer, so a failed start leaves this process's environment as it
  // was. PipeWire clients in the test process then connect here.
  setenv("PIPEWIRE_RUNTIME_DIR", dir_.c_str(), 1);
  setenv("PIPEWIRE_REMOTE", "pipewire-0", 1);
  return true;
}

void PipeWireFixture::stop() {
  // Reverse order of launch: the session manager goes before its server, and the bus last.
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) stopProcess(it->pid);
  started_.clear();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    // An empty dir_ makes a second stop(), such as the destructor's, do nothing.
    dir_.clear();
  }
}

bool PipeWireFixture::addMicrophone(const std::string& nodeName, const std::string& description,
                                    int channels, std::string* error) {
  const std::string positions = channels == 1 ? "[ MONO ]" : "[ FL FR ]";
  // Other counts are refused before a node is made, since `positions` names one or two channels.
  if (channels != 1 && channels != 2) return fail(error, "one or two channels");
  int code = -1;
  // object.linger keeps the node after pw-cli, which made it, exits.
  pwCli({"create-node", "adapter",
         "{ factory.name=audiotestsrc node.name=" + nodeName + " node.description=" + description +
             " media.class=Audio/Source audio.rate=" + std::to_string(kRate) + " audio.channels=" +
             std::to_string(channels) + " audio.position=" + positions + " object.linger=true }"},
        &code);
  if (code != 0) return fail(error, "pw-cli could not make the node " + nodeName);
  // The closing quote is part of the search, so "mic1" is not taken as found when "mic10" is
  // listed.
  const std::string listed = "node.name = \"" + nodeName + "\"";
  if (!waitFor(
          [&] {
            return pwCli({"ls", "Node"}, nullptr).find(listed) != std::string::npos;
          },
          10))
    return fail(error, "the node " + nodeName + " was not listed: " + logOf("pipewire"));
  return true;
}

// Returns the raw text of the "settings" metadata, where PipeWire publishes its clock rate and
// quantum; a test can check there that the configured values took hold.
std::string PipeWireFixture::settings() {
  std::vector<std::string> argv{"timeout", "5", "pw-metadata", "-n", "settings"};
  return runCommand(argv, {{"PIPEWIRE_RUNTIME_DIR", dir_}, {"PIPEWIRE_REMOTE", "pipewire-0"}})
      .output;
}

}  // namespace orbelle::test
