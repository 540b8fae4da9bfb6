// Publishing over rtmps checks the server's certificate: its chain against
// the authorities given (else the system's store) and its name against the
// address's host. A certificate that fails either is refused before a byte
// of RTMP goes out, with a reason that names it. The server is nginx-rtmp
// behind stunnel, with certificates from an authority made for the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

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

}  // namespace
}  // namespace orbelle::test
