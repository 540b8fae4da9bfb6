// A stream server whose name never resolves: neither a stop nor the
// broadcast's end waits for the resolver. Run by tests/support/hung-resolver.sh
// under a resolver that reads queries and answers none.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

#include "capture/Broadcast.h"
#include "engine/QAVStream.h"
#include "tests/engine/EngineTestUtil.h"

namespace orbelle::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The resolver's address as the system sees it: a UDP socket on port 53 that
// takes queries and never answers them.
class SilentResolver {
 public:
  explicit SilentResolver(const char* address) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, address, &a.sin_addr);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~SilentResolver() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Waits (at most 60 s) for the next query and reads it.
  bool waitForQuery() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 60'000) != 1) return false;
    char buffer[512];
    return recv(fd_, buffer, sizeof buffer, 0) > 0;
  }

 private:
  int fd_ = -1;
};

constexpr const char* kAddress = "rtmp://stream.example/live/x";
// The resolver would hold a wait for 90 s or more; anything far below that
// did not wait for it, on however slow a machine.
constexpr auto kFarBelowTheResolver = 30s;

TEST(HungResolver, NeitherAStopNorTheBroadcastsEndWaitsForIt) {
  const char* resolver = std::getenv("ORBELLE_HUNG_RESOLVER");
  if (!resolver) GTEST_SKIP() << "run by tests/support/hung-resolver.sh";
  SilentResolver dns(resolver);
  ASSERT_TRUE(dns.ok());

  {
    SCOPED_TRACE("a session stopped while it resolves");
    QAVStream s;
    configure(s, kAddress, true, true);
    StreamError error;
    auto start = std::async(std::launch::async, [&] { return s.startStream(&error); });
    ASSERT_TRUE(dns.waitForQuery());
    const auto stopped = Clock::now();
    s.stopStream();
    EXPECT_FALSE(start.get());
    EXPECT_LT(Clock::now() - stopped, kFarBelowTheResolver);
    EXPECT_EQ(error.code, 400);
  }
  {
    SCOPED_TRACE("a broadcast ended (Quit) while its first attempt resolves");
    auto broadcast = std::make_unique<Broadcast>(Broadcast::Events{});
    Broadcast::Plan plan;
    plan.address = kAddress;
    plan.settings.hasVideo = true;
    plan.settings.pFps = 30, plan.settings.pWidth = 320, plan.settings.pHeight = 240;
    plan.settings.videoBitrate = 500, plan.settings.keyframe_interval = 1;
    plan.settings.ref_frames = 1;
    broadcast->beginStream(plan);
    ASSERT_TRUE(dns.waitForQuery());
    const auto quit = Clock::now();
    broadcast.reset();
    EXPECT_LT(Clock::now() - quit, kFarBelowTheResolver);
  }
}

}  // namespace
}  // namespace orbelle::test
