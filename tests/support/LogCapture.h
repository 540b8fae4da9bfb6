#pragma once
// Collects the system's log lines for the life of the object.

#include <mutex>
#include <string>
#include <vector>

namespace orbelle::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // How many lines equal `line` exactly.
  int count(const std::string& line) const;
  // How many lines start with `prefix`.
  int countPrefix(const std::string& prefix) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace orbelle::test
