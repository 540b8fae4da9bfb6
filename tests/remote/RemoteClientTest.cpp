// The remote control against a client nobody here wrote: obs-websocket-js
// 5, run by Node, connecting to the server as Stream Deck-style tools do,
// starting and stopping a real broadcast to nginx-rtmp on 127.0.0.1.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "capture/CaptureTestSupport.h"
#include "engine/Broadcast.h"
#include "platform/Log.h"
#include "remote/ObsClient.h"
#include "remote/RemoteControlProtocol.h"
#include "remote/RemoteControlServer.h"
#include "remote/TestBroadcastTarget.h"
#include "support/LogCapture.h"
#include "support/NginxRtmp.h"
#include "tools/synthetic/SyntheticSources.h"

namespace orbelle::test {
namespace {

// Looks within one line at a time, so text spread over two log lines is not found.
bool logHolds(const LogCapture& log, const std::string& text) {
  for (const std::string& line : log.lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// Holds the server and its password for the tests. Each test makes its target, and a LogCapture
// where it reads the log, before calling serve(), then passes the port and password to
// runClient(), whose event loop lets the server answer on this same thread.
class RemoteClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked first because the next line builds a std::string from the variable, which must not
    // be null. A fatal failure in SetUp also keeps the test body from running.
    ASSERT_NE(std::getenv("ORBELLE_NODE_MODULES"), nullptr);
    ASSERT_TRUE(std::filesystem::exists(std::string(std::getenv("ORBELLE_NODE_MODULES")) +
                                        "/obs-websocket-js"))
        << "the client package is installed by the remote_client_install test";
  }

  // A server on a free port of 127.0.0.1 with a fresh password.
  void serve(RemoteControlTarget& target, RemoteControlServer::Limits limits = {}) {
    password = remote::generatePassword();
    server = std::make_unique<RemoteControlServer>(target, "1.4.0", limits);
    QString error;
    // Port 0 lets the system pick a free port, which the tests then read back with server->port().
    ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0, password, &error))
        << error.toStdString();
  }

  void startsWatchesAndStops(const char* encoding);

  std::string password;
  std::unique_ptr<RemoteControlServer> server;
};

// In both of the protocol's encodings: the package's own under Node
// (MessagePack) and JSON, which most other tools use.
TEST_F(RemoteClient, StartsWatchesAndStopsARealBroadcast) {
  for (const char* encoding : {"msgpack", "json"}) {
    SCOPED_TRACE(encoding);
    startsWatchesAndStops(encoding);
  }
}

// Each call makes its own nginx, log capture, target, server and password, so the second encoding
// does not run on the first one's session.
void RemoteClient::startsWatchesAndStops(const char* encoding) {
  NginxRtmp rtmp;
  ASSERT_TRUE(rtmp.running());
  LogCapture log;
  TestBroadcastTarget target(rtmp.url("remote"));
  serve(target);
  const ClientRun run = runClient("main", server->port(), password, encoding);
  EXPECT_EQ(run.status, 0) << run.output;
  // The exit status alone would not show that a step was left out, so each one is looked for by
  // name. The " ok" right after the name keeps "StartStream-again" from passing for "StartStream".
  for (const char* step : {"connect", "GetVersion", "second-client", "StartStream",
                           "StartStream-again", "GetStreamStatus", "GetStats", "GetRecordStatus",
                           "unknown-request", "health-event", "StopStream", "ToggleStream"})
    EXPECT_NE(run.output.find(std::string("step ") + step + " ok"), std::string::npos)
        << step << "\n"
        << run.output;
  // What the client drove was published: nginx recorded it (the last
  // publication, the toggled one, in its place).
  rtmp.stop();
  std::ifstream flv(rtmp.recordingPath("remote"), std::ios::binary);
  // Zeroed so that a missing or short file leaves NULs here and the comparison with "FLV" fails,
  // rather than reading unset bytes.
  char header[3] = {};
  flv.read(header, 3);
  EXPECT_EQ(std::string(header, 3), "FLV");
  // The password went nowhere near the log.
  EXPECT_FALSE(logHolds(log, password));
}

