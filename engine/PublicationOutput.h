#pragma once
// A publication's output: FLV over RTMP or RTMPS, or MPEG-TS over SRT to a
// listener, as a caller. open() resolves a server given by name on a thread
// a stop can leave behind, checks an rtmps server's certificate against the
// address's host, and keeps what a failed connect met (Refusal.h).

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/Output.h"
#include "engine/PublicationPlan.h"
#include "engine/PublicationSocket.h"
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

  // A lost connection is aborted, not closed (see PublicationSocket.h): a
  // closed one would go on sending what the kernel holds for it, old video,
  // and keep the server holding the stream name until that and its end
  // arrived, seconds or a minute later. Aborted, the server hears at once
  // that the old publisher is gone. RTMP and RTMPS; SRT (libsrt's own
  // socket, over UDP) ends as it does.
  //
  // Any thread. Resets the connection now; answers whether it did (false
  // when the socket was never found or is closed already).
  bool abortConnection();
  // Where the route to the server is gone (a Wi-Fi lost, an interface
  // down), a reset sent now is lost on the way: the lost connection is
  // better kept, and aborted once a new connection to the same server has
  // connected (the path is back), before that one publishes. Set before
  // open(); `lost` is aborted from the interrupt check of this output's
  // connect as soon as its own TCP connection is established.
  void abortWhenConnected(std::shared_ptr<PublicationOutput> lost);
  // After an abort whose reset may have been lost: once this output's own
  // connection is established, knockOnOldConnection(old) is sent
  // (PublicationSocket.h), before it asks for the stream name. Set before
  // open().
  void knockWhenConnected(FoundSocket old);
  // The socket aborted by abortConnection(), once it was.
  std::optional<FoundSocket> aborted() const;
  // Any thread: whether open() reached the server (its TCP connection was
  // established), whatever came after.
  bool reachedServer() const;
  // Any thread: whether the system has no route to the server this
  // output's connection went to; false when unknown.
  bool routeGone() const;
  // The server's address, once its connection was found.
  std::optional<std::pair<sockaddr_storage, socklen_t>> server() const;

 private:
  void whileConnecting() override;
  void endOutput(std::chrono::microseconds unsent) override;
  // Under socketMutex_.
  bool abortLocked(const char* why);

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

  // Set by the constructor: the TCP socket is looked for (rtmp, rtmps).
  const bool tcp_;
  const int port_;
  SocketMark mark_;
  mutable std::mutex socketMutex_;
  std::optional<FoundSocket> socket_;                  // guarded by socketMutex_
  bool socketClosed_ = false;                          // guarded by socketMutex_
  bool unsentAtEnd_ = false;                           // guarded by socketMutex_
  std::shared_ptr<PublicationOutput> abortOnConnect_;  // guarded by socketMutex_
  std::optional<FoundSocket> knockOnConnect_;          // guarded by socketMutex_
  bool aborted_ = false;                               // guarded by socketMutex_
};

}  // namespace orbelle
