#pragma once
// Starting helper programs from tests without a shell: the arguments are
// passed as they are, the environment is the test's own plus overrides.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace orbelle::test {

using Environment = std::map<std::string, std::string>;

struct CommandResult {
  int exitCode = -1;   // -1 when it could not be run or was killed
  std::string output;  // standard output
};

// Runs a program to its end and collects its standard output.
CommandResult runCommand(const std::vector<std::string>& argv, const Environment& overrides = {});

// Starts a program in the background, its output appended to `logPath`;
// returns its process id, or -1.
pid_t spawnProcess(const std::vector<std::string>& argv, const Environment& overrides,
                   const std::string& logPath);

// Waits at most `timeoutMs` for a process started by spawnProcess to end and
// reaps it: its exit code, -1 when a signal ended it, or -2 when it is still
// running (then it is left as it is).
int waitProcess(pid_t pid, int timeoutMs);

// Sends SIGTERM and reaps the process (SIGKILL after `graceMs`).
void stopProcess(pid_t pid, int graceMs = 3000);

}  // namespace orbelle::test
