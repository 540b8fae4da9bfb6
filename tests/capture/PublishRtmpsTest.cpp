// orbelle-publish to an rtmps server (nginx-rtmp behind stunnel, with a
// certificate from an authority made for the test): --ca-file names the
// authority to trust; without it the system's store does not know the
// certificate, and nothing is published.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/NginxRtmp.h"
#include "support/Process.h"
#include "support/Recording.h"
#include "support/TlsRelay.h"

namespace orbelle::test {
namespace {

TEST(PublishRtmps, TrustsTheAuthorityItIsGivenAndNoOther) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  TestAuthority authority;
  TlsRelay relay(server.port(), authority.issue("localhost", false));
  ASSERT_TRUE(relay.running());

  struct Case {
    const char* name;
    const char* stream;
    std::vector<std::string> options;
    int exitCode;
    const char* says;  // on standard error
  };
  const Case cases[] = {
      {"the test authority given", "given", {"--ca-file", authority.caFile()}, 0, ""},
      {"only the system's store", "unknown", {}, 1, "certificate not trusted for localhost"},
      {"an authority file that cannot be read",
       "unreadable",
       {"--ca-file", authority.caFile() + ".missing"},
       2,
       "cannot read the --ca-file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Standard error only: what the tool says about the run.
    const std::string url =
        "rtmps://localhost:" + std::to_string(relay.port()) + "/live/" + c.stream;
    std::vector<std::string> argv = {
        "/bin/sh",           "-c",           "exec \"$0\" \"$@\" 2>&1 >/dev/null",
        ORBELLE_PUBLISH_BIN, "--url=" + url, "--audio=none",
        "--size=320x240",    "--frames=30"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const CommandResult run = runCommand(argv);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output << relay.log();
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
  }

  server.stop();  // the recordings are complete
  const Recording published = readRecording(server.recordingPath("given"));
  ASSERT_TRUE(published.opened) << published.error;
  ASSERT_NE(published.find("video"), nullptr);
  EXPECT_EQ(published.find("video")->packets.size(), 30u);
  for (const char* refused : {"unknown", "unreadable"})
    EXPECT_FALSE(std::filesystem::exists(server.recordingPath(refused))) << refused;
}

}  // namespace
}  // namespace orbelle::test
