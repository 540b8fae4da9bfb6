// A failed connection in words, and whether only a person can mend it: one
// table for what servers, libsrt and the library say.

#include <gtest/gtest.h>

#include "engine/FFmpegUtil.h"
#include "engine/Refusal.h"

namespace orbelle::test {
namespace {

// Puts a table of failed connections through failureWords and refusalOf, then bare server replies
// through needsTheUser. Each row hands the same ConnectFailure to both functions, so the sentence
// shown and the refusal behind it are checked against one input. Where a server, a certificate
// check or an SRT listener turned the connection down, the refusal's words also appear inside the
// sentence; where nothing was reached, the refusal stays empty and its flag false.
TEST(Refusal, AFailedConnectionInWordsAndWhoCanMendIt) {
  using S = ConnectStep;
  // Rows set just the ConnectFailure fields their case turns on; the others keep their defaults.
  struct Case {
    const char* name;
    ConnectFailure failure;
    const char* words;    // failureWords
    const char* refused;  // refusalOf's words; empty: nothing was refused
    bool needsTheUser;
  };
  const Case cases[] = {
      {"nobody listens",
       {.address = "rtmp://127.0.0.1:1935/live/k",
        .step = S::Connect,
        .code = AVERROR(ECONNREFUSED)},
       "127.0.0.1:1935 refused the connection: is the stream server running?",
       "",
       false},
      {"the default ports",
       {.address = "rtmps://live.example/app/k", .step = S::Connect, .code = AVERROR(ETIMEDOUT)},
       "live.example:443 did not answer within 15 s",
       "",
       false},
      {"a deadline's cut",
       {.address = "rtmp://h/live/k", .step = S::Connect, .code = AVERROR_EXIT},
       "h:1935 did not answer within 15 s",
       "",
       false},
      {"a stop's cut says nothing",
       {.address = "rtmp://h/live/k", .step = S::Connect, .code = AVERROR_EXIT, .stopped = true},
       "",
       "",
       false},
      {"the key refused",
       {.address = "rtmp://h:1936/live/k",
        .step = S::Header,
        .code = AVERROR(EIO),
        .serverSaid = "Authentication failed"},
       "h:1936 refused the stream key (Authentication failed)",
       "Authentication failed",
       true},
      {"a name still held passes",
       {.address = "rtmp://h/live/k",
        .step = S::Header,
        .code = AVERROR(EIO),
        .serverSaid = "Already publishing"},
       "h:1935 refused the stream (Already publishing)",
       "Already publishing",
       false},
      {"a certificate not trusted",
       {.address = "rtmps://live.example:8443/app/k", .step = S::Certificate, .code = AVERROR(EIO)},
       "certificate not trusted for live.example: it is not from a known authority, or not for "
       "this name",
       "certificate not trusted for live.example",
       true},
      {"an SRT passphrase refused",
       {.address = "srt://venue:9000",
        .step = S::Refused,
        .code = AVERROR(EIO),
        .srtReason = "Incorrect passphrase"},
       "venue:9000 refused the connection: wrong passphrase",
       "wrong passphrase",
       true},
      {"an SRT listener busy passes",
       {.address = "srt://venue:9000",
        .step = S::Refused,
        .code = AVERROR(EIO),
        .srtReason = "Listener's backlog exceeded"},
       "venue:9000 refused the connection: listener's backlog exceeded",
       "listener's backlog exceeded",
       false},
      {"an SRT listener not there",
       {.address = "SRT://venue:9000", .step = S::Connect, .code = AVERROR(EIO)},
       "venue:9000 did not take the connection: is the SRT listener running?",
       "",
       false},
      {"a name not found",
       {.address = "rtmp://nowhere.example/live/k",
        .step = S::Connect,
        .code = AVERROR(EIO),
        .nameNotFound = true},
       "nowhere.example could not be found: check the address",
       "",
       false},
      {"the network down",
       {.address = "rtmp://10.0.0.1/live/k", .step = S::Connect, .code = AVERROR(ENETUNREACH)},
       "10.0.0.1:1935 cannot be reached (Network is unreachable): is the network up?",
       "",
       false},
      {"name lookups that hang hold every place",
       {.address = "rtmp://live.example/app/k",
        .step = S::Connect,
        .code = AVERROR(EAGAIN),
        .lookupsWaiting = 4},
       "live.example was not tried: name lookups for 4 servers have not answered (is the name "
       "server answering?)",
       "",
       false},
      {"a file has no server",
       {.address = "/tmp/out.flv", .step = S::Connect, .code = AVERROR(ENOSPC)},
       "",
       "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureWords(c.failure), c.words);
    const Refusal refusal = refusalOf(c.failure);
    EXPECT_EQ(refusal.words, c.refused);
    // Checked for rows without a refusal as well: a name that can't be found expects false,
    // although its sentence asks for the address to be checked.
    EXPECT_EQ(refusal.needsTheUser, c.needsTheUser);
  }
}

// The replies come without step or code, so the wording alone must decide. "Authentication failed"
// and "Already publishing" are also serverSaid values in the table above, with the same flags
// expected there.
TEST(Refusal, WhatServersSayWhenOnlyAPersonCanMendIt) {
  for (const char* words : {"Authentication failed", "Access denied", "403 Forbidden",
                            "Invalid stream key", "publishing not allowed", "Bad password"})
    EXPECT_TRUE(needsTheUser(words)) << words;
  // NetStream.Publish.BadName shares "Bad" with "Bad password" but expects false, so a match on
  // that word alone would fail here.
  for (const char* words :
       {"Already publishing", "Server is starting", "NetStream.Publish.BadName", ""})
    EXPECT_FALSE(needsTheUser(words)) << words;
}

}  // namespace
}  // namespace orbelle::test
