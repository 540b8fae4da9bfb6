#pragma once
// Running a contender as a child process and reading what it cost.

#include <functional>
#include <string>
#include <vector>

namespace orbelle::bench {

struct Cost {
  double wallSeconds = 0;
  double cpuSeconds = 0;   // user + system, the child and its threads
  long peakRssKb = 0;
  int exitStatus = -1;
};

// Runs `argv` (stdout and stderr to /dev/null unless `keepStderr`) and
// measures it.
Cost runCommand(const std::vector<std::string>& argv, bool keepStderr = false);

// Runs `work` in a forked child and measures it like a command.
Cost runInChild(const std::function<int()>& work);

void printCost(const char* who, const Cost& c);

// The option string libx264 wrote into the first key frame of an FLV file.
std::string x264Options(const std::string& flvPath);

}  // namespace orbelle::bench
