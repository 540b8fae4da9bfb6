// Publishing over rtmps checks the server's certificate: its chain against
// the authorities given (else the system's store) and its name against the
// address's host. A certificate that fails either is refused before a byte
// of RTMP goes out, with a reason that names it. The server is nginx-rtmp
// behind stunnel, with certificates from an authority made for the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "engine/QAVStream.h"
#include "support/LogCapture.h"
#include "support/NginxRtmp.h"
#include "support/Recording.h"
#include "support/TlsRelay.h"
#include "tests/engine/EngineTestUtil.h"

namespace orbelle::test {
namespace {

TEST(Rtmps, PublishesOnlyToACertificateTrustedForTheHost) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  TestAuthority authority;
  const TestAuthority::Issued forLocalhost = authority.issue("localhost", true);
  // Both carry 127.0.0.1 too: the second is refused only for its name, which
  // the session checks against the host it was given, not the address it
  // resolved.
  const TestAuthority::Issued forAnother = authority.issue("other.example", true);
  TlsRelay trusted(server.port(), forLocalhost);
  TlsRelay misnamed(server.port(), forAnother);
  ASSERT_TRUE(trusted.running());
  ASSERT_TRUE(misnamed.running());

  struct Case {
    const char* name;
    const char* stream;
    const char* host;  // as the address gives it
    const TlsRelay& relay;
    bool giveAuthority;  // else the system's store, which does not know it
    bool publishes;
  };
  const Case cases[] = {
      {"the test authority given, a name", "named", "localhost", trusted, true, true},
      {"the test authority given, a numeric address", "numeric", "127.0.0.1", trusted, true, true},
      {"only the system's store", "unknown", "localhost", trusted, false, false},
      {"a certificate for another name", "misnamed", "localhost", misnamed, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    QAVStream s;
    configure(s,
              "rtmps://" + std::string(c.host) + ":" + std::to_string(c.relay.port()) + "/live/" +
                  c.stream,
              true, false);
    if (c.giveAuthority) s.setCaFile(authority.caFile());
    s.setIsDisconnected(true);  // no alert
    StreamError error;
    const bool started = s.startStream(&error);
    EXPECT_EQ(started, c.publishes) << error.localizedDescription << "\n" << c.relay.log();
    if (started) {
      EXPECT_TRUE(feedPictures(s, 30));
      s.stopStream();
      continue;
    }
    const std::string why = "certificate not trusted for " + std::string(c.host);
    EXPECT_EQ(error.code, 400);
    EXPECT_NE(error.localizedDescription.find(why), std::string::npos)
        << error.localizedDescription;
    EXPECT_EQ(log.count("Unable to open the stream output: " + why), 1);
  }

  server.stop();  // the recordings are complete
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = server.recordingPath(c.stream);
    if (!c.publishes) {
      EXPECT_FALSE(std::filesystem::exists(path)) << "the server recorded a refused publication";
      continue;
    }
    const Recording rec = readRecording(path);
    ASSERT_TRUE(rec.opened) << rec.error;
    ASSERT_EQ(rec.streams.size(), 1u);
    EXPECT_EQ(rec.streams.at(0).packets.size(), 30u);
  }
}

// A TLS front that picks its certificate by the name the client sends, as
// large ingests do, with a default certificate for another name: the channel
// and a destination name the host and publish; an authority not given is
// still refused. A web proxy named in the environment is not for RTMP: it is
// left out (nothing listens where it points), and the publications go
// straight to the server.
TEST(Rtmps, NamesTheHostToAFrontThatChoosesItsCertificateByName) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  TestAuthority authority;
  TlsRelay front(server.port(), authority.issue("default.example", false), "localhost",
                 authority.issue("localhost", false));
  ASSERT_TRUE(front.running());
  const std::string base = "rtmps://localhost:" + std::to_string(front.port()) + "/live";
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(freeTcpPort())).c_str(), 1);
  {
    QAVStream s;
    configure(s, base + "/chan", true, false);
    s.setCaFile(authority.caFile());
    s.addDestination({"secure", base, "dest"});
    s.setIsDisconnected(true);  // no alert
    StreamError error;
    ASSERT_TRUE(s.startStream(&error)) << error.localizedDescription << "\n" << front.log();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int64_t fed = 0;
    while (s.destinationStatus().at(0).state != Publication::State::Live &&
           std::chrono::steady_clock::now() < giveUp) {
      ASSERT_TRUE(feedPictures(s, 1, 30, fed++));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(s.destinationStatus().at(0).state, Publication::State::Live)
        << s.destinationStatus().at(0).reason << "\n"
        << front.log();
    ASSERT_TRUE(feedPictures(s, 90, 30, fed));
    s.stopStream();
  }
  {
    LogCapture log;
    QAVStream s;
    configure(s, base + "/unknown", true, false);
    s.setIsDisconnected(true);
    StreamError error;
    EXPECT_FALSE(s.startStream(&error));
    EXPECT_NE(error.localizedDescription.find("certificate not trusted for localhost"),
              std::string::npos)
        << error.localizedDescription;
  }
  ::unsetenv("http_proxy");
  server.stop();
  for (const char* name : {"chan", "dest"}) {
    SCOPED_TRACE(name);
    const Recording rec = readRecording(server.recordingPath(name));
    ASSERT_TRUE(rec.opened) << rec.error;
    EXPECT_GE(rec.streams.at(0).packets.size(), 30u);
  }
  EXPECT_FALSE(std::filesystem::exists(server.recordingPath("unknown")));
}

}  // namespace
}  // namespace orbelle::test
