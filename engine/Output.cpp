#include "engine/Output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <thread>

extern "C" {
#include <libavutil/opt.h>
}

#include "engine/ConnectAddress.h"
#include "engine/Destination.h"
#include "engine/PacketSender.h"
#include "engine/SrtLog.h"
#include "platform/Log.h"
#include "platform/PrintableText.h"

namespace orbelle {
namespace {

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr AVRational kMicroseconds{1, 1000000};

// An SRT caller gives a listener that does not answer this long (its
// handshake is resent meanwhile), and writes seven TS packets a datagram.
constexpr std::chrono::milliseconds kSrtHandshake{5000};
constexpr int kSrtPayload = 7 * 188;
constexpr int kSrtLingerSeconds = 3;

// Connections that still wait for their server's name (see Output::Connect):
// at most kMostConnecting in the process, the last one kept for the
// channel's publication, so that destinations whose names hang can neither
// pile up threads nor keep the channel from connecting.
constexpr int kMostConnecting = 4;
std::mutex connectingMutex;
int connectingNow = 0;  // guarded by connectingMutex

bool takeConnectingSlot(bool channel) {
  std::lock_guard lock(connectingMutex);
  if (connectingNow >= kMostConnecting - (channel ? 0 : 1)) return false;
  ++connectingNow;
  return true;
}

void giveConnectingSlot() {
  std::lock_guard lock(connectingMutex);
  --connectingNow;
}

}  // namespace

// A publication's connect to a server given by name runs on a thread of its
// own, which whoever waits for it can leave behind: FFmpeg resolves the name
// there with a plain getaddrinfo, which nothing interrupts, then tries each
// address it found (IPv6 and IPv4 raced), and for rtmps names the host to
// the server (SNI) and checks the certificate against it. A resolver that
// never answers then holds only that thread, not a stop, a quit or the next
// start. The thread keeps the output alive while it runs; once left behind it
// touches nothing of the session's.
struct Output::Connect {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;              // guarded by mutex
  bool abandoned = false;         // guarded by mutex
  int result = 0;                 // guarded by mutex
  AVIOContext* pb = nullptr;      // guarded by mutex: the opened connection
  std::vector<std::string> said;  // guarded by mutex: FFmpeg's lines meanwhile
  Output* output = nullptr;       // its checks, while not abandoned

  // The connection's interrupt check, for its whole life: the output's own
  // until it is left behind, then "stop" at once.
  static int interrupt(void* opaque) {
    auto* self = static_cast<Connect*>(opaque);
    std::lock_guard lock(self->mutex);
    return self->abandoned ? 1 : Output::interruptCallback(self->output);
  }
};

// The recording's file. The muxer writes through a byte output of ours so
// that the data reaches the disk at least once a second (fdatasync), not
// only the page cache: a power cut then costs at most about a second too.
struct Output::File {
  static constexpr int kBufferSize = 64 * 1024;
  static constexpr int64_t kSyncEveryNs = 1'000'000'000;

  // The byte output and the buffer it holds (which may by now be another
  // than the one it was given).
  static void freeByteOutput(AVIOContext* io) {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }

  int fd = -1;
  Owned<AVIOContext, freeByteOutput> io;
  int64_t lastSyncNs = 0;

  ~File() {
    io.reset();
    if (fd >= 0) ::close(fd);
  }

