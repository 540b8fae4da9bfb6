#pragma once
// The broadcast's recording on this computer: Matroska, written through our
// own byte output so that it reaches the disk at least once a second, never
// over a file already there, and ended with its index when the broadcast
// stops (a file cut by a crash still plays).

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "engine/Output.h"

namespace orbelle {

class RecordingFile final : public Output {
 public:
  // See Output's constructor; `path` is the file asked for.
  RecordingFile(std::string path, Limits limits, const std::atomic<int64_t>& stopRequestNs);
  ~RecordingFile() override;

  // The name a recording takes when `path` is already there: "name (2).ext"
  // for "name.ext", "name (4).ext" for "name (3).ext".
  static std::string nextFreeName(const std::string& path);
  // Where `path`'s extension begins (its size when it has none): the one
  // place a recording's name is split.
  static size_t extensionAt(const std::string& path);

  // After finish: how much media the stop's give-up left unwritten.
  std::chrono::microseconds unsentAtEnd() const {
    return std::chrono::microseconds(unsentAtEndUs_.load());
  }

 private:
  const AVOutputFormat* muxer(const char** name) const override;
  // Creates the file (the next free name when one is there) and writes the
  // header.
  int openOutput() override;
  void endOutput(std::chrono::microseconds unsent) override;
  void closeOutput() override;
  bool losesOnRefusal(int error, std::string* why) const override;
  void wasLost(const std::string& why) override;

  // Written through our own byte output: the muxer's file protocol cannot
  // be told to put the data on the disk every second.
  struct File;
  std::unique_ptr<File> file_;
  std::atomic<int64_t> unsentAtEndUs_{0};
};

}  // namespace orbelle
