// orbelle-publish --check: a line per output on standard output, what passed
// and what failed in words, status 1 when one failed, and nothing published:
// the channel on nginx-rtmp, a destination whose server is down and one
// behind a TLS front whose certificate is for another name.

#include <gtest/gtest.h>

#include <string>

#include "support/NginxRtmp.h"
#include "support/Process.h"
#include "support/TlsRelay.h"

namespace orbelle::test {
namespace {

TEST(PublishCheck, SaysEachOutputInWordsAndPublishesNothing) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  TestAuthority authority;
  TlsRelay misnamed(server.port(), authority.issue("other.example", true));
  ASSERT_TRUE(misnamed.running());
  const int down = freeTcpPort();
  const std::string misnamedUrl =
      "rtmps://localhost:" + std::to_string(misnamed.port()) + "/live/key2";
  const CommandResult all = runCommand({ORBELLE_PUBLISH_BIN, "--check", "--url", server.url("chan"),
                                        "--ca-file", authority.caFile()});
  EXPECT_EQ(all.exitCode, 0) << all.output;
  EXPECT_EQ(all.output, "channel (rtmp://127.0.0.1:" + std::to_string(server.port()) +
                            "/live/\u2022\u2022\u2022\u2022): passed: connected, RTMP connect "
                            "accepted\n");
  const CommandResult some =
      runCommand({ORBELLE_PUBLISH_BIN, "--check", "--url", server.url("chan"), "--also",
                  "rtmp://127.0.0.1:" + std::to_string(down) + "/live/key1", "--also", misnamedUrl,
                  "--ca-file", authority.caFile()});
  EXPECT_EQ(some.exitCode, 1) << some.output;
  EXPECT_NE(some.output.find("channel ("), std::string::npos) << some.output;
  EXPECT_NE(some.output.find("): failed: 127.0.0.1:" + std::to_string(down) +
                             " refused the connection: is the stream server running?\n"),
            std::string::npos)
      << some.output;
  EXPECT_NE(some.output.find("): failed: certificate not trusted for localhost: it is not from a "
                             "known authority, or not for this name (passed: name found, "
                             "connected)\n"),
            std::string::npos)
      << some.output;
  EXPECT_EQ(some.output.find("key1"), std::string::npos) << some.output;
  EXPECT_EQ(some.output.find("key2"), std::string::npos) << some.output;
  server.stop();
  EXPECT_EQ(server.publications("chan"), 0);
}

}  // namespace
}  // namespace orbelle::test