TEST_F(RemoteClient, TheRecordingThatFollowsTheBroadcastIsToldAndRead) {
  NginxRtmp rtmp;
  ASSERT_TRUE(rtmp.running());
  const std::string dir = makeTempDir("orbelle-remote-record-");
  {
    TestBroadcastTarget target(rtmp.url("recorded"), dir + "/broadcast.mkv");
    serve(target);
    const ClientRun run = runClient("record", server->port(), password);
    EXPECT_EQ(run.status, 0) << run.output;
    for (const char* step :
         {"RecordStateChanged-started", "GetRecordStatus", "RecordStateChanged-stopped"})
      EXPECT_NE(run.output.find(std::string("step ") + step + " ok"), std::string::npos)
          << step << "\n"
          << run.output;
    // The server goes while the target it was given still exists; the block then ends the target
    // before the directory with its recording is removed.
    server.reset();
  }
  removeTree(dir);
}

TEST_F(RemoteClient, AStartTheWindowWouldRefuseAnswersItsWords) {
  TestBroadcastTarget target("");
  serve(target);
  const ClientRun run = runClient("refused", server->port(), password);
  EXPECT_EQ(run.status, 0) << run.output;
  // RemoteControlWindowTest.cpp expects this same sentence from the real window, so a change of
  // wording has to be made in both tests.
  EXPECT_NE(run.output.find("refusal: Please select a channel to broadcast on."), std::string::npos)
      << run.output;
}

TEST_F(RemoteClient, AWrongPasswordIsRefused) {
  TestBroadcastTarget target("");
  LogCapture log;
  serve(target);
  const ClientRun run = runClient("wrong-password", server->port(), password, "msgpack");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("step wrong-password ok"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("step no-password ok"), std::string::npos) << run.output;
  // Only the generated password is searched for; the log capture began before serve(), so lines
  // from the server's start are covered as well as those from the refusals.
  EXPECT_FALSE(logHolds(log, password));
}

TEST_F(RemoteClient, GarbageIsClosedWithTheProtocolsCodes) {
  TestBroadcastTarget target("");
  // Set before serve(), which hands the limits to the server's constructor. They are low so that a
  // single client script can run into them.
  RemoteControlServer::Limits limits;
  limits.clients = 2;
  limits.requestsPerSecond = 5;
  limits.burst = 10;
  LogCapture log;
  serve(target, limits);
  const ClientRun run = runClient("garbage", server->port(), password);
  // The 5 in this text is requestsPerSecond from above, so the two have to change together.
  EXPECT_TRUE(logHolds(log, "(4011): Requests kept coming past 5 a second"));
  EXPECT_EQ(run.status, 0) << run.output;
  // Besides the refusals, "still-answers" is required, so a server that stopped responding after
  // bad input would fail. The order of the steps in the output is not checked.
  for (const char* step :
       {"garbage-not-json", "garbage-binary", "garbage-no-op", "garbage-request-before-identify",
        "garbage-old-protocol", "garbage-wrong-rpc", "garbage-oversized", "still-answers",
        "rate-cap", "too-many-clients"})
    EXPECT_NE(run.output.find(std::string("step ") + step + " ok"), std::string::npos)
        << step << "\n"
        << run.output;
}

TEST_F(RemoteClient, ClientsHearTheExitBeforeTheServerGoes) {
  TestBroadcastTarget target("");
  serve(target);
  // Once the client is past its password, the application quits.
  QObject::connect(server.get(), &RemoteControlServer::clientsChanged, server.get(), [this] {
    // This runs inside the event loop of runClient() below, while the client is connected. A
    // change in the client list that leaves no client identified, or more than one, does nothing.
    if (server->identifiedCount() == 1) {
      // The announcement has to come before close(), as afterwards there is no connection left to
      // carry it.
      server->exitStarted();
      server->close();
    }
  });
  const ClientRun run = runClient("exit", server->port(), password, "msgpack");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("step ExitStarted ok"), std::string::npos) << run.output;
  // 1001 is the WebSocket close code for an endpoint that is going away, which lets a client tell
  // a deliberate exit from a dropped connection.
  EXPECT_NE(run.output.find("step closed ok with 1001"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace orbelle::test
