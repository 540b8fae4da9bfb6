#include "engine/PublicationOutput.h"

#include <condition_variable>
#include <optional>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
}

#include "engine/ConnectAddress.h"
#include "engine/LeftBehind.h"
#include "engine/SrtLog.h"
#include "platform/Log.h"

namespace orbelle {
namespace {

// An SRT caller gives a listener that does not answer this long (its
// handshake is resent meanwhile), and writes seven TS packets a datagram.
constexpr std::chrono::milliseconds kSrtHandshake{5000};
constexpr int kSrtPayload = 7 * 188;
constexpr int kSrtLingerSeconds = 3;

// Connections that still wait for their server's name (see Connect below):
// at most four in the process, the last one kept for the channel's
// publication, so that destinations whose names hang can neither pile up
// threads nor keep the channel from connecting.
leftBehind::Places& connectingPlaces() {
  static leftBehind::Places* const places = new leftBehind::Places(4, 1);
  return *places;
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
struct PublicationOutput::Connect {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;                    // guarded by mutex
  bool abandoned = false;               // guarded by mutex
  int result = 0;                       // guarded by mutex
  AVIOContext* pb = nullptr;            // guarded by mutex: the opened connection
  std::vector<std::string> said;        // guarded by mutex: FFmpeg's lines meanwhile
  PublicationOutput* output = nullptr;  // its checks, while not abandoned

  // The connection's interrupt check, for its whole life: the output's own
  // until it is left behind, then "stop" at once.
  static int interrupt(void* opaque) {
    auto* self = static_cast<Connect*>(opaque);
    std::lock_guard lock(self->mutex);
    return self->abandoned ? 1 : PublicationOutput::interruptCallback(self->output);
  }
};

namespace {

bool overTcp(const std::string& address) {
  const std::string scheme = ConnectAddress::split(address).scheme;
  return scheme == "rtmp" || scheme == "rtmps";
}

int serverPort(const std::string& address) {
  const ConnectAddress a = ConnectAddress::split(address);
  return a.port > 0 ? a.port : a.scheme == "rtmps" ? 443 : 1935;
}

}  // namespace

PublicationOutput::PublicationOutput(std::string address, Limits limits,
                                     const std::atomic<int64_t>& stopRequestNs)
    : Output(std::move(address), std::move(limits), stopRequestNs),
      tcp_(overTcp(address_)),
      port_(serverPort(address_)) {}

PublicationOutput::~PublicationOutput() { shutDown(); }

const AVOutputFormat* PublicationOutput::muxer(const char** name) const {
  // SRT carries bytes, not messages of a format: what its listeners take is
  // MPEG-TS.
  if (isSrtAddress(address_)) {
    *name = "mpegts";
    return av_guess_format("mpegts", nullptr, nullptr);
  }
  *name = "flv";
  // Only the MIME type matches among the three; it selects the FLV muxer.
  return av_guess_format(address_.c_str(), "flv", "video/x-flv");
}

int PublicationOutput::openOutput() {
  failure_ = ConnectFailure{};
  failure_.address = address_;
  failure_.ioTimeout = limits_.ioTimeout;
  const int r = connectAndWriteHeader();
  if (r < 0) {
    failure_.code = r;
    failure_.stopped = stopRequestNs_ != 0;
  }
  return r;
}

int PublicationOutput::connectAndWriteHeader() {
  const int n = avformat_network_init();
  if (n != 0) {
    failure_.step = ConnectStep::Network;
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
  // How this connection's socket is found again (PublicationSocket.h); rtmp
  // and tls hand the option on to tcp.
  if (tcp_ && mark_.value() > 0)
    av_dict_set_int(openOptions.address(), "recv_buffer_size", mark_.value(), 0);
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
  const bool srt = isSrtAddress(address_);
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
    if (!srt_.streamKey.empty()) av_dict_set(o.address(), "passphrase", srt_.streamKey.c_str(), 0);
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
    failure_.serverSaid = watch.serverError();
    failure_.nameNotFound = watch.saw("Failed to resolve hostname");
    // A refusal comes back as EIO, as a listener not there does; libsrt's
    // log alone says it.
    if (r != 0 && srtWatch) srtRefused = srtWatch->refusal();
  }
  // The socket is found from the interrupt check as soon as it connected;
  // this is for a connect that never gave the check a chance after it.
  if (tcp_) whileConnecting();
  if (r != 0) {
    connecting_ = false;
    failure_.step = ConnectStep::Connect;
    if (certificateRefused) {
      failure_.step = ConnectStep::Certificate;
      openFailure_ = "certificate not trusted for " + address.host;
    } else if (!srtRefused.empty()) {
      failure_.step = ConnectStep::Refused;
      failure_.srtReason = srtRefused;
      openFailure_ = "refused: " + srtRefusal(srtRefused).words;
    }
    logLine("Unable to open the stream output: " +
            (!openFailure_.empty() ? openFailure_ : avErrorText(r)));
    return r;
  }
  {
    // A server may refuse the stream only now: its words are the reason.
    FFmpegLogWatch watch;
    IoScope io(*this);
    OptionDictionary options;
    r = avformat_write_header(context_.get(), options.address());
    if (r < 0 && failure_.serverSaid.empty()) failure_.serverSaid = watch.serverError();
  }
  connecting_ = false;
  if (r < 0) {
    failure_.step = ConnectStep::Header;
    logLine("Unable to write the stream header: " + avErrorText(r));
    return r;
  }
  if (tcp_ && !reachedServer())
    logLine("The connection's socket was not found (net.core.rmem_max below " +
            std::to_string(mark_.value()) + " bytes?): if it is lost it is closed, not aborted");
  return 0;
}

int PublicationOutput::connectByName(AVDictionary** options) {
  std::shared_ptr<PublicationOutput> self = weak_from_this().lock();
  if (!self)
    return avio_open2(&context_->pb, address_.c_str(), AVIO_FLAG_READ_WRITE,
                      &context_->interrupt_callback, options);
  if (!connectingPlaces().take(limits_.channel)) {
    failure_.lookupsWaiting = connectingPlaces().taken();
    logLine("Name lookups for " + std::to_string(failure_.lookupsWaiting) +
            " servers have not answered: " + ConnectAddress::split(address_).host +
            " is not tried now");
    return AVERROR(EAGAIN);
  }
  auto connect = std::make_shared<Connect>();
  connect->output = this;
  // The options are the thread's own: it may outlive this call.
  auto given = std::make_shared<OptionDictionary>();
  av_dict_copy(given->address(), *options, 0);
  const bool started = leftBehind::startThread([self, connect, given] {
    AVIOContext* pb = nullptr;
    std::vector<std::string> said;
    int r;
    {
      FFmpegLogWatch watch;
      const AVIOInterruptCB check{&Connect::interrupt, connect.get()};
      r = avio_open2(&pb, self->address_.c_str(), AVIO_FLAG_READ_WRITE, &check, given->address());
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
    connectingPlaces().give();
  });
  if (!started) {
    connectingPlaces().give();
    logLine("No thread could be made to connect to " + ConnectAddress::split(address_).host);
    return AVERROR(EAGAIN);
  }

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

void PublicationOutput::whileConnecting() {
  if (!tcp_) return;
  std::shared_ptr<PublicationOutput> lost;
  std::optional<FoundSocket> knock;
  std::string server;
  {
    std::lock_guard lock(socketMutex_);
    if (socket_ || socketClosed_) return;
    socket_ = findMarkedSocket(mark_.value(), port_);
    if (!socket_) return;
    lost = std::move(abortOnConnect_);
    knock = std::move(knockOnConnect_);
    server = peerText(socket_->peer, socket_->peerLength);
  }
  // The path to the server is back: the lost connection's reset now
  // reaches it, before this one asks for the stream name.
  if (lost && lost->abortConnection())
    logLine("A new connection reached " + server + ": the lost one is aborted");
  if (knock && knockOnOldConnection(*knock))
    logLine("A new connection reached " + server + ": the old one is told again that it ended");
}

void PublicationOutput::knockWhenConnected(FoundSocket old) {
  std::lock_guard lock(socketMutex_);
  knockOnConnect_ = old;
}

std::optional<FoundSocket> PublicationOutput::aborted() const {
  std::lock_guard lock(socketMutex_);
  if (!aborted_) return std::nullopt;
  return socket_;
}

void PublicationOutput::abortWhenConnected(std::shared_ptr<PublicationOutput> lost) {
  std::lock_guard lock(socketMutex_);
  abortOnConnect_ = std::move(lost);
}

bool PublicationOutput::abortConnection() {
  std::lock_guard lock(socketMutex_);
  return abortLocked("lost");
}

bool PublicationOutput::abortLocked(const char* why) {
  if (!socket_ || socketClosed_) return false;
  const int64_t held = bytesHeld(*socket_);
  if (!abortSocket(*socket_)) return false;
  socketClosed_ = true;
  aborted_ = true;
  logLine(
      std::string("The ") + why + " connection to " + peerText(socket_->peer, socket_->peerLength) +
      " is aborted" +
      (held > 0 ? ": " + std::to_string(held) + " bytes the system held for it are not sent" : ""));
  return true;
}

bool PublicationOutput::reachedServer() const {
  std::lock_guard lock(socketMutex_);
  return socket_.has_value();
}

bool PublicationOutput::routeGone() const {
  std::lock_guard lock(socketMutex_);
  return socket_ && noRouteTo(socket_->peer, socket_->peerLength);
}

std::optional<std::pair<sockaddr_storage, socklen_t>> PublicationOutput::server() const {
  std::lock_guard lock(socketMutex_);
  if (!socket_) return std::nullopt;
  return std::make_pair(socket_->peer, socket_->peerLength);
}

void PublicationOutput::endOutput(std::chrono::microseconds unsent) {
  std::lock_guard lock(socketMutex_);
  unsentAtEnd_ = unsent.count() > 0;
}

void PublicationOutput::closeOutput() {
  {
    // A connection that ends without having sent all it was given (lost,
    // cut by a stop, its tail given up) is aborted: what the system still
    // holds for it is old, and its server must let it go now. One whose
    // tail went out ends in the ordinary way.
    std::lock_guard lock(socketMutex_);
    if (dead_ || unsentAtEnd_ || state() == State::Lost) abortLocked(dead_ ? "cut" : "lost");
    socketClosed_ = true;
    abortOnConnect_.reset();
  }
  if (context_->pb) {
    IoScope io(*this);
    avio_closep(&context_->pb);  // ends the connection
  }
  if (networkInitialised_) {
    avformat_network_deinit();
    networkInitialised_ = false;
  }
}

}  // namespace orbelle
