// orbelle-publish taking stream keys from files rather than from its command
// line, which every local user can read: the channel's key appended to
// --url, a key file that holds no key refused as a mistake of the command
// line, and the key said nowhere, neither on standard output or error nor
// in the log.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/NginxRtmp.h"
#include "support/Process.h"
#include "support/Recording.h"

namespace orbelle::test {
namespace {

std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PublishKeyFile, TheKeyComesFromItsFileAndIsSaidNowhere) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  const std::string dir = makeTempDir("orbelle-publish-keys-");
  const std::string app = server.url("", "live");  // ends with "/"
  const std::string appNoSlash = app.substr(0, app.size() - 1);

  struct Case {
    const char* name;
    const char* keyFile;               // what the key file holds
    std::vector<std::string> options;  // "KEYFILE" stands for its path
    int exitCode;
    const char* says;      // on standard output or error; empty: nothing asked
    const char* recorded;  // the name the server records under; empty: none
  };
  const Case cases[] = {
      {"the line end left out",
       "sk-zorkmid-one\n",
       {"--url", appNoSlash, "--url-key-file", "KEYFILE"},
       0,
       "published 30 video frames",
       "sk-zorkmid-one"},
      {"CR, trailing spaces and a second line; the address ends with a slash",
       "sk-zorkmid-two \r\nsecond line\n",
       {"--url-key-file", "KEYFILE", "--url", app},
       0,
       "",
       "sk-zorkmid-two"},
      {"no line end",
       "sk-zorkmid-three",
       {"--url", appNoSlash, "--url-key-file", "KEYFILE"},
       0,
       "",
       "sk-zorkmid-three"},
      {"an empty file",
       "",
       {"--url", appNoSlash, "--url-key-file", "KEYFILE"},
       2,
       "holds no key: its first line is empty",
       ""},
      {"an empty first line",
       "\nsk-zorkmid-late\n",
       {"--url", appNoSlash, "--url-key-file", "KEYFILE"},
       2,
       "holds no key",
       ""},
      {"a first line of a CR and spaces",
       " \r\nsk-zorkmid-late\n",
       {"--url", appNoSlash, "--url-key-file", "KEYFILE"},
       2,
       "holds no key",
       ""},
      {"an --also key file that is empty",
       "",
       {"--url", app + "chan", "--also", appNoSlash, "--also-key-file", "KEYFILE"},
       2,
       "the --also-key-file",
       ""},
      {"an --also key file with an empty first line",
       "\nsk-zorkmid-late\n",
       {"--url", app + "chan", "--also", appNoSlash, "--also-key-file", "KEYFILE"},
       2,
       "holds no key",
       ""},
      {"a key file that cannot be read",
       nullptr,
       {"--url", appNoSlash, "--url-key-file", "KEYFILE"},
       2,
       "cannot read the --url-key-file",
       ""},
      {"a file address",
       "sk-zorkmid-file\n",
       {"--url", dir + "/out.flv", "--url-key-file", "KEYFILE"},
       2,
       "--url-key-file goes with an rtmp:// or rtmps:// --url",
       ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string keyFile = dir + "/key-" + std::to_string(++n);
    if (c.keyFile) {
      std::ofstream(keyFile, std::ios::binary) << c.keyFile;
      std::filesystem::permissions(
          keyFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    const std::string log = dir + "/log-" + std::to_string(n);
    // Standard output and error together: nothing the tool says may hold
    // the key.
    std::vector<std::string> argv = {"/bin/sh",
                                     "-c",
                                     "exec \"$0\" \"$@\" 2>&1",
                                     ORBELLE_PUBLISH_BIN,
                                     "--audio=none",
                                     "--size=320x240",
                                     "--frames=30",
                                     "--stats",
                                     "--log",
                                     log};
    for (const std::string& option : c.options)
      argv.push_back(option == "KEYFILE" ? keyFile : option);
    const CommandResult run = runCommand(argv);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("zorkmid"), std::string::npos) << run.output;
    EXPECT_EQ(contentsOf(log).find("zorkmid"), std::string::npos) << contentsOf(log);
  }

  server.stop();  // the recordings are complete
  for (const Case& c : cases) {
    if (!*c.recorded) continue;
    SCOPED_TRACE(c.name);
    const Recording published = readRecording(server.recordingPath(c.recorded));
    ASSERT_TRUE(published.opened) << published.error;
    ASSERT_NE(published.find("video"), nullptr);
    EXPECT_EQ(published.find("video")->packets.size(), 30u);
  }
  // What the server kept: the three above, and nothing from a refused run.
  int recordings = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(server.directory())) {
    if (entry.path().extension() == ".flv") {
      ++recordings;
      EXPECT_NE(entry.path().filename().string().find("sk-zorkmid-"), std::string::npos)
          << entry.path();
    }
  }
  EXPECT_EQ(recordings, 3);
  EXPECT_FALSE(std::filesystem::exists(dir + "/out.flv"));
  removeTree(dir);
}

// What the tool is handed is looked at before it is read: a key file is a
// regular file of a few bytes, anything else is refused at once with the
// reason (a FIFO would hold the start, /dev/zero never end); one that others
// may read is taken with a warning, as ssh gives one. A key left in an
// address is taken with a word on how to keep it off the command line, and
// the scheme is read in any case, as the window reads it.
TEST(PublishKeyFile, WhatTheToolIsHandedIsCheckedFirst) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  const std::string dir = makeTempDir("orbelle-publish-handed-");
  const std::string app = server.url("", "live");  // ends with "/"
  const std::string appNoSlash = app.substr(0, app.size() - 1);
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = dir + "/large";
  std::ofstream(large) << std::string(5000, 'k');
  const std::string shared = dir + "/shared";
  std::ofstream(shared) << "sk-shared\n";
  std::filesystem::permissions(
      shared, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  std::string upper = app + "upper";
  upper.replace(0, 4, "RTMP");
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int exitCode;
    const char* says;
  };
  const Case cases[] = {
      {"a device that never ends",
       {"--url", appNoSlash, "--url-key-file", "/dev/zero"},
       2,
       "the --url-key-file /dev/zero is a device: a key file is a regular file"},
      {"a FIFO", {"--url", appNoSlash, "--url-key-file", fifo}, 2, "is a FIFO"},
      {"a folder", {"--url", appNoSlash, "--url-key-file", dir}, 2, "is a folder"},
      {"a file too large to be a key",
       {"--url", appNoSlash, "--url-key-file", large},
       2,
       "is larger than 4096 bytes"},
      {"an --also key file that is a FIFO",
       {"--url", app + "chan", "--also", appNoSlash, "--also-key-file", fifo},
       2,
       "is a FIFO: a key file is a regular file"},
      {"a key file others may read is taken, with a warning",
       {"--url", appNoSlash, "--url-key-file", shared},
       0,
       "can be read by other users (mode 0644); keep it to yourself: chmod 600"},
      {"a key in the address, its scheme in capitals",
       {"--url", upper},
       0,
       "--url-key-file FILE and --also-key-file FILE keep it off the command line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"/bin/sh",
                                     "-c",
                                     "exec \"$0\" \"$@\" 2>&1",
                                     ORBELLE_PUBLISH_BIN,
                                     "--audio=none",
                                     "--size=320x240",
                                     "--frames=15",
                                     "--log=/dev/null"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const CommandResult run = runCommand(argv);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
  }
  server.stop();
  const Recording published = readRecording(server.recordingPath("upper"));
  ASSERT_TRUE(published.opened) << published.error;
  removeTree(dir);
}

}  // namespace
}  // namespace orbelle::test
