// When the capture screen says the computer cannot keep up, for patterns of
// pictures dropped for lack of time, one reading a second on a clock moved
// by hand.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/KeepUpPolicy.h"
#include "tests/engine/HandClock.h"

namespace orbelle::test {
namespace {

using namespace std::chrono_literals;

// `drops` has the pictures dropped in each second from the start; the
// answer is one mark per reading: "-" silent, "X" the line shown.
std::string shown(const std::vector<int>& drops, std::chrono::milliseconds step = 1s) {
  HandClock hand;
  KeepUpPolicy policy(hand.clock());
  policy.begin();
  uint64_t total = 0;
  std::string marks;
  for (int n : drops) {
    hand.at += step;
    total += static_cast<uint64_t>(n);
    marks += policy.add(total) ? 'X' : '-';
  }
  return marks;
}

std::vector<int> repeat(int n, int times) {
  return std::vector<int>(static_cast<size_t>(times), n);
}
std::vector<int> join(std::vector<std::vector<int>> parts) {
  std::vector<int> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(KeepUpPolicy, SaysItOnlyForSustainedDropsAfterTheStartUpWithoutFlickering) {
  struct Case {
    const char* name;
    std::vector<int> drops;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing dropped: never", repeat(0, 30), std::string(30, '-')},
      {"the start-up's first seconds drop many: never", join({repeat(30, 9), repeat(0, 21)}),
       std::string(30, '-')},
      {"two pictures at 0:00:11 (the last round's start): never",
       join({repeat(0, 10), {2}, repeat(0, 19)}), std::string(30, '-')},
      {"one burst of 20 in a second after the start-up: never",
       join({repeat(0, 15), {20}, repeat(0, 14)}), std::string(30, '-')},
      {"a picture every other second (half a picture a second): never",
       join({repeat(0, 10), {1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0}}),
       std::string(30, '-')},
      // The window runs from the reading at the grace's end (the 9th):
      // three a second fill it with 15 by the 14th reading.
      {"three a second from the start on: once a whole window after the start-up has them",
       repeat(3, 30), std::string(13, '-') + std::string(17, 'X')},
      // 5 in the window of the 15th reading: one a second.
      {"one a second, steadily: said", join({repeat(0, 10), repeat(1, 20)}),
       std::string(14, '-') + std::string(16, 'X')},
      // Said at the 14th reading; a pause of 6 s keeps it, the drops come back.
      {"drops that pause a few seconds: said throughout, no flicker",
       join({repeat(0, 10), repeat(2, 6), repeat(0, 6), repeat(2, 8)}),
       std::string(13, '-') + std::string(17, 'X')},
      // Said from the 14th reading; the last drops (at the 20th) keep the
      // window's pace at the calm mark up to the 24th, and ten seconds
      // later it goes.
      {"drops that end: said until ten calm seconds have passed",
       join({repeat(0, 10), repeat(2, 10), repeat(0, 20)}),
       std::string(13, '-') + std::string(20, 'X') + std::string(7, '-')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(c.drops), c.expected);
  }
}

TEST(KeepUpPolicy, ABroadcastBegunAgainStartsFromNothing) {
  HandClock hand;
  KeepUpPolicy policy(hand.clock());
  policy.begin();
  uint64_t total = 0;
  for (int s = 0; s < 30; ++s) {
    hand.at += 1s;
    policy.add(total += 5);
  }
  EXPECT_TRUE(policy.cannotKeepUp());
  policy.begin();
  EXPECT_FALSE(policy.cannotKeepUp());
  hand.at += 1s;
  EXPECT_FALSE(policy.add(total += 5));  // the start-up again
}

}  // namespace
}  // namespace orbelle::test
