// "Check before going live" against real servers on 127.0.0.1: nginx-rtmp
// (plain, and behind stunnel with a certificate for the right name or for
// another one), a port where nothing listens, and an SRT listener asking for
// a passphrase. Each output says what passed and what failed, in words, and
// nothing is published: nginx-rtmp takes no publication, the SRT listener
// records nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/OutputCheck.h"
#include "support/LogCapture.h"
#include "support/NginxRtmp.h"
#include "support/SrtListener.h"
#include "support/TlsRelay.h"

namespace orbelle::test {
namespace {

PublicationPlan destination(const std::string& name, const std::string& address,
                            const std::string& key = {}) {
  PublicationPlan p;
  p.name = name;
  p.address = address;
  p.streamKey = key;
  return p;
}

TEST(OutputCheck, SaysPerOutputWhatPassedAndWhatFailedAndPublishesNothing) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  TestAuthority authority;
  TlsRelay trusted(server.port(), authority.issue("localhost", true));
  TlsRelay misnamed(server.port(), authority.issue("other.example", true));
  ASSERT_TRUE(trusted.running() && misnamed.running());
  const std::string passphrase = "zorkmid-listener-passphrase";
  SrtListener listener(passphrase), another(passphrase);
  const int down = freeTcpPort();
  const std::string app = server.url("");
  const std::string live = app.substr(0, app.size() - 1);
  const auto rtmps = [](const TlsRelay& relay) {
    return "rtmps://localhost:" + std::to_string(relay.port()) + "/live";
  };
  PublicationPlan channel;
  channel.address = server.url("chan");

  struct Case {
    PublicationPlan plan;
    bool passes;
    std::string summary;  // the whole line, or (ending in "*") its start
  };
  const std::vector<Case> cases = {
      {channel, true, "passed: connected, RTMP connect accepted"},
      {destination("Mirror", live, "zorkmid-key"), true,
       "passed: connected, RTMP connect accepted"},
      {destination("Secure", rtmps(trusted), "zorkmid-key"), true,
       "passed: name found, connected, certificate trusted, RTMP connect accepted"},
      {destination("Misnamed", rtmps(misnamed), "zorkmid-key"), false,
       "failed: certificate not trusted for localhost: it is not from a known authority, or not "
       "for this name (passed: name found, connected)"},
      {destination("Down", "rtmp://127.0.0.1:" + std::to_string(down) + "/live", "zorkmid-key"),
       false,
       "failed: 127.0.0.1:" + std::to_string(down) +
           " refused the connection: is the stream server running?"},
      {destination("Venue", listener.address(), passphrase), true,
       "passed: SRT handshake made with the passphrase"},
      {destination("Other passphrase", another.address(), "zorkmid-another-passphrase"), false,
       "failed: 127.0.0.1:" + std::to_string(another.port()) +
           " refused the connection: wrong passphrase"},
      {destination("Nowhere", "rtmp://no-such-host.invalid/live", "zorkmid-key"), false,
       "failed: no-such-host.invalid could not be found: check the address"},
  };
  std::vector<PublicationPlan> plans;
  for (const Case& c : cases) plans.push_back(c.plan);
  LogCapture log;
  CheckLimits limits;
  limits.caFile = authority.caFile();
  const std::vector<OutputCheck> checks = checkOutputs(plans, limits);
  ASSERT_EQ(checks.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].plan.name.empty() ? "channel" : cases[i].plan.name);
    EXPECT_EQ(checks[i].name, cases[i].plan.name);
    EXPECT_EQ(checks[i].passed(), cases[i].passes);
    EXPECT_EQ(checks[i].summary(), cases[i].summary);
    EXPECT_EQ(checks[i].shownAddress.find("zorkmid"), std::string::npos);
  }
  // Nothing was published: the server took no publication, the listener
  // kept no stream.
  server.stop();
  for (const char* name : {"chan", "zorkmid-key"}) EXPECT_EQ(server.publications(name), 0) << name;
  listener.stop();
  another.stop();
  for (const SrtListener* l : {&listener, &another}) {
    const std::string kept = l->recordingPath(0);
    EXPECT_TRUE(!std::filesystem::exists(kept) || std::filesystem::file_size(kept) == 0) << kept;
  }
  for (const std::string& line : log.lines())
    EXPECT_EQ(line.find("zorkmid"), std::string::npos) << line;
}

}  // namespace
}  // namespace orbelle::test
