/*
 * Makes a short-lived certificate authority with the openssl command, and runs stunnel as a child
 * that ends TLS on a loopback port and passes the plain stream to a backend port. TestAuthority
 * creates its own key and certificate first; issue() signs server certificates with them and
 * returns file paths, which TlsRelay writes into stunnel's configuration. Those files lie in the
 * authority's folder, so it must still exist when a relay starts. Problems are recorded with
 * ADD_FAILURE, which marks the test failed but does not return by itself.
 */
#include "support/TlsRelay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/NginxRtmp.h"
#include "support/Process.h"

namespace orbelle::test {
namespace {

// Makes a full TCP connection and drops it, so a successful probe reaches stunnel as a client that
// leaves before any TLS handshake.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

TestAuthority::TestAuthority() : dir_(makeTempDir("orbelle-ca-")) {
  caFile_ = dir_ + "/ca.pem";
  caKey_ = dir_ + "/ca.key";
  // Elliptic-curve keys: made at once, where RSA keys take a noticeable
  // while on a busy machine.
  if (!openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", caKey_, "-out", caFile_, "-days", "2", "-subj",
                "/CN=ORBELLE test authority", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign"}))
    ADD_FAILURE() << "openssl could not make the test authority";
}

TestAuthority::~TestAuthority() { removeTree(dir_); }

bool TestAuthority::openssl(const std::vector<std::string>& arguments) {
  // Its chatter on standard error goes into the failure message, not into
  // every run's output.
  std::vector<std::string> argv{"/bin/sh", "-c", "exec openssl \"$@\" 2>&1", "openssl"};
  // The word after the script becomes $0 and these become "$@", so an argument with spaces, such
  // as the authority's subject, reaches openssl in one piece.
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const CommandResult result = runCommand(argv);
  if (result.exitCode != 0)
    ADD_FAILURE() << "openssl " << arguments.at(0) << ":\n" << result.output;
  return result.exitCode == 0;
}

TestAuthority::Issued TestAuthority::issue(const std::string& dnsName, bool loopbackIp) {
  // The counter gives each certificate its own files, even when a name is issued twice.
  const std::string base = dir_ + "/server" + std::to_string(++issued_);
  const std::string extensions = base + ".ext";
  {
    // The block closes the stream, so the extensions are on file before openssl reads them.
    std::ofstream ext(extensions);
    ext << "basicConstraints=CA:FALSE\n"
        << "extendedKeyUsage=serverAuth\n"
        << "subjectAltName=DNS:" << dnsName << (loopbackIp ? ",IP:127.0.0.1" : "") << "\n";
  }
  Issued issued{base + ".pem", base + ".key"};
  // First a new key and a signing request, then the authority's signature. The extensions go to
  // the second command because x509 does not copy them from a request by default.
  const bool made =
      openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", issued.key, "-out", base + ".csr", "-subj", "/CN=" + dnsName}) &&
      openssl({"x509", "-req", "-in", base + ".csr", "-CA", caFile_, "-CAkey", caKey_,
               "-CAcreateserial", "-days", "2", "-out", issued.certificate, "-extfile",
               extensions});
  if (!made) {
    ADD_FAILURE() << "openssl could not issue a certificate for " << dnsName;
    return {};
  }
  return issued;
}

TlsRelay::TlsRelay(int backendPort, const TestAuthority::Issued& certificate)
    : TlsRelay(backendPort, certificate, std::string(), TestAuthority::Issued{}) {}

TlsRelay::TlsRelay(int backendPort, const TestAuthority::Issued& certificate,
                   const std::string& name, const TestAuthority::Issued& byName)
    : dir_(makeTempDir("orbelle-stunnel-")), port_(freeTcpPort()) {
  const std::string conf = dir_ + "/stunnel.conf";
  {
    std::ofstream out(conf);
    // In the foreground, without a pid file or syslog: the test owns the
    // process and its log.
    out << "foreground = yes\npid =\nsyslog = no\ndebug = notice\n"
        << "[rtmps]\n"
        << "accept = 127.0.0.1:" << port_ << "\n"
        << "connect = 127.0.0.1:" << backendPort << "\n"
        << "cert = " << certificate.certificate << "\n"
        << "key = " << certificate.key << "\n";
    // This section has no accept line: it takes over connections from [rtmps] whose client asks
    // for this name by SNI. Other clients get the first certificate.
    if (!name.empty())
      out << "[rtmps-" << name << "]\n"
          << "sni = rtmps:" << name << "\n"
          << "connect = 127.0.0.1:" << backendPort << "\n"
          << "cert = " << byName.certificate << "\n"
          << "key = " << byName.key << "\n";
  }
  pid_ = spawnProcess({"/usr/bin/stunnel4", conf}, {}, dir_ + "/stunnel.log");
  if (pid_ <= 0) {
    ADD_FAILURE() << "stunnel4 could not be started (is the stunnel4 package installed?)";
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!accepts(port_)) {
    // Checked on each pass, so a rejected configuration fails at once with its log instead of
    // after 20 seconds.
    if (waitProcess(pid_, 0) != -2) {
      // Already reaped, so the destructor must not be left with its old number. On the timeout
      // below pid_ is kept, and the destructor still stops the child.
      pid_ = -1;
      ADD_FAILURE() << "stunnel4 exited at start:\n" << log();
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "stunnel4 does not listen on port " << port_ << ":\n" << log();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TlsRelay::~TlsRelay() {
  // Stopped before its folder goes, since the configuration and the log are in there.
  stopProcess(pid_);
  removeTree(dir_);
}

std::string TlsRelay::log() const {
  std::ifstream in(dir_ + "/stunnel.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace orbelle::test
