#pragma once
// A publication's output: FLV over RTMP or RTMPS, or MPEG-TS over SRT to a
// listener, as a caller. open() resolves a server given by name on a thread
// a stop can leave behind, checks an rtmps server's certificate against the
// address's host, and keeps what a failed connect met (Refusal.h).

#include <memory>
#include <string>

#include "engine/Output.h"
#include "engine/PublicationPlan.h"
#include "engine/Refusal.h"

namespace orbelle {

class PublicationOutput final : public Output,
                                public std::enable_shared_from_this<PublicationOutput> {
 public:
  // See Output's constructor. Made as a shared_ptr: a connect left behind
  // keeps it alive.
  PublicationOutput(std::string address, Limits limits, const std::atomic<int64_t>& stopRequestNs);
  ~PublicationOutput() override;

  // An SRT publication's settings (srt://host:port), before open(): its
  // stream id, latency and passphrase (the plan's stream key). The
  // passphrase is a secret: it goes to libsrt alone, never into an address
  // or the log; empty, nothing is encrypted.
  void setSrt(const PublicationPlan& plan) { srt_ = plan; }

  // What the failed open() met, for the refusal's reading and its words
  // (Refusal.h). Fixed by open(), then read from any thread.
  const ConnectFailure& failure() const { return failure_; }

 private:
  const AVOutputFormat* muxer(const char** name) const override;
  int openOutput() override;
  void closeOutput() override;
  int connectAndWriteHeader();
  // Opens the connection to a server given by name on a thread a stop can
  // leave behind (see Connect); answers as avio_open2.
  int connectByName(AVDictionary** options);

  bool networkInitialised_ = false;
  ConnectFailure failure_;
  PublicationPlan srt_;
  // The connect of a server given by name; its interrupt check serves the
  // connection for as long as it lives.
  struct Connect;
  std::shared_ptr<Connect> connect_;
};

}  // namespace orbelle