  static int write(void* opaque, uint8_t* data, int size) {
    auto* self = static_cast<File*>(opaque);
    for (int done = 0; done < size;) {
      const ssize_t n = ::write(self->fd, data + done, static_cast<size_t>(size - done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return AVERROR(errno);
      if (n == 0) return AVERROR(EIO);
      done += static_cast<int>(n);
    }
    const int64_t now = nowNs();
    if (now - self->lastSyncNs >= kSyncEveryNs) {
      self->lastSyncNs = now;
      if (::fdatasync(self->fd) != 0 && errno != EINVAL) return AVERROR(errno);
    }
    return size;
  }

  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<File*>(opaque);
    if (whence & AVSEEK_SIZE) {
      struct stat st {};
      return ::fstat(self->fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
    }
    const off_t at = ::lseek(self->fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
  }
};

struct Output::IoScope {
  explicit IoScope(Output& o) : output(o) {
    output.ioStartNs_ = ConnectionDeadline::toNs(output.deadline_.now());
  }
  ~IoScope() { output.ioStartNs_ = 0; }
  Output& output;
};

Output::Output(Kind kind, std::string address, Limits limits,
               const std::atomic<int64_t>& stopRequestNs)
    : kind_(kind),
      address_(std::move(address)),
      path_(address_),
      limits_(limits),
      stopRequestNs_(stopRequestNs),
      deadline_(limits.ioTimeout, limits.stopBudget) {}

Output::~Output() {
  dead_ = true;
  requestStop();
  sender_.reset();
  close();
}

int Output::interruptCallback(void* opaque) {
  auto* self = static_cast<Output*>(opaque);
  if (self->dead_) return 1;
  const bool cut =
      self->deadline_.cut(ConnectionDeadline::fromNs(self->ioStartNs_),
                          ConnectionDeadline::fromNs(self->stopRequestNs_), self->connecting_);
  // Whatever a cut interrupted left the connection in an unknown state:
  // nothing more is sent on it.
  if (cut) self->dead_ = true;
  return cut ? 1 : 0;
}

int Output::allocate() {
  // SRT carries bytes, not messages of a format: what its listeners take is
  // MPEG-TS.
  const bool srt = kind_ == Kind::Publication && ConnectAddress::split(address_).scheme == "srt";
  const char* name = kind_ == Kind::Recording ? "matroska" : srt ? "mpegts" : "flv";
  const AVOutputFormat* format =
      kind_ == Kind::Publication && !srt
          // Only the MIME type matches among the three; it selects the FLV muxer.
          ? av_guess_format(address_.c_str(), "flv", "video/x-flv")
          : av_guess_format(name, nullptr, nullptr);
  if (!format) return AVERROR_MUXER_NOT_FOUND;
  AVFormatContext* made = nullptr;
  const int r = avformat_alloc_output_context2(&made, format, name, address_.c_str());
  context_.reset(made);
  if (r < 0) return r;
  if (!context_) return AVERROR(ENOMEM);
  // Every blocking operation is bounded: one that makes no progress for the
  // timeout fails, and a stop cuts one short.
  context_->interrupt_callback.callback = &Output::interruptCallback;
  context_->interrupt_callback.opaque = this;
  return 0;
}

int Output::addStream(const AVCodecParameters* parameters, AVRational timeBase) {
  AVStream* stream = avformat_new_stream(context_.get(), nullptr);
  if (!stream) return AVERROR(ENOMEM);
  const int r = avcodec_parameters_copy(stream->codecpar, parameters);
  if (r < 0) return r;
  stream->time_base = timeBase;
  const bool video = parameters->codec_type == AVMEDIA_TYPE_VIDEO;
  if (video) videoIndex_ = stream->index;
  sources_.push_back(Source{timeBase, video});
  offsets_.push_back(0);
  return stream->index;
}

int Output::open() {
  failedStep_ = Step::None;
  const int r = kind_ == Kind::Publication ? openPublication() : openRecording();
  if (r < 0) {
    lose(r);
    return r;
  }
  std::lock_guard lock(mutex_);
  state_ = State::Live;
  return 0;
}

int Output::openPublication() {
  const int n = avformat_network_init();
  if (n != 0) {
    failedStep_ = Step::Network;
    return n;
  }
  networkInitialised_ = true;

  const ConnectAddress address = ConnectAddress::split(address_);
  const std::string protocols = address.protocolWhitelist();
  OptionDictionary openOptions;
  // Only the protocols this output needs: an address can name no other.
  av_dict_set(openOptions.address(), "protocol_whitelist", protocols.c_str(), 0);
  if (limits_.sendBufferBytes > 0)
    av_dict_set_int(openOptions.address(), "send_buffer_size", limits_.sendBufferBytes, 0);
  const bool tls = address.scheme == "rtmps";
  if (tls) {
    // FFmpeg's rtmp hands these on to its tls protocol, which checks
    // nothing unless told to: the chain against the authorities (the given
    // file, else the system's store) and the name against the host
    // (verifyhost, set with the resolved address).
    av_dict_set(openOptions.address(), "tls_verify", "1", 0);
    if (!limits_.caFile.empty())
      av_dict_set(openOptions.address(), "ca_file", limits_.caFile.c_str(), 0);
  }
  if (tls) {
    // A proxy the desktop names for the web (http_proxy) is not for RTMP:
    // FFmpeg's tls would send the connection through it, and the whitelist
    // refuses that. Said empty, FFmpeg takes no proxy at all, whatever
    // no_proxy says.
    av_dict_set(openOptions.address(), "http_proxy", "", 0);
  }
  const bool srt = address.scheme == "srt";
  if (srt) {
    // All through the options, none in the address, which FFmpeg logs when
    // the connection fails: the passphrase must never be written anywhere.
    OptionDictionary& o = openOptions;
    av_dict_set(o.address(), "mode", "caller", 0);
    av_dict_set_int(o.address(), "latency", int64_t{srt_.latencyMs} * 1000, 0);  // microseconds
    // A listener that is not there answers nothing (UDP): it is given up
    // after this, and asked again on the destination's waits.
    const auto handshake = std::min<std::chrono::milliseconds>(limits_.ioTimeout, kSrtHandshake);
    av_dict_set_int(o.address(), "connect_timeout", handshake.count(), 0);  // milliseconds
    // Seven TS packets to a datagram, which every path's MTU carries; the
    // byte output's buffer takes the same size, so each write is one.
    av_dict_set_int(o.address(), "pkt_size", kSrtPayload, 0);
    // What is still unsent when the connection closes (the encoders'
    // drain at a stop comes in one burst) goes on being sent this long,
    // behind the stop, which the close does not wait for.
    av_dict_set_int(o.address(), "linger", kSrtLingerSeconds, 0);
    if (!srt_.streamId.empty()) av_dict_set(o.address(), "streamid", srt_.streamId.c_str(), 0);
    if (!srt_.passphrase.empty())
      av_dict_set(o.address(), "passphrase", srt_.passphrase.c_str(), 0);
    routeSrtLogOnce();
  }
  connecting_ = true;
  int r = protocols.empty() ? AVERROR_PROTOCOL_NOT_FOUND : 0;
  if (r == 0 && stopRequestNs_ != 0) r = AVERROR_EXIT;
  bool certificateRefused = false;
  std::string srtRefused;
  if (r == 0) {
    routeFFmpegLogOnce();
    FFmpegLogWatch watch;
    std::optional<SrtConnectWatch> srtWatch;
    if (srt) srtWatch.emplace();
    IoScope io(*this);
    r = address.needsResolution()
            ? connectByName(openOptions.address())
            : avio_open2(&context_->pb, address_.c_str(), AVIO_FLAG_READ_WRITE,
                         &context_->interrupt_callback, openOptions.address());
    // A refused certificate comes back as EIO, like any broken connection;
    // only the tls protocol's log line names it ("Peer certificate failed
    // verification", "The certificate's owner does not match hostname").
    certificateRefused = r != 0 && tls && watch.saw("certificate");
    serverSaid_ = watch.serverError();
    nameNotFound_ = watch.saw("Failed to resolve hostname");
    // A refusal comes back as EIO, as a listener not there does; libsrt's
    // log alone says it.
    if (r != 0 && srtWatch) srtRefused = srtWatch->refusal();
  }
  if (r != 0) {
    connecting_ = false;
    failedStep_ = Step::Connect;
    if (certificateRefused) {
      failedStep_ = Step::Certificate;
      openFailure_ = "certificate not trusted for " + address.host;
    } else if (!srtRefused.empty()) {
      const SrtRefusal refusal = srtRefusal(srtRefused);
      failedStep_ = Step::Refused;
      refusalNeedsTheUser_ = refusal.needsTheUser;
      openFailure_ = "refused: " + refusal.words;
    }
    logLine("Unable to open the stream output: " +
            (!openFailure_.empty() ? openFailure_ : avErrorText(r)));
    return r;
  }
  {
    IoScope io(*this);
    OptionDictionary options;
    r = avformat_write_header(context_.get(), options.address());
  }
  connecting_ = false;
  if (r < 0) {
    failedStep_ = Step::Header;
    logLine("Unable to write the stream header: " + avErrorText(r));
    return r;
  }
  return 0;
}

std::string Output::nextFreeName(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const size_t end =
      dot != std::string::npos && (slash == std::string::npos || dot > slash) ? dot : path.size();
  std::string stem = path.substr(0, end);
  const std::string extension = path.substr(end);
  // "name (N)" goes on to "name (N+1)", as the folder's own choice does.
  int copy = 2;
  const size_t open = stem.rfind(" (");
  if (open != std::string::npos && stem.back() == ')' && stem.size() - open > 3 &&
      stem.size() - open <= 3 + 6 && (slash == std::string::npos || open > slash)) {
    const std::string digits = stem.substr(open + 2, stem.size() - open - 3);
    if (digits.find_first_not_of("0123456789") == std::string::npos && digits[0] != '0') {
      copy = std::stoi(digits) + 1;
      stem.resize(open);
    }
  }
  return stem + " (" + std::to_string(copy) + ")" + extension;
}

int Output::openRecording() {
  auto file = std::make_unique<File>();
  // Never an existing file: a recording is never written over another. The
  // name was chosen free at Start, but a file may have appeared since (a
  // second broadcast started the same second, a copy dropped there): the
  // next name is taken then, as the folder's own choice would have.
  constexpr int kMostNames = 100;
  std::string path = address_;
  for (int tries = 1;; ++tries) {
    file->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file->fd >= 0 || errno != EEXIST || tries == kMostNames) break;
    path = nextFreeName(path);
  }
  if (file->fd < 0) {
    failedStep_ = Step::Connect;
    return AVERROR(errno);
  }
  if (path != address_)
    logLine("The recording goes to " + path + ": " + address_ + " is there already");
  path_ = path;
  auto* buffer = static_cast<uint8_t*>(av_malloc(File::kBufferSize));
  if (buffer)
    file->io.reset(avio_alloc_context(buffer, File::kBufferSize, 1, file.get(), nullptr,
                                      &File::write, &File::seek));
  if (!file->io) {
    av_free(buffer);
    failedStep_ = Step::Connect;
    return AVERROR(ENOMEM);
  }
  file->lastSyncNs = nowNs();
  context_->pb = file->io.get();
  context_->flags |= AVFMT_FLAG_CUSTOM_IO;
  file_ = std::move(file);

  OptionDictionary options;
  // A cluster is closed, and with it handed to the file, at least every
  // second; each packet's bytes leave our buffer at once. A file cut by a
  // crash then plays up to about a second before the cut: Matroska needs no
  // index at the end to be read.
  av_dict_set(options.address(), "cluster_time_limit", "1000", 0);
  av_dict_set(options.address(), "flush_packets", "1", 0);
  const int r = avformat_write_header(context_.get(), options.address());
  if (r < 0) {
    failedStep_ = Step::Header;
    return r;
  }
  return 0;
}

int Output::connectByName(AVDictionary** options) {
  std::shared_ptr<Output> self = weak_from_this().lock();
  if (!self)
    return avio_open2(&context_->pb, address_.c_str(), AVIO_FLAG_READ_WRITE,
                      &context_->interrupt_callback, options);
  if (!takeConnectingSlot(limits_.channel)) {
    logLine("Too many connections still wait for their server's name: " +
            ConnectAddress::split(address_).host + " is not tried now");
    return AVERROR(EAGAIN);
  }
  auto connect = std::make_shared<Connect>();
  connect->output = this;
  AVDictionary* copied = nullptr;
  av_dict_copy(&copied, *options, 0);
  std::thread([self, connect, copied]() mutable {
    OptionDictionary given;
    *given.address() = copied;
    AVIOContext* pb = nullptr;
    std::vector<std::string> said;
    int r;
    {
      FFmpegLogWatch watch;
      const AVIOInterruptCB check{&Connect::interrupt, connect.get()};
      r = avio_open2(&pb, self->address_.c_str(), AVIO_FLAG_READ_WRITE, &check, given.address());
      said = watch.lines();
    }
    {
      std::lock_guard lock(connect->mutex);
      if (!connect->abandoned) {
        connect->done = true;
        connect->result = r;
        connect->pb = pb;
        connect->said = std::move(said);
        pb = nullptr;
      }
    }
    connect->finished.notify_all();
    // Left behind: the connection that came too late ends here, cut at once.
    if (pb) avio_closep(&pb);
    giveConnectingSlot();
  }).detach();

  // Waits for the connect, a stop, a cut or the time allowed; whatever comes
  // first. The name's resolution gives the interrupt check no chance to run.
  const PolicyTime giveUpAt = deadline_.now() + limits_.ioTimeout;
  std::unique_lock lock(connect->mutex);
  while (!connect->done) {
    if (stopRequestNs_ != 0 || dead_ || deadline_.now() >= giveUpAt) {
      connect->abandoned = true;
      const bool stopped = stopRequestNs_ != 0 || dead_;
      if (!stopped)
        logLine("The stream server did not answer in time: " +
                ConnectAddress::split(address_).host);
      return stopped ? AVERROR_EXIT : AVERROR(ETIMEDOUT);
    }
    connect->finished.wait_for(lock, std::chrono::milliseconds(50));
  }
  // What FFmpeg said there (the server's refusal, the certificate's fault)
  // is read by whoever watches this thread.
  FFmpegLogWatch::replay(connect->said);
  if (connect->result < 0) return connect->result;
  context_->pb = connect->pb;
  connect_ = connect;  // the connection's interrupt check lives with it
  return 0;
}

std::string Output::failureWords(int code) const {
  const ConnectAddress address = ConnectAddress::split(address_);
  if (kind_ != Kind::Publication || address.host.empty()) return {};
  const int port = address.port > 0 ? address.port : address.scheme == "rtmps" ? 443 : 1935;
  const std::string server = address.host + ":" + std::to_string(port);
  if (failedStep_ == Step::Certificate)
    return "certificate not trusted for " + address.host +
           ": it is not from a known authority, or not for this name";
  if (failedStep_ == Step::Refused)
    return server + " refused the connection: " + openFailure_.substr(std::strlen("refused: "));
  if (!serverSaid_.empty()) {
    const std::string said = printableText(serverSaid_);
    return Destination::needsTheUser(serverSaid_)
               ? server + " refused the stream key (" + said + ")"
               : server + " refused the stream (" + said + ")";
  }
  if (nameNotFound_) return address.host + " could not be found: check the address";
  // FFmpeg's srt says EIO for a listener that does not answer (UDP hears
  // nothing back) as for most else.
  if (address.scheme == "srt" && code == AVERROR(EIO))
    return server + " did not take the connection: is the SRT listener running?";
  const auto seconds =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits_.ioTimeout).count());
  switch (code) {
    case AVERROR(ECONNREFUSED):
      return server + " refused the connection: is the stream server running?";
    case AVERROR(ETIMEDOUT): return server + " did not answer within " + seconds + " s";
    case AVERROR_EXIT:
      // Cut by the deadline, not by a stop (a stop's start says nothing).
      return stopRequestNs_ != 0 ? std::string()
                                 : server + " did not answer within " + seconds + " s";
    case AVERROR(EHOSTUNREACH):
    case AVERROR(ENETUNREACH):
      return server + " cannot be reached (" + avErrorText(code) + "): is the network up?";
    case AVERROR(ECONNRESET):
    case AVERROR(EPIPE):
    case AVERROR_EOF: return server + " closed the connection (" + avErrorText(code) + ")";
    default: return server + ": " + avErrorText(code);
  }
}

void Output::startSending(std::atomic<uint64_t>& notSent) {
  std::vector<AVRational> timeBases;
  for (const Source& s : sources_) timeBases.push_back(s.timeBase);
  sender_ = std::make_unique<PacketSender>([this](AVPacket* p) { return send(p); },
                                           std::move(timeBases), videoIndex_, limits_.mostQueued,
                                           limits_.mostBehind, notSent, limits_.mostQueuedBytes);
}

int Output::deliver(AVPacket* packet) {
  if (!sender_) {
    av_packet_unref(packet);
    return 0;
  }
  const int index = packet->stream_index;
  if (index < 0 || index >= static_cast<int>(sources_.size())) {
    av_packet_unref(packet);
    return AVERROR(EINVAL);
  }
  if (waitForKeyFrame_) {
    // A server that sees a new publication expects it to open with a
    // picture a viewer can start from, and its clock to start there.
    const bool start =
        videoIndex_ < 0 || (index == videoIndex_ && (packet->flags & AV_PKT_FLAG_KEY));
    if (!start) {
      av_packet_unref(packet);
      return 0;
    }
    waitForKeyFrame_ = false;
    const int64_t t = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    const int64_t us = av_rescale_q(t, sources_[index].timeBase, kMicroseconds);
    for (size_t i = 0; i < sources_.size(); ++i)
      offsets_[i] = av_rescale_q(us, kMicroseconds, sources_[i].timeBase);
  }
  if (const int64_t offset = offsets_[index]; offset != 0) {
    if (packet->pts != AV_NOPTS_VALUE) packet->pts -= offset;
    if (packet->dts != AV_NOPTS_VALUE) packet->dts -= offset;
    // Sound made while the first picture was still in the encoder belongs
    // before the new publication's start.
    if (!sources_[index].video && packet->pts < 0) {
      av_packet_unref(packet);
      return 0;
    }
  }
  const int r = sender_->enqueue(packet);
  // Nobody else reads a recording's answer: its failure is its own state.
  // A queue that could only grow has one reason a user can act on.
  if (r < 0 && kind_ == Kind::Recording)
    lose(r, r == AVERROR(ENOBUFS)
                ? "the disk fell more than " +
                      std::to_string(
                          std::chrono::duration_cast<std::chrono::seconds>(limits_.mostBehind)
                              .count()) +
                      " s behind"
                : std::string());
  return r;
}

bool Output::takeKeyFrameRequest() { return sender_ && sender_->takeKeyFrameRequest(); }

void Output::requestStop() {
  // A connect waiting for its server's name sees the stop request itself.
}

int Output::send(AVPacket* packet) {
  if (dead_) return AVERROR_EXIT;
  int64_t encoderPts = AV_NOPTS_VALUE;
  if (packet) {
    const int index = packet->stream_index;
    const AVRational from = sources_[static_cast<size_t>(index)].timeBase;
    if (index == videoIndex_ && packet->pts != AV_NOPTS_VALUE)
      encoderPts = packet->pts + offsets_[static_cast<size_t>(index)];
    av_packet_rescale_ts(packet, from, context_->streams[index]->time_base);
  }
  const int64_t started = nowNs();
  int r;
  {
    IoScope io(*this);
    // av_interleaved_write_frame takes ownership of the packet's contents and
    // resets it, whether or not the write succeeds.
    r = av_interleaved_write_frame(context_.get(), packet);
    // The interleaving queue still holds packets waiting for the other
    // stream; without a trailer they would never reach the server.
    if (!packet && context_->pb) avio_flush(context_->pb);
    if (r == 0 && context_->pb && context_->pb->error < 0) r = context_->pb->error;
  }
  lastWriteBlockedUs_.store((nowNs() - started) / 1000, std::memory_order_relaxed);
  if (r < 0) {
    lose(r);
    return r;
  }
  if (context_->pb)
    bytesWritten_.store(static_cast<uint64_t>(avio_tell(context_->pb)), std::memory_order_relaxed);
  if (encoderPts != AV_NOPTS_VALUE && pictureWritten_) pictureWritten_(encoderPts);
  return 0;
}

void Output::lose(int error, const std::string& why) {
  if (error == AVERROR_EXIT || error == AVERROR(ETIMEDOUT)) dead_ = true;
  std::lock_guard lock(mutex_);
  if (state_ == State::Lost) return;
  state_ = State::Lost;
  errorCode_ = error;
  error_ = !why.empty() ? why : openFailure_.empty() ? avErrorText(error) : openFailure_;
  if (kind_ == Kind::Recording) logLine("The recording stopped: " + error_);
}

std::chrono::microseconds Output::queued() const {
  return sender_ ? sender_->queued() : std::chrono::microseconds(0);
}

void Output::finish(std::function<bool()> giveUp) {
  if (sender_) {
    sender_->finish([this, giveUp = std::move(giveUp)] { return dead_ || (giveUp && giveUp()); });
    // A recording says what it could not keep: this is what was given up.
    if (kind_ == Kind::Recording) unsentAtEndUs_ = sender_->queued().count();
    sender_.reset();
  }
  if (kind_ == Kind::Recording && file_ && state() == State::Live) {
    // The index and the duration make the file quick to seek in; without
    // them (a crash) it still plays.
    const int r = av_write_trailer(context_.get());
    if (r < 0) lose(r);
    if (file_->io) avio_flush(file_->io.get());
    if (::fsync(file_->fd) != 0) lose(AVERROR(errno));
    if (file_->io) bytesWritten_.store(static_cast<uint64_t>(avio_tell(file_->io.get())));
  }
  close();
  std::lock_guard lock(mutex_);
  if (state_ != State::Lost) state_ = State::Finished;
}

void Output::close() {
  if (context_ && kind_ == Kind::Publication && context_->pb) {
    IoScope io(*this);
    avio_closep(&context_->pb);  // ends the RTMP connection
  }
  if (context_ && kind_ == Kind::Recording) context_->pb = nullptr;  // ours, freed with file_
  context_.reset();
  file_.reset();
  if (networkInitialised_) {
    avformat_network_deinit();
    networkInitialised_ = false;
  }
}

Output::State Output::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::string Output::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

int Output::errorCode() const {
  std::lock_guard lock(mutex_);
  return errorCode_;
}

}  // namespace orbelle
