#pragma once
// One place the encoded broadcast goes: a publication over RTMP (FLV) or SRT
// (MPEG-TS), or a recording file (Matroska). Each has its own muxer, queue and thread, so a
// slow or dead one never holds back the encoders, the capture threads or
// another output; the encoders hand every packet to every output and go on.
//
// Life: create; allocate(); addStream() for each encoded stream, in the same
// order for every output of a session (the packets' stream_index names it);
// open() (connects, or creates the file, and writes the header; blocking,
// bounded by the connection's deadlines); startSending(); deliver() any
// number of times; finish() or destroy.
//
// Threads: open() on whichever thread builds the output (never under a lock
// the frame calls need); deliver() from the frame calls, one at a time (the
// owner's session lock); requestStop(), cut() and the readings from any
// thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/ConnectionDeadline.h"
#include "engine/FFmpegUtil.h"

namespace orbelle {

class PacketSender;
struct ConnectAddress;

class Output : public std::enable_shared_from_this<Output> {
 public:
  enum class Kind { Publication, Recording };
  enum class State { Opening, Live, Lost, Finished };

  struct Limits {
    // How long one blocking operation may go without finishing.
    std::chrono::milliseconds ioTimeout = ConnectionDeadline::kIoTimeout;
    // From a stop request, how long the write in flight and the queue's tail
    // may take (a start still connecting is cut at once).
    std::chrono::milliseconds stopBudget = ConnectionDeadline::kStopBudget;
    // Pictures are left out beyond mostQueued of backlog; beyond mostBehind
    // the output is lost.
    std::chrono::milliseconds mostQueued{6000};
    std::chrono::milliseconds mostBehind{10000};
    // Pictures are also left out while the queue holds more bytes than
    // this; 0: no bound but the time's.
    int64_t mostQueuedBytes = 0;
    // A publication's socket send buffer, 0 for the system's (a bit rate
    // that follows the link needs to see the link).
    int64_t sendBufferBytes = 0;
    // For rtmps: the certificate authorities (a PEM file) the server's
    // certificate must come from, as curl's --cacert; empty for the
    // system's store. The certificate is checked either way.
    std::string caFile;
    // The channel's publication: it may connect while destinations hold
    // every other connecting thread.
    bool channel = false;
  };

  // `stopRequestNs` is the owner's stop request (steady clock, 0 for none),
  // which bounds every blocking operation of this output from the moment it
  // is set; the owner outlives the output.
  Output(Kind kind, std::string address, Limits limits, const std::atomic<int64_t>& stopRequestNs);
  // Cuts what is still blocked and ends the thread; what was not sent is not
  // sent, a recording is closed without its index (it still plays).
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  Kind kind() const { return kind_; }

  // An SRT publication's settings (srt://host:port), before open(). The
  // passphrase is a secret: it goes to libsrt alone, never into an address
  // or the log; empty, nothing is encrypted.
  struct Srt {
    std::string streamId;
    std::string passphrase;
    // How long the listener holds each packet for a resend of what the link
    // lost before it gives up on it: the delay SRT adds to the picture.
    int latencyMs = 120;
  };
  void setSrt(Srt srt) { srt_ = std::move(srt); }

  // The muxer for the address: FLV for an RTMP publication, MPEG-TS for
  // SRT, Matroska for a recording. Answers 0, or AVERROR_MUXER_NOT_FOUND when no muxer takes the
  // address, or another library code.
  int allocate();
  // Adds one encoded stream, described by its encoder; its packets come in
  // `timeBase`. Answers the stream's index or a negative library code.
  int addStream(const AVCodecParameters* parameters, AVRational timeBase);
  // A publication that follows one before it starts at the next video key
  // frame, with time stamps counted from there, as any new publication's.
  void startAtKeyFrame() { waitForKeyFrame_ = true; }

  // What open() failed at, for the owner's error records. Certificate: an
  // rtmps server whose certificate is not trusted for the address's host
  // (error() then says so); nothing was sent. Refused: an SRT listener
  // turned the caller down, error() says why and refusalNeedsTheUser()
  // whether asking again can help before someone changes something.
  enum class Step { None, Network, Connect, Certificate, Header, Refused };
  // Connects (a publication, resolving its host on a thread a stop can leave
  // behind) or creates the file (a recording), then writes the header.
  // Answers 0 or the library's code; failedStep() says which step failed.
  // A recording's file that is already there is left alone: the next free
  // "name (N).ext" is taken instead (see path()).
  int open();
  Step failedStep() const { return failedStep_; }
  bool refusalNeedsTheUser() const { return refusalNeedsTheUser_; }
  // Which server and why, in words, after open() failed with `code`:
  // "127.0.0.1:1935 refused the connection: is the stream server
  // running?", "... did not answer within 15 s", "... refused the stream
  // key (its words)". Empty for a recording, or a start a stop cut.
  std::string failureWords(int code) const;
  // The file a recording went to once open() succeeded (the address, or
  // the name taken instead of it); the address before. Fixed by open(),
  // then read from any thread.
  const std::string& path() const { return path_; }
  // The name a recording takes when `path` is already there: "name (2).ext"
  // for "name.ext", "name (4).ext" for "name (3).ext".
  static std::string nextFreeName(const std::string& path);

