// When no thread can be made (the system's limit on threads is reached),
// what needed one fails in words instead of ending the process: a writer's
// queue, a publication's loop.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "engine/PacketSender.h"
#include "engine/Publication.h"
#include "engine/PublicationOutput.h"

namespace orbelle::test {
namespace {

using namespace std::chrono_literals;

// In a child process that may make no thread: 0 when each part failed as it
// should, else the number of the check that did not hold.
int checkWithoutThreads() {
  // Root is not held to the limit; the child gives up root first.
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 1;
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 2;

  std::atomic<uint64_t> dropped{0};
  PacketSender sender([](AVPacket*) { return 0; }, {AVRational{1, 1000}}, 0, 1000ms, 2000ms,
                      dropped);
  if (sender.running()) return 3;
  PacketPtr packet(av_packet_alloc());
  if (!packet || av_new_packet(packet.get(), 16) < 0) return 4;
  packet->pts = packet->dts = 0;
  if (sender.enqueue(packet.get()) != AVERROR(EAGAIN)) return 5;

  Publication::Hooks hooks;
  hooks.makeOutput = [] { return std::shared_ptr<PublicationOutput>(); };
  Publication publication("Studio", "rtmp://127.0.0.1/live/\u2022\u2022\u2022\u2022",
                          std::move(hooks), std::make_shared<RetryWaits>(1u));
  if (publication.start()) return 6;
  const Publication::Status status = publication.status();
  if (status.state != Publication::State::Refused) return 7;
  if (status.reason != "no thread could be made for it (the system's limit on threads)") return 8;
  return 0;
}

TEST(ThreadLimit, WhatNeedsAThreadFailsInWordsWhenNoneCanBeMade) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own threads do not take a child held to no thread";
#endif
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(checkWithoutThreads());
  // Bounded, never reached when all is well.
  int status = 0;
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  pid_t ended = 0;
  while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(10ms);
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child did not end";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the child did not end by itself: " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the check that did not hold";
}

}  // namespace
}  // namespace orbelle::test
