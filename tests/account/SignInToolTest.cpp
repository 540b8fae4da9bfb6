// orbelle-signin against the stand-in service serving the demo accounts.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <cstdio>
#include <string>

#include "QtPrinting.h"
#include "support/CannedHttpServer.h"
#include "support/ServiceFixture.h"

#ifndef ORBELLE_SIGNIN_BIN
#error "ORBELLE_SIGNIN_BIN must name the built orbelle-signin"
#endif

namespace orbelle {
namespace {

struct ToolRun {
  int exitCode = -1;
  std::string output;  // standard output and standard error together
};

// Runs orbelle-signin USER with `password` on its standard input. The
// arguments here are fixed texts and a port, safe to hand to the shell.
ToolRun signIn(const std::string& user, const std::string& password) {
  const std::string command =
      "printf '%s\\n' '" + password + "' | '" ORBELLE_SIGNIN_BIN "' '" + user + "' 2>&1";
  ToolRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

QStringList strings(const QJsonValue& value) {
  QStringList list;
  for (const QJsonValue& item : value.toArray()) list.append(item.toString());
  return list;
}

TEST(SignInToolTest, PrintsResultsAndPublishAddresses) {
  test::ServiceFixture service({{}, test::ServiceFixture::demoAccountsFile(), 19351});
  struct Case {
    const char* user;
    QStringList channels, publish;
  } cases[] = {
      {"demo",
       {"Demo Channel", "Second Channel"},
       {"rtmp://127.0.0.1:19351/live/demo_1001", "rtmp://127.0.0.1:19351/live/demo_1002"}},
      {"wowza", {"Wowza Channel"}, {"rtmp://127.0.0.1:19351/live/inst1/wowza_2001"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    const ToolRun run = signIn(std::string(c.user) + "@" + service.host(), c.user);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const QJsonObject result =
        QJsonDocument::fromJson(QByteArray::fromStdString(run.output)).object();
    EXPECT_EQ(QStringList(result.keys()), QStringList({"channels", "chats", "host", "instances",
                                                       "publish", "server_type", "streams"}));
    EXPECT_EQ(strings(result["channels"]), c.channels);
    EXPECT_EQ(strings(result["publish"]), c.publish);
    EXPECT_EQ(strings(result["chats"]).size(), c.channels.size());
  }
}

TEST(SignInToolTest, RefusalPrintsReasonAndFails) {
  test::ServiceFixture service({{}, test::ServiceFixture::demoAccountsFile()});
  const ToolRun run = signIn("demo@" + service.host(), "wrong");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.output, "The username or password is incorrect\n");
}

// A hostile service, or anyone on the cleartext path, words its refusal to
// drive the user's terminal: ESC sequences that retitle and clear it, a bell,
// a carriage return that would overwrite the line, an 8-bit CSI.
TEST(SignInToolTest, ServiceMessageReachesTheTerminalWithoutControlBytes) {
  test::CannedHttpServer service(200,
                                 "success=false&message=\x1b]0;owned\x07"
                                 "Denied\x1b[2J\x1b[H+\x01\x1f\x7f\rby+\xc2\x9b"
                                 "1m"
                                 "you.");
  const ToolRun run = signIn("demo@" + service.host(), "demo");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.output, "?]0;owned?Denied?[2J?[H ????by ?1myou\n");
  for (size_t i = 0; i + 1 < run.output.size(); ++i) {
    const auto byte = static_cast<unsigned char>(run.output[i]);
    EXPECT_TRUE(byte >= 0x20 || byte == '\t') << "control byte " << int(byte) << " at " << i;
  }
}

}  // namespace
}  // namespace orbelle