  // Starts the thread that writes what deliver() queues. `notSent` counts the
  // pictures left out while the output was far behind.
  void startSending(std::atomic<uint64_t>& notSent);
  // Called on the output's thread for each picture written, with its time
  // stamp as the encoder made it. Set before startSending.
  void setPictureWritten(std::function<void(int64_t pts)> observer) {
    pictureWritten_ = std::move(observer);
  }

  // Takes the packet's contents (in its stream's time base; the packet is
  // left empty) into the queue. Answers the first error the output met, or
  // 0. The contents must be the output's own: its thread frees them.
  int deliver(AVPacket* packet);
  // Whether the encoder must make the next picture a key frame for this
  // output (pictures were left out and the backlog is short again). Once.
  bool takeKeyFrameRequest();

  // Any thread: from now, the stop budget runs (already set on the owner's
  // clock); a name resolution in progress is abandoned.
  void requestStop();
  // Any thread: nothing more is sent; what blocks is interrupted.
  void cut() { dead_ = true; }
  bool isDead() const { return dead_; }

  // The owner, once nothing more is delivered: sends what is queued while
  // `giveUp` answers false, then ends the output (a recording gets its
  // index, a publication just closes).
  void finish(std::function<bool()> giveUp);
  // After finish: how much media `giveUp` left unwritten (a recording's).
  std::chrono::microseconds unsentAtEnd() const {
    return std::chrono::microseconds(unsentAtEndUs_.load());
  }

  // Readings, any thread.
  State state() const;
  std::string error() const;  // why it was lost, in the library's words
  int errorCode() const;      // and its code (AVERROR), 0 while not lost
  uint64_t bytesWritten() const { return bytesWritten_.load(std::memory_order_relaxed); }
  int64_t lastWriteBlockedUs() const { return lastWriteBlockedUs_.load(std::memory_order_relaxed); }
  std::chrono::microseconds queued() const;

 private:
  static int interruptCallback(void* opaque);
  struct IoScope;
  int openPublication();
  int openRecording();
  // Opens the connection to a server given by name on a thread a stop can
  // leave behind (see Connect in Output.cpp); answers as avio_open2.
  int connectByName(AVDictionary** options);
  // The output's thread: one packet on the muxer (null flushes it).
  int send(AVPacket* packet);
  // `why`, when given, is said instead of the library's words.
  void lose(int error, const std::string& why = {});
  void close();

  const Kind kind_;
  const std::string address_;
  std::string path_;  // set by open(), before the output's thread starts
  const Limits limits_;
  const std::atomic<int64_t>& stopRequestNs_;
  const ConnectionDeadline deadline_;

  FormatContextPtr context_;
  struct Source {
    AVRational timeBase;
    bool video;
  };
  std::vector<Source> sources_;
  int videoIndex_ = -1;
  bool networkInitialised_ = false;
  Step failedStep_ = Step::None;
  bool refusalNeedsTheUser_ = false;
  Srt srt_;

  // A recording's file, written through our own byte output: the muxer's
  // file protocol cannot be told to put the data on the disk every second.
  struct File;
  std::unique_ptr<File> file_;

  // Frame-call side (under the owner's session lock).
  bool waitForKeyFrame_ = false;
  std::vector<int64_t> offsets_;  // per stream, in its time base

  std::unique_ptr<PacketSender> sender_;
  std::function<void(int64_t)> pictureWritten_;

  std::atomic<int64_t> ioStartNs_{0};
  std::atomic<bool> connecting_{false};
  std::atomic<bool> dead_{false};
  std::atomic<uint64_t> bytesWritten_{0};
  std::atomic<int64_t> lastWriteBlockedUs_{0};
  std::atomic<int64_t> unsentAtEndUs_{0};

  mutable std::mutex mutex_;
  State state_ = State::Opening;  // guarded by mutex_
  std::string error_;             // guarded by mutex_
  int errorCode_ = 0;             // guarded by mutex_
  // open()'s reason when the library's code says too little; set before the
  // output's thread starts, never after.
  std::string openFailure_;
  // What the server or the resolver said while open() connected; set
  // before the output's thread starts, never after.
  std::string serverSaid_;
  bool nameNotFound_ = false;
  // The connect of a server given by name; its interrupt check serves the
  // connection for as long as it lives.
  struct Connect;
  std::shared_ptr<Connect> connect_;
};

}  // namespace orbelle
