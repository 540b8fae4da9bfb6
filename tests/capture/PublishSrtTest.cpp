// orbelle-publish's SRT destinations: --also srt://host:port with its stream
// id, passphrase file and latency, each right after its --also; what the
// command line gets wrong refused with the reason (status 2), a run that
// reaches a listener asking for the passphrase, which is said nowhere, and
// one that reaches a listener authenticating publishers by the stream id,
// read from a file and likewise said nowhere.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <srt/access_control.h>
#include <srt/srt.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/NginxRtmp.h"
#include "support/Process.h"
#include "support/Recording.h"
#include "support/SrtListener.h"

namespace orbelle::test {
namespace {

// Reads the whole file, byte for byte. A file that cannot be opened reads as an empty string,
// without an error.
std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An SRT listener on 127.0.0.1 that authenticates publishers by their
// stream id, as services that take "publish:live:NAME:PASSWORD" do: a caller
// with another stream id is refused in the handshake (unauthorized). It
// keeps every stream id it was offered and counts the bytes the one it took
// sent. libsrt itself, since ffmpeg's listener takes any stream id.
class StreamIdListener {
 public:
  // The order matters: the socket is set up, given its callback, bound and listening before the
  // worker starts, since serve() uses both socket_ and epoll_ from its first pass.
  explicit StreamIdListener(std::string wanted) : wanted_(std::move(wanted)) {
    srt_startup();
    socket_ = srt_create_socket();
    const int no = 0;
    // With synchronous receiving off, srt_accept and srt_recvmsg return at once when there is
    // nothing to take. Accepted sockets inherit this from the listener, and the reading loop in
    // serve() ends only because of it.
    srt_setsockflag(socket_, SRTO_RCVSYN, &no, sizeof no);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    port_ = freeUdpPort();
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    // Installed before srt_listen, so that no caller can get through a handshake without its
    // stream id being checked. libsrt keeps the raw `this`, so the object must stay where it is.
    srt_listen_callback(socket_, &StreamIdListener::onCaller, this);
    const bool listening =
        srt_bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != SRT_ERROR &&
        srt_listen(socket_, 2) != SRT_ERROR;
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor. After a failure the construction goes on.
    EXPECT_TRUE(listening) << srt_getlasterror_str();
    epoll_ = srt_epoll_create();
    const int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
    srt_epoll_add_usock(epoll_, socket_, &events);
    worker_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  // The worker waits on epoll_ and reads from socket_, so it is stopped and joined before either
  // is released; that takes about one 100 ms wait at most. srt_cleanup comes last, paired with the
  // constructor's srt_startup.
  ~StreamIdListener() {
    worker_.request_stop();
    worker_.join();
    srt_epoll_release(epoll_);
    srt_close(socket_);
    srt_cleanup();
  }
  StreamIdListener(const StreamIdListener&) = delete;
  StreamIdListener& operator=(const StreamIdListener&) = delete;

  std::string address() const { return "srt://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, since libsrt's thread may be adding an id while the test
  // reads.
  std::vector<std::string> offered() const {
    std::lock_guard lock(mutex_);
    return offered_;
  }
  long long bytes() const { return bytes_; }

 private:
  // libsrt's thread, at each caller's handshake.
  static int onCaller(void* self, SRTSOCKET caller, int, const sockaddr*, const char* streamId) {
    // `self` is the pointer given to srt_listen_callback. A caller that sends no stream id is
    // recorded as having offered an empty one.
    auto* listener = static_cast<StreamIdListener*>(self);
    const std::string offered = streamId ? streamId : "";
    {
      std::lock_guard lock(listener->mutex_);
      // Recorded before the decision, so that refused ids are seen by the test as well.
      listener->offered_.push_back(offered);
    }
    // Returning 0 lets the handshake go on and -1 refuses it; the reason has to be set before
    // returning for the caller to be told it. wanted_ is const and set before the callback is
    // installed, so it is read without the lock.
    if (offered == listener->wanted_) return 0;
    srt_setrejectreason(caller, SRT_REJX_UNAUTHORIZED);
    return -1;
  }
  // Takes callers and reads what they send until the test ends; each wait
  // short, so that the end is not held.
  void serve(std::stop_token stop) {
    // A live-mode SRT message carries at most 1456 bytes, so each one fits whole.
    std::vector<char> buffer(1500);
    while (!stop.stop_requested()) {
      SRT_EPOLL_EVENT ready[4];
      // On a timeout or an error n is not positive, the inner loop is skipped and the stop request
      // is looked at again.
      const int n = srt_epoll_uwait(epoll_, ready, 4, 100);
      for (int i = 0; i < n; ++i) {
        // The listening socket is ready when a caller that passed onCaller waits to be accepted. A
        // refused caller never gets this far, so it adds nothing to bytes_.
        if (ready[i].fd == socket_) {
          sockaddr_storage peer{};
          int length = sizeof peer;
          const SRTSOCKET caller = srt_accept(socket_, reinterpret_cast<sockaddr*>(&peer), &length);
          if (caller == SRT_INVALID_SOCK) continue;
          const int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
          // Accepted callers join the same epoll as the listening socket, so one thread serves
          // them all.
          srt_epoll_add_usock(epoll_, caller, &events);
          continue;
        }
        // Empties the socket, one message a call, until nothing is left or the connection is gone.
        for (int got;
             (got = srt_recvmsg(ready[i].fd, buffer.data(), static_cast<int>(buffer.size()))) > 0;)
          bytes_ += got;
        // Looked at only after the reading, so that what arrived before a break is still counted.
        // A dead socket left in the epoll would be reported again at every wait and keep the loop
        // spinning.
        const SRT_SOCKSTATUS state = srt_getsockstate(ready[i].fd);
        if (state == SRTS_BROKEN || state == SRTS_CLOSED || state == SRTS_NONEXIST) {
          srt_epoll_remove_usock(epoll_, ready[i].fd);
          srt_close(ready[i].fd);
        }
      }
    }
  }

  const std::string wanted_;
  SRTSOCKET socket_ = SRT_INVALID_SOCK;
  int epoll_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> offered_;  // guarded by mutex_
  // Added to by the worker while the test's thread reads it, hence atomic.
  std::atomic<long long> bytes_{0};
  std::jthread worker_;  // declared last: joined before the rest goes
};

// Standard output and error together.
CommandResult publish(const std::vector<std::string>& options) {
  // The shell takes the tool's path as $0 and the options as "$@", so each option arrives as one
  // word with no quoting, even "#!::r=live/venue". Through exec the tool replaces the shell, and
  // the exit status is the tool's own.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", ORBELLE_PUBLISH_BIN};
  argv.insert(argv.end(), options.begin(), options.end());
  return runCommand(argv);
}

TEST(PublishSrt, TheCommandLinesMistakesAreSaid) {
  const std::string dir = makeTempDir("orbelle-publish-srt-");
  const std::string shortFile = dir + "/short", longFile = dir + "/long", goodFile = dir + "/good";
  const std::string longIdFile = dir + "/long-id", controlIdFile = dir + "/control-id",
                    emptyIdFile = dir + "/empty-id";
  // Each temporary stream closes at the end of its statement, so the file is complete before the
  // tool runs.
  std::ofstream(shortFile) << "zorkmid12\n";  // nine characters
  // The lengths lie one past their limits: 513 characters against 512 here, 80 against 79 in
  // longFile, as nine against 10 in shortFile.
  std::ofstream(longIdFile) << std::string(513, 'z') << "\n";
  std::ofstream(controlIdFile) << "publish:live:zorkmid\x01\n";
  // The second line would be a usable stream id, so the refusal shows that the tool does not look
  // past an empty first line.
  std::ofstream(emptyIdFile) << "\npublish:live:zorkmid\n";
  const std::string fifo = dir + "/fifo";
  // Nothing writes to this FIFO, so a plain blocking open for reading would never return: the tool
  // has to look at the kind of file first. /dev/zero, which never ends, asks the same of it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(longFile) << std::string(80, 'z') << "\n";
  std::ofstream(goodFile) << "zorkmid-passphrase\n";
  const std::string url = "rtmp://127.0.0.1:1/live/chan";
  const std::string srt = "srt://127.0.0.1:9000";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char* says;
  };
  // `says` is a fragment to be found in the output, not the whole message. Numbers are tried just
  // outside their range: port 65536, latency 19 and 8001. Where an option does not suit its
  // --also, goodFile is a readable file, so the mismatch is what gets refused.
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
      {"a stream id file after an rtmp --also",
       {"--also", "rtmp://127.0.0.1/live/k", "--also-streamid-file", goodFile},
       "--also-streamid-file follows the srt:// --also"},
      {"a stream id file too long",
       {"--also", srt, "--also-streamid-file", longIdFile},
       "--also-streamid-file takes at most 512 characters"},
      {"a stream id file with a control character",
       {"--also", srt, "--also-streamid-file", controlIdFile},
       "--also-streamid-file holds a control character"},
      {"a stream id file whose first line is empty",
       {"--also", srt, "--also-streamid-file", emptyIdFile},
       "holds no stream id: its first line is empty"},
      {"a stream id file that cannot be read",
       {"--also", srt, "--also-streamid-file", dir + "/none"},
       "cannot read the --also-streamid-file"},
      {"a FIFO for a stream id file",
       {"--also", srt, "--also-streamid-file", fifo},
       "is a FIFO: a stream id file is a regular file"},
      {"/dev/zero for a stream id file",
       {"--also", srt, "--also-streamid-file", "/dev/zero"},
       "is a device: a stream id file is a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = {"--url", url, "--frames=1"};
    // The case's options come after the common ones, so in "a latency with no --also" none
    // precedes it.
    options.insert(options.end(), c.options.begin(), c.options.end());
    const CommandResult run = publish(options);
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    // The files' secrets and the passphrase in the query contain "zorkmid", so one search finds a
    // leak. An error that quoted the faulty address back would fail here.
    EXPECT_EQ(run.output.find("zorkmid"), std::string::npos) << run.output;
  }
  removeTree(dir);
}

// One run feeds the RTMP server and the SRT listener; the listener's own recording is then read to
// show that picture and sound arrived decrypted.
TEST(PublishSrt, AnSrtListenerGetsTheSameEncodeWithItsPassphraseFromAFile) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  const std::string passphrase = "zorkmid-passphrase-2";
  SrtListener listener(passphrase, 200);
  const std::string dir = makeTempDir("orbelle-publish-srt-");
  const std::string file = dir + "/passphrase", log = dir + "/log";
  std::ofstream(file) << passphrase << "\n";
  const CommandResult run = publish(
      {"--url", server.url("chan"), "--video=test", "--audio=test", "--size=320x240", "--seconds=6",
       "--realtime", "--stats", "--log", log, "--also", listener.address(), "--also-streamid",
       "#!::r=live/venue", "--also-passphrase-file", file, "--also-latency", "200"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // The exit status alone proves little about the destination, since a refused one also leaves it
  // at 0, as the next test expects.
  EXPECT_NE(run.output.find("]=live"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("zorkmid"), std::string::npos) << run.output;
  EXPECT_EQ(contentsOf(log).find("zorkmid"), std::string::npos) << contentsOf(log);
  server.stop();
  // The listener finishes its file on its own after the caller leaves, so its end is polled for
  // every 50 ms, for up to 60 s. If the time runs out, the checks below go ahead and report its
  // log.
  for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       listener.running() && std::chrono::steady_clock::now() < giveUp;)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const Recording received = readRecording(listener.recordingPath(0));
  ASSERT_TRUE(received.opened) << received.error << "\n" << listener.log();
  ASSERT_NE(received.find("video"), nullptr);
  // A lower bound only, as the test does not fix how many pictures are encoded before the listener
  // is connected.
  EXPECT_GE(received.find("video")->packets.size(), 30u);
  ASSERT_NE(received.find("audio"), nullptr);
  EXPECT_EQ(received.find("audio")->codec, "aac");
  removeTree(dir);
}

// The stream id from a file reaches a listener that authenticates by it,
// and is said nowhere: not on standard error, not in the log. Given on the
// command line instead, it is said once that the file keeps it off there;
// a file others may read is taken with a warning naming it.
TEST(PublishSrt, AListenerAuthenticatingByTheStreamIdTakesItFromAFile) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  const std::string streamId = "publish:live:venue:zorkmid-pw";
  const std::string dir = makeTempDir("orbelle-publish-srt-");
  const std::string file = dir + "/streamid", log = dir + "/log";
  std::ofstream(file) << streamId << "\n";
  ::chmod(file.c_str(), 0600);
  // Each call makes its own listener, so the offered ids and the byte count start from nothing,
  // while the server and the log path are shared. Both results are copied out before the listener
  // is destroyed on return.
  const auto run = [&](const std::vector<std::string>& streamIdOptions) {
    std::vector<std::string> options = {
        "--url",       server.url("chan"), "--video=test", "--audio=test", "--size=320x240",
        "--seconds=4", "--realtime",       "--stats",      "--log",        log,
        "--also"};
    StreamIdListener listener(streamId);
    options.push_back(listener.address());
    // These must directly follow the address, since a stream id option applies to the --also
    // before it.
    options.insert(options.end(), streamIdOptions.begin(), streamIdOptions.end());
    const CommandResult result = publish(options);
    // The caller gone, what it sent has arrived.
    const std::vector<std::string> offered = listener.offered();
    const long long bytes = listener.bytes();
    return std::make_tuple(result, offered, bytes);
  };
  const std::string fromAFile = "--also-streamid-file FILE keeps it off the command line";

  {
    const auto [result, offered, bytes] = run({"--also-streamid-file", file});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // Comparing the whole list also checks that there was a single connection: a reconnection
    // would add a second entry.
    EXPECT_EQ(offered, std::vector<std::string>{streamId});
    // More than 26,320 bytes, so a handshake with hardly any data after it does not pass.
    EXPECT_GT(bytes, 20 * 1316) << result.output;
    EXPECT_NE(result.output.find("]=live"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("zorkmid"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find(fromAFile), std::string::npos) << result.output;
    // The file has mode 0600 here; the same file at 0644 brings the warning further down.
    EXPECT_EQ(result.output.find("warning"), std::string::npos) << result.output;
    EXPECT_EQ(contentsOf(log).find("zorkmid"), std::string::npos) << contentsOf(log);
  }
  {
    // On the command line: taken, and said once.
    const auto [result, offered, bytes] = run({"--also-streamid", streamId});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(offered, std::vector<std::string>{streamId});
    const size_t said = result.output.find(fromAFile);
    EXPECT_NE(said, std::string::npos) << result.output;
    // The search starts one past the first hit, so it finds only a repeat. Had there been no hit,
    // npos + 1 wraps to 0 and the whole output is searched again, harmlessly.
    EXPECT_EQ(result.output.find(fromAFile, said + 1), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("zorkmid"), std::string::npos) << result.output;
  }
  {
    // Others may read the file: a warning naming it, then the same run.
    ::chmod(file.c_str(), 0644);
    const auto [result, offered, bytes] = run({"--also-streamid-file", file});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(offered, std::vector<std::string>{streamId});
    EXPECT_NE(result.output.find("warning: the --also-streamid-file " + file +
                                 " can be read by other users (mode 0644)"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("zorkmid"), std::string::npos) << result.output;
  }
  {
    // Another stream id is refused by the listener, which heard it.
    const std::string wrong = dir + "/wrong";
    // Differs from the wanted id only in its last part, so the listener must compare the whole
    // string.
    std::ofstream(wrong) << "publish:live:venue:zorkmid-other\n";
    ::chmod(wrong.c_str(), 0600);
    const auto [result, offered, bytes] = run({"--also-streamid-file", wrong});
    EXPECT_EQ(result.exitCode, 0) << "a destination's refusal is not the run's: " << result.output;
    // Fatal, because offered[0] is read next. Only the first entry is checked, which leaves open
    // how often the tool tries again.
    ASSERT_FALSE(offered.empty());
    EXPECT_EQ(offered[0], "publish:live:venue:zorkmid-other");
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(result.output.find("zorkmid"), std::string::npos) << result.output;
  }
  // Checked once more after the last run, which covers the ids given on the command line and
  // refused.
  EXPECT_EQ(contentsOf(log).find("zorkmid"), std::string::npos) << contentsOf(log);
  server.stop();
  removeTree(dir);
}

}  // namespace
}  // namespace orbelle::test
