#pragma once
// Runs orbelle-service, the local stand-in of the live-streaming service, on
// a free port of 127.0.0.1 for the life of the object.

#include <sys/types.h>

#include <string>

namespace orbelle::test {

class ServiceFixture {
 public:
  struct Options {
    // The accounts to serve, as the JSON text of an accounts file; when
    // empty, `accountsFile` names the file instead.
    std::string accountsJson;
    std::string accountsFile;
    // What "{RTMP_PORT}" in the accounts' uri values becomes.
    int rtmpPort = 1935;
  };

  // Starts the service and returns once it listens. Throws
  // std::runtime_error when it cannot start.
  explicit ServiceFixture(const Options& options);
  // Stops the service and removes what it was given.
  ~ServiceFixture();
  ServiceFixture(const ServiceFixture&) = delete;
  ServiceFixture& operator=(const ServiceFixture&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:PORT", the form a user name names the host in after "@".
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // The demo accounts shipped with the service.
  static std::string demoAccountsFile();

 private:
  void stop();

  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  int port_ = 0;
  std::string tempDir_;
};

}  // namespace orbelle::test
