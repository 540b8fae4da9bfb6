#pragma once
// One place the encoded broadcast goes, as its owner drives it: a muxer, a
// queue and a thread of its own, so a slow or dead one never holds back the
// encoders, the capture threads or another output. What each kind adds is
// its own class: PublicationOutput (FLV over RTMP or RTMPS, MPEG-TS over
// SRT) and RecordingFile (Matroska on this computer).
//
// Life: create; allocate(); addStream() for each encoded stream, in the same
// order for every output of a session (the packets' stream_index names it);
// open() (connects, or creates the file, and writes the header; blocking,
// bounded by the connection's deadlines); startSending(); deliver() any
// number of times; finish() or destroy.
//
// Threads: open() on whichever thread builds the output (never under a lock
// the frame calls need); deliver() from the fan-out, one at a time; cut()
// and the readings from any thread. A stop is the owner's stop request,
// which every blocking operation reads.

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

class Output {
 public:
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

  // Cuts what is still blocked and ends the thread; what was not sent is not
  // sent.
  virtual ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // The muxer for the output. Answers 0, or AVERROR_MUXER_NOT_FOUND when no
  // muxer takes the address, or another library code.
  int allocate();
  // Adds one encoded stream, described by its encoder; its packets come in
  // `timeBase`. Answers the stream's index or a negative library code.
  int addStream(const AVCodecParameters* parameters, AVRational timeBase);
  // An output that follows one before it starts at the next video key
  // frame, with time stamps counted from there, as any new publication's.
  void startAtKeyFrame() { waitForKeyFrame_ = true; }

  // Connects, or creates the file, then writes the header. Answers 0 or
  // the library's code.
  int open();
  // Where it went once open() succeeded (a recording may take another name
  // than the address); the address before. Fixed by open(), then read from
  // any thread.
  const std::string& path() const { return path_; }

  // Starts the thread that writes what deliver() queues. `notSent` counts the
  // pictures left out while the output was far behind; `wantKeyFrame` is
  // told, from deliver(), when the output caught up again and its next
  // picture must be a key frame (see PacketSender).
  void startSending(std::atomic<uint64_t>& notSent, std::function<void()> wantKeyFrame = {});
  // Called on the output's thread for each picture written, with its time
  // stamp as the encoder made it. Set before startSending.
  void setPictureWritten(std::function<void(int64_t pts)> observer) {
    pictureWritten_ = std::move(observer);
  }

  // Takes the packet's contents (in its stream's time base; the packet is
  // left empty) into the queue. Answers the first error the output met, or
  // 0. The contents must be the output's own: its thread frees them.
  int deliver(AVPacket* packet);

  // Any thread: nothing more is sent; what blocks is interrupted.
  void cut() { dead_ = true; }
  bool isDead() const { return dead_; }

  // The owner, once nothing more is delivered: sends what is queued while
  // `giveUp` answers false, then ends the output (see endOutput).
  void finish(std::function<bool()> giveUp);

  // Readings, any thread.
  State state() const;
  std::string error() const;  // why it was lost, in the library's words
  int errorCode() const;      // and its code (AVERROR), 0 while not lost
  uint64_t bytesWritten() const { return bytesWritten_.load(std::memory_order_relaxed); }
  int64_t lastWriteBlockedUs() const { return lastWriteBlockedUs_.load(std::memory_order_relaxed); }
  std::chrono::microseconds queued() const;

 protected:
  // `stopRequestNs` is the owner's stop request (steady clock, 0 for none),
  // which bounds every blocking operation of this output from the moment it
  // is set; the owner outlives the output.
  Output(std::string address, Limits limits, const std::atomic<int64_t>& stopRequestNs);

  // What each kind does. The muxer's format and name for its address.
  virtual const AVOutputFormat* muxer(const char** name) const = 0;
  // Connects or creates, then writes the header; 0 or the library's code.
  // May set path_.
  virtual int openOutput() = 0;
  // Once what was queued is sent or given up (`unsent` of media): what ends
  // the output before its byte output closes.
  virtual void endOutput(std::chrono::microseconds unsent) {}
  // Gives back the byte output.
  virtual void closeOutput() = 0;
  // The queue refused a packet with `error`: whether the output is lost by
  // it, and in which words (empty: the library's); a publication's owner
  // hears of it instead.
  virtual bool losesOnRefusal(int error, std::string* why) const { return false; }
  // The output was lost, in these words.
  virtual void wasLost(const std::string& why) {}
  // From the interrupt check while open() connects, on the connecting
  // thread, between the library's steps.
  virtual void whileConnecting() {}
  // Ends the thread and closes; each kind's destructor calls it first, while
  // its own parts still live.
  void shutDown();

  static int interruptCallback(void* opaque);
  // Marks a blocking operation in progress, which the deadlines time.
  struct IoScope {
    explicit IoScope(Output& o);
    ~IoScope();
    Output& output;
  };
  // `why`, when given, is said instead of the library's words.
  void lose(int error, const std::string& why = {});
  void setBytesWritten(uint64_t n) { bytesWritten_.store(n, std::memory_order_relaxed); }

  const std::string address_;
  std::string path_;  // set by open(), before the output's thread starts
  const Limits limits_;
  const std::atomic<int64_t>& stopRequestNs_;
  const ConnectionDeadline deadline_;
  FormatContextPtr context_;
  std::atomic<bool> connecting_{false};
  std::atomic<bool> dead_{false};
  // open()'s reason when the library's code says too little; set before the
  // output's thread starts, never after.
  std::string openFailure_;

 private:
  // The output's thread: one packet on the muxer (null flushes it).
  int send(AVPacket* packet);
  void close();

  struct Source {
    AVRational timeBase;
    bool video;
  };
  std::vector<Source> sources_;
  int videoIndex_ = -1;

  // Frame-call side (under the owner's session lock).
  bool waitForKeyFrame_ = false;
  std::vector<int64_t> offsets_;  // per stream, in its time base

  std::unique_ptr<PacketSender> sender_;
  std::function<void(int64_t)> pictureWritten_;

  std::atomic<int64_t> ioStartNs_{0};
  std::atomic<uint64_t> bytesWritten_{0};
  std::atomic<int64_t> lastWriteBlockedUs_{0};

  mutable std::mutex mutex_;
  State state_ = State::Opening;  // guarded by mutex_
  std::string error_;             // guarded by mutex_
  int errorCode_ = 0;             // guarded by mutex_
};

}  // namespace orbelle
