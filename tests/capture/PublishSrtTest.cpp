// orbelle-publish's SRT destinations: --also srt://host:port with its stream
// id, passphrase file and latency, each right after its --also; what the
// command line gets wrong refused with the reason (status 2), and a run
// that reaches a listener asking for the passphrase, which is said nowhere.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/NginxRtmp.h"
#include "support/Process.h"
#include "support/Recording.h"
#include "support/SrtListener.h"

namespace orbelle::test {
namespace {

// Reads the whole file as bytes, with no newline translation, so a search of the result covers
// exactly what was written. A file that cannot be opened comes back as an empty string.
std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Standard output and error together.
CommandResult publish(const std::vector<std::string>& options) {
  // The shell takes the tool's path as $0 and the options as "$@", so each option stays one word
  // and a '#', '?' or '!' in it means nothing to the shell. Because of exec the tool replaces the
  // shell, and the exit code is the tool's own.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", ORBELLE_PUBLISH_BIN};
  argv.insert(argv.end(), options.begin(), options.end());
  return runCommand(argv);
}

TEST(PublishSrt, TheCommandLinesMistakesAreSaid) {
  const std::string dir = makeTempDir("orbelle-publish-srt-");
  // The two bad files lie one character outside the accepted 10 to 79: nine and 80, the newline
  // not counted. The good one is for the --also-key-file case, so that what is refused there is
  // the option and not the file's contents.
  const std::string shortFile = dir + "/short", longFile = dir + "/long", goodFile = dir + "/good";
  std::ofstream(shortFile) << "zorkmid12\n";  // nine characters
  std::ofstream(longFile) << std::string(80, 'z') << "\n";
  std::ofstream(goodFile) << "zorkmid-passphrase\n";
  // Both addresses are well formed, so the options a case adds are the only mistake on its command
  // line.
  const std::string url = "rtmp://127.0.0.1:1/live/chan";
  const std::string srt = "srt://127.0.0.1:9000";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char* says;
  };
  // Numeric cases sit just past their limits: port 65536 against 65535, latency 19 and 8001
  // against 20 to 8000, a stream id of 513 characters against 512. The --also-... options belong
  // to the --also before them, so one case gives a latency with none before it and another puts a
  // stream id after an rtmp one.
  const Case cases[] = {
      {"no port", {"--also", "srt://127.0.0.1"}, "an SRT --also is srt://host:port"},
      {"a path", {"--also", srt + "/live"}, "an SRT --also is srt://host:port"},
      {"options in a query",
       {"--also", srt + "?passphrase=zorkmid-passphrase"},
       "an SRT --also is srt://host:port"},
      {"port out of range", {"--also", "srt://127.0.0.1:65536"}, "the port from 1 to 65535"},
      {"a latency with no --also", {"--also-latency", "200"}, "follows the srt:// --also"},
      {"a stream id after an rtmp --also",
       {"--also", "rtmp://127.0.0.1/live/k", "--also-streamid", "venue"},
       "--also-streamid follows the srt:// --also"},
      {"too little latency", {"--also", srt, "--also-latency", "19"}, "takes 20 to 8000"},
      {"too much latency", {"--also", srt, "--also-latency", "8001"}, "takes 20 to 8000"},
      {"a latency that is no number", {"--also", srt, "--also-latency", "soon"}, "not a whole"},
      {"a stream id too long",
       {"--also", srt, "--also-streamid", std::string(513, 'x')},
       "at most 512 characters"},
      {"a passphrase too short",
       {"--also", srt, "--also-passphrase-file", shortFile},
       "holds no passphrase of 10 to 79 characters"},
      {"a passphrase too long",
       {"--also", srt, "--also-passphrase-file", longFile},
       "holds no passphrase of 10 to 79 characters"},
      {"a passphrase file that cannot be read",
       {"--also", srt, "--also-passphrase-file", dir + "/none"},
       "cannot read the --also-passphrase-file"},
      {"a key file for an SRT --also",
       {"--also", srt, "--also-key-file", goodFile},
       "--also-key-file is for rtmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = {"--url", url, "--frames=1"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const CommandResult run = publish(options);
    // Status 2 is a refused command line; a run that started and then failed would end with
    // another status, such as 1.
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    // The short and good files and the query case all contain "zorkmid", so this one search shows
    // whether a refusal repeated a passphrase, even one typed inside the address.
    EXPECT_EQ(run.output.find("zorkmid"), std::string::npos) << run.output;
  }
  removeTree(dir);
}

TEST(PublishSrt, AnSrtListenerGetsTheSameEncodeWithItsPassphraseFromAFile) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  // Twenty characters, within the accepted 10 to 79. The listener is given them without the
  // newline that ends the file, so the tool has to leave that newline out for the two to agree.
  const std::string passphrase = "zorkmid-passphrase-2";
  SrtListener listener(passphrase, 200);
  const std::string dir = makeTempDir("orbelle-publish-srt-");
  const std::string file = dir + "/passphrase", log = dir + "/log";
  std::ofstream(file) << passphrase << "\n";
  // One run feeds both destinations: the rtmp server through --url and the listener through
  // --also. The three --also-... options must come after that --also, as they apply to it.
  const CommandResult run = publish(
      {"--url", server.url("chan"), "--video=test", "--audio=test", "--size=320x240", "--seconds=6",
       "--realtime", "--stats", "--log", log, "--also", listener.address(), "--also-streamid",
       "#!::r=live/venue", "--also-passphrase-file", file, "--also-latency", "200"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("]=live"), std::string::npos) << run.output;
  // The run's output, --stats lines included, and the log file are two separate places where the
  // passphrase could show, so each is searched.
  EXPECT_EQ(run.output.find("zorkmid"), std::string::npos) << run.output;
  EXPECT_EQ(contentsOf(log).find("zorkmid"), std::string::npos) << contentsOf(log);
  server.stop();
  // The listener is a process of its own, so its recording is read only once it has ended. After
  // 60 s the wait gives up without failing by itself, and the checks below judge whatever was
  // recorded.
  for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       listener.running() && std::chrono::steady_clock::now() < giveUp;)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const Recording received = readRecording(listener.recordingPath(0));
  ASSERT_TRUE(received.opened) << received.error << "\n" << listener.log();
  ASSERT_NE(received.find("video"), nullptr);
  EXPECT_GE(received.find("video")->packets.size(), 30u);
  ASSERT_NE(received.find("audio"), nullptr);
  EXPECT_EQ(received.find("audio")->codec, "aac");
  removeTree(dir);
}

}  // namespace
}  // namespace orbelle::test
