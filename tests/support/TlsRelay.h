#pragma once
// TLS in front of a plain test server, as a real rtmps service has it:
// stunnel on 127.0.0.1 at a free port, decrypting and passing each
// connection on to 127.0.0.1:backendPort (nginx-rtmp's), with a
// certificate from an authority made for the test by openssl. The
// authority is no one else's: the system's store does not know it.

#include <sys/types.h>

#include <string>
#include <vector>

namespace orbelle::test {

// A certificate authority of the test's own, in a temporary folder, and
// server certificates it signs. Fails the current test when openssl cannot
// make them.
class TestAuthority {
 public:
  TestAuthority();
  ~TestAuthority();  // removes the folder
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  // The authority's certificate (PEM): what a client is told to trust.
  const std::string& caFile() const { return caFile_; }

  struct Issued {
    std::string certificate;  // PEM
    std::string key;          // PEM, unencrypted
  };
  // A server certificate for `dnsName` (and 127.0.0.1 when `loopbackIp`),
  // signed by the authority; empty paths when openssl failed.
  Issued issue(const std::string& dnsName, bool loopbackIp);

 private:
  bool openssl(const std::vector<std::string>& arguments);
  std::string dir_;
  std::string caFile_;
  std::string caKey_;
  int issued_ = 0;
};

class TlsRelay {
 public:
  // Starts stunnel, presenting `certificate`; fails the current test when it
  // does not listen within a generous bound.
  TlsRelay(int backendPort, const TestAuthority::Issued& certificate);
  // As large ingests do: `byName` only to a client that names `name` (SNI),
  // `certificate` to any other.
  TlsRelay(int backendPort, const TestAuthority::Issued& certificate, const std::string& name,
           const TestAuthority::Issued& byName);
  ~TlsRelay();  // stops it and removes its folder
  TlsRelay(const TlsRelay&) = delete;
  TlsRelay& operator=(const TlsRelay&) = delete;

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  // stunnel's own log (connections, handshake failures), for failure messages.
  std::string log() const;

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace orbelle::test
