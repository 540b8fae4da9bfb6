#pragma once
// Running a contender as a child process and reading what it cost, and the
// private folder its files are made in.

#include <functional>
#include <string>
#include <vector>

namespace orbelle::bench {

struct Cost {
  double wallSeconds = 0;
  double cpuSeconds = 0;  // user + system, the child and its threads
  long peakRssKb = 0;
  int exitStatus = -1;
};

// Runs `argv` (stdout and stderr to /dev/null unless `keepStderr`) and
// measures it.
Cost runCommand(const std::vector<std::string>& argv, bool keepStderr = false);

// Runs `work` in a forked child and measures it like a command.
Cost runInChild(const std::function<int()>& work);

void printCost(const char* who, const Cost& c);

// A folder of the benchmark's own for its temporary files and FIFOs, made by
// mkdtemp under $TMPDIR (else /tmp): its name cannot be guessed and nobody
// else can have made it first, so no link planted in /tmp can turn a write
// there into a write elsewhere. Removed with its contents when the object
// goes. Ends the program when the folder cannot be made.
class TempFolder {
 public:
  explicit TempFolder(const char* prefix);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The option string libx264 wrote into the first key frame of an FLV file.
std::string x264Options(const std::string& flvPath);

}  // namespace orbelle::bench
