#include "engine/OutputCheck.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
}

#include "engine/ConnectAddress.h"
#include "engine/FFmpegUtil.h"
#include "engine/LeftBehind.h"
#include "engine/PolicyClock.h"
#include "engine/Refusal.h"
#include "engine/SrtLog.h"
#include "platform/Log.h"
#include "platform/PrintableText.h"

// Why the RTMP connect is made here and not by FFmpeg's rtmp protocol:
// FFmpeg 5.1 offers no way to stop after the connect. Its rtmp_open, for an
// output, answers only once the server has accepted the publish command
// (NetStream.Publish.Start): by then the server holds a publication under
// the key (nginx-rtmp records an empty file, a service tells its viewers the
// stream began, and while live a second publisher of the same key may push
// the running one off). Opened for reading it plays the stream instead.
// So the check opens FFmpeg's tcp or tls protocol (its connect, its
// certificate check against the name) and speaks the two first steps of
// RTMP itself: the handshake (C0 C1, S0 S1 S2, C2) and the connect
// command, whose _result or _error says whether the server takes the
// application. It sends no releaseStream, FCPublish, createStream or
// publish, and no media; then it closes.

namespace orbelle {
namespace {

constexpr size_t kMostMessage = 64 * 1024;  // a connect's answer is a few hundred bytes
constexpr size_t kMostRead = 1024 * 1024;   // and the server's messages before it

// Owned by the check's thread, and by whoever waits for it: the thread may
// be left behind (a name lookup that hangs).
struct Shared {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;  // guarded by mutex
  OutputCheck result;     // guarded by mutex once the thread runs
  std::atomic<int64_t> giveUpAtNs{0};
};

int interruptAtDeadline(void* opaque) {
  const auto* shared = static_cast<const Shared*>(opaque);
  return steadyNowNs() >= shared->giveUpAtNs.load() ? 1 : 0;
}

struct AvioCloser {
  void operator()(AVIOContext* pb) const {
    if (pb) avio_closep(&pb);
  }
};
using AvioPtr = std::unique_ptr<AVIOContext, AvioCloser>;

// Reads exactly `n` bytes; false at the end or on an error (or the
// deadline).
bool readExactly(AVIOContext* pb, uint8_t* into, size_t n, size_t* total) {
  size_t got = 0;
  while (got < n) {
    const int r = avio_read(pb, into + got, static_cast<int>(n - got));
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  *total += n;
  return *total <= kMostRead;
}

// AMF0, as much as the connect needs.
void amfString(std::vector<uint8_t>& out, const std::string& s) {
  out.push_back(0x02);
  out.push_back(static_cast<uint8_t>(s.size() >> 8));
  out.push_back(static_cast<uint8_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}
void amfKey(std::vector<uint8_t>& out, const std::string& key) {
  out.push_back(static_cast<uint8_t>(key.size() >> 8));
  out.push_back(static_cast<uint8_t>(key.size()));
  out.insert(out.end(), key.begin(), key.end());
}
void amfNumber(std::vector<uint8_t>& out, double value) {
  out.push_back(0x00);
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(bits >> (i * 8)));
}

// The string value after the object key `key` in an AMF0 message, if any.
std::optional<std::string> amfStringAfter(const std::vector<uint8_t>& m, const std::string& key) {
  for (size_t i = 0; i + 2 + key.size() + 3 <= m.size(); ++i) {
    if (m[i] != (key.size() >> 8) || m[i + 1] != (key.size() & 0xff)) continue;
    if (std::memcmp(&m[i + 2], key.data(), key.size()) != 0) continue;
    const size_t at = i + 2 + key.size();
    if (m[at] != 0x02) continue;
    const size_t length = (size_t{m[at + 1]} << 8) | m[at + 2];
    if (at + 3 + length > m.size()) return std::nullopt;
    return std::string(m.begin() + static_cast<ptrdiff_t>(at + 3),
                       m.begin() + static_cast<ptrdiff_t>(at + 3 + length));
  }
  return std::nullopt;
}

// The command's name (its first AMF0 string), empty when it has none.
std::string commandName(const std::vector<uint8_t>& m) {
  if (m.size() < 3 || m[0] != 0x02) return {};
  const size_t length = (size_t{m[1]} << 8) | m[2];
  if (3 + length > m.size()) return {};
  return std::string(m.begin() + 3, m.begin() + 3 + static_cast<ptrdiff_t>(length));
}

// The handshake and the connect command on an open connection. Answers
// empty when the server accepted the connect, else why not in words; an
// empty `refused` with a non-empty answer means the connection broke.
std::string rtmpConnect(AVIOContext* pb, const ConnectAddress& address, std::string* refused) {
  size_t total = 0;
  // C0 and C1: version 3, a time, zeros (the plain handshake, which the
  // servers take), then random bytes.
  std::vector<uint8_t> c0c1(1 + 1536, 0);
  c0c1[0] = 3;
  std::mt19937 random(std::random_device{}());
  for (size_t i = 9; i < c0c1.size(); ++i) c0c1[i] = static_cast<uint8_t>(random());
  avio_write(pb, c0c1.data(), static_cast<int>(c0c1.size()));
  avio_flush(pb);
  std::vector<uint8_t> s0s1s2(1 + 1536 + 1536);
  if (!readExactly(pb, s0s1s2.data(), s0s1s2.size(), &total))
    return "it closed the connection during the RTMP handshake: is it an RTMP server?";
  if (s0s1s2[0] != 3)
    return "it answered the RTMP handshake with another version: is it an RTMP server?";
  // C2: S1 echoed.
  avio_write(pb, s0s1s2.data() + 1, 1536);

  // connect(1, {app, type, flashVer, tcUrl}) on chunk stream 3, in chunks
  // of the default 128 bytes.
  std::vector<uint8_t> body;
  amfString(body, "connect");
  amfNumber(body, 1);
  body.push_back(0x03);
  const std::pair<const char*, std::string> fields[] = {
      {"app", address.rtmpApp()},
      {"type", "nonprivate"},
      {"flashVer", "FMLE/3.0 (compatible; ORBELLE)"},
      {"tcUrl", address.rtmpTcUrl()},
  };
  for (const auto& [key, value] : fields) {
    amfKey(body, key);
    amfString(body, value);
  }
  body.insert(body.end(), {0x00, 0x00, 0x09});
  std::vector<uint8_t> message{0x03, 0, 0, 0};  // fmt 0, stream 3, time 0
  message.push_back(static_cast<uint8_t>(body.size() >> 16));
  message.push_back(static_cast<uint8_t>(body.size() >> 8));
  message.push_back(static_cast<uint8_t>(body.size()));
  message.insert(message.end(), {0x14, 0, 0, 0, 0});  // an AMF0 command, message stream 0
  for (size_t at = 0; at < body.size(); at += 128) {
    if (at > 0) message.push_back(0xC3);  // fmt 3: the same message goes on
    message.insert(message.end(), body.begin() + static_cast<ptrdiff_t>(at),
                   body.begin() + static_cast<ptrdiff_t>(std::min(body.size(), at + 128)));
  }
  avio_write(pb, message.data(), static_cast<int>(message.size()));
  avio_flush(pb);

  // The server's messages, until the connect's answer.
  struct Stream {
    uint32_t timestampField = 0;
    uint32_t length = 0;
    uint8_t type = 0;
    std::vector<uint8_t> data;
  };
  std::map<uint32_t, Stream> streams;
  size_t chunkSize = 128;
  const std::string broke = "it closed the connection before it answered the RTMP connect";
  for (;;) {
    uint8_t b;
    if (!readExactly(pb, &b, 1, &total)) return broke;
    const int fmt = b >> 6;
    uint32_t csid = b & 0x3f;
    if (csid < 2) {
      uint8_t more[2] = {0, 0};
      if (!readExactly(pb, more, csid == 0 ? 1 : 2, &total)) return broke;
      csid = 64 + more[0] + (csid == 1 ? more[1] * 256u : 0u);
    }
    Stream& s = streams[csid];
    const size_t headerBytes = fmt == 0 ? 11 : fmt == 1 ? 7 : fmt == 2 ? 3 : 0;
    uint8_t header[11];
    if (headerBytes > 0 && !readExactly(pb, header, headerBytes, &total)) return broke;
    if (headerBytes >= 3) s.timestampField = (header[0] << 16) | (header[1] << 8) | header[2];
    if (headerBytes >= 7) {
      s.length = (header[3] << 16) | (header[4] << 8) | header[5];
      s.type = header[6];
      if (s.length > kMostMessage) return "it sent an RTMP message too large to be an answer";
    }
    if (s.timestampField == 0xFFFFFF) {
      uint8_t extended[4];
      if (!readExactly(pb, extended, 4, &total)) return broke;
    }
    const size_t take = std::min(chunkSize, s.length - s.data.size());
    const size_t at = s.data.size();
    s.data.resize(at + take);
    if (take > 0 && !readExactly(pb, s.data.data() + at, take, &total)) return broke;
    if (s.data.size() < s.length) continue;
    const std::vector<uint8_t> m = std::move(s.data);
    s.data.clear();
    if (s.type == 1 && m.size() >= 4) {
      // Set chunk size: the next chunks come in this size.
      chunkSize = ((size_t{m[0]} & 0x7f) << 24) | (size_t{m[1]} << 16) | (size_t{m[2]} << 8) | m[3];
      if (chunkSize == 0 || chunkSize > kMostMessage)
        return "it set an RTMP chunk size out of bounds";
    } else if (s.type == 20) {
      const std::string command = commandName(m);
      if (command == "_result") return {};
      if (command == "_error") {
        const std::optional<std::string> description = amfStringAfter(m, "description");
        const std::optional<std::string> code = amfStringAfter(m, "code");
        *refused = description && !description->empty() ? *description
                   : code                               ? *code
                                                        : std::string("no reason given");
        // The server's own words, through the log's filter.
        *refused = printableText(*refused);
        return "it refused the RTMP connect (" + *refused + ")";
      }
    }
  }
}

// The address as the log and the user may see it: the channel's stream
// name and a destination's key masked.
std::string shownOf(const PublicationPlan& plan) {
  return plan.name.empty() && !plan.isSrt()
             ? ConnectAddress::split(plan.address).rtmpTcUrl() + "/\u2022\u2022\u2022\u2022"
             : plan.shownAddress();
}

OutputCheck check(const PublicationPlan& plan, const CheckLimits& limits, Shared& shared) {
  OutputCheck result;
  result.name = plan.name;
  result.shownAddress = shownOf(plan);
  const bool srt = plan.isSrt();
  const std::string connectTo = srt ? plan.address : plan.connectAddress();
  const ConnectAddress address = ConnectAddress::split(connectTo);
  ConnectFailure failure;
  failure.address = connectTo;
  failure.ioTimeout = limits.timeout;
  const auto failed = [&](const std::string& what, const std::string& words) {
    result.steps.push_back({what, false, words.empty() ? failureWords(failure) : words});
    return result;
  };
  const bool tls = address.scheme == "rtmps";
  if (address.host.empty() || (address.scheme != "rtmp" && !tls && !srt))
    return failed("address", "only rtmp://, rtmps:// and srt:// addresses can be checked");
  const int port = address.port > 0 ? address.port : tls ? 443 : 1935;

  // The name: looked up here, where a lookup that hangs holds only this
  // thread; the connect then goes to the address found.
  std::string numeric = address.host;
  if (!isNumericHost(address.host)) {
    addrinfo hints{};
    hints.ai_socktype = srt ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const int r = getaddrinfo(address.host.c_str(), nullptr, &hints, &found);
    if (r != 0 || !found) {
      failure.nameNotFound = true;
      return failed("name found", {});
    }
    char text[NI_MAXHOST];
    const int n = getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0,
                              NI_NUMERICHOST);
    freeaddrinfo(found);
    if (n != 0) {
      failure.nameNotFound = true;
      return failed("name found", {});
    }
    numeric = text;
    result.steps.push_back({"name found", true, {}});
  }
  const std::string hostPort =
      (numeric.find(':') != std::string::npos ? "[" + numeric + "]" : numeric) + ":" +
      std::to_string(port);

  routeFFmpegLogOnce();
  AVIOInterruptCB interrupt{&interruptAtDeadline, &shared};
  const auto open = [&](const std::string& url, OptionDictionary& options, int flags,
                        AvioPtr* into) {
    AVIOContext* pb = nullptr;
    const int r = avio_open2(&pb, url.c_str(), flags, &interrupt, options.address());
    // Read and written both, as a socket: an AVIOContext's one buffer
    // serves one direction only, so each read and write goes straight to
    // the connection.
    if (pb) pb->direct = 1;
    into->reset(pb);
    if (r < 0 && steadyNowNs() >= shared.giveUpAtNs.load()) return AVERROR(ETIMEDOUT);
    return r;
  };

  if (srt) {
    OptionDictionary o;
    av_dict_set(o.address(), "protocol_whitelist", "srt", 0);
    av_dict_set(o.address(), "mode", "caller", 0);
    av_dict_set_int(o.address(), "latency", int64_t{plan.latencyMs} * 1000, 0);
    av_dict_set_int(o.address(), "connect_timeout", limits.timeout.count(), 0);
    if (!plan.streamId.empty()) av_dict_set(o.address(), "streamid", plan.streamId.c_str(), 0);
    // The passphrase goes through the options alone, never in an address.
    if (!plan.streamKey.empty()) av_dict_set(o.address(), "passphrase", plan.streamKey.c_str(), 0);
    routeSrtLogOnce();
    // libsrt names a refusal in its log, which tells no connection from
    // another: one check's handshake at a time.
    static std::mutex oneHandshake;
    std::lock_guard alone(oneHandshake);
    SrtConnectWatch watch;
    AvioPtr pb;
    const int r = open("srt://" + hostPort, o, AVIO_FLAG_WRITE, &pb);
    if (r < 0) {
      failure.code = r;
      failure.srtReason = watch.refusal();
      if (!failure.srtReason.empty()) failure.step = ConnectStep::Refused;
      return failed("SRT handshake", {});
    }
    result.steps.push_back(
        {plan.streamKey.empty() ? "SRT handshake made" : "SRT handshake made with the passphrase",
         true,
         {}});
    return result;
  }

  // The connection, then for rtmps the certificate against the name.
  {
    OptionDictionary o;
    av_dict_set(o.address(), "protocol_whitelist", "tcp", 0);
    AvioPtr pb;
    const int r = open("tcp://" + hostPort, o, AVIO_FLAG_READ_WRITE, &pb);
    if (r < 0) {
      failure.code = r;
      return failed("connected", {});
    }
    result.steps.push_back({"connected", true, {}});
  }
  OptionDictionary o;
  AvioPtr pb;
  if (tls) {
    av_dict_set(o.address(), "protocol_whitelist", "tls,tcp", 0);
    av_dict_set(o.address(), "tls_verify", "1", 0);
    av_dict_set(o.address(), "verifyhost", address.host.c_str(), 0);
    if (!limits.caFile.empty()) av_dict_set(o.address(), "ca_file", limits.caFile.c_str(), 0);
    FFmpegLogWatch watch;
    const int r = open("tls://" + hostPort, o, AVIO_FLAG_READ_WRITE, &pb);
    if (r < 0) {
      failure.code = r;
      if (watch.saw("certificate")) failure.step = ConnectStep::Certificate;
      return failed("certificate trusted", {});
    }
    result.steps.push_back({"certificate trusted", true, {}});
  } else {
    av_dict_set(o.address(), "protocol_whitelist", "tcp", 0);
    const int r = open("tcp://" + hostPort, o, AVIO_FLAG_READ_WRITE, &pb);
    if (r < 0) {
      failure.code = r;
      return failed("connected", {});
    }
  }
  std::string refused;
  const std::string why = rtmpConnect(pb.get(), address, &refused);
  if (!why.empty()) {
    if (steadyNowNs() >= shared.giveUpAtNs.load()) {
      failure.code = AVERROR(ETIMEDOUT);
      return failed("RTMP connect", {});
    }
    return failed("RTMP connect", hostPort + ": " + why);
  }
  result.steps.push_back({"RTMP connect accepted", true, {}});
  return result;
}

}  // namespace

bool OutputCheck::passed() const {
  return !steps.empty() &&
         std::all_of(steps.begin(), steps.end(), [](const Step& s) { return s.passed; });
}

std::string OutputCheck::summary() const {
  std::string passedSteps;
  std::string failure;
  for (const Step& s : steps) {
    if (s.passed)
      passedSteps += (passedSteps.empty() ? "" : ", ") + s.what;
    else
      failure = s.words;
  }
  if (failure.empty()) return "passed: " + passedSteps;
  return "failed: " + failure + (passedSteps.empty() ? "" : " (passed: " + passedSteps + ")");
}

std::vector<OutputCheck> checkOutputs(const std::vector<PublicationPlan>& plans,
                                      const CheckLimits& limits) {
  std::vector<std::shared_ptr<Shared>> all;
  const int64_t giveUpAt = steadyNowNs() + std::chrono::nanoseconds(limits.timeout).count();
  for (const PublicationPlan& plan : plans) {
    auto shared = std::make_shared<Shared>();
    shared->giveUpAtNs = giveUpAt;
    shared->result.name = plan.name;
    shared->result.shownAddress = shownOf(plan);
    const bool started = leftBehind::startThread([shared, plan, limits] {
      OutputCheck result = check(plan, limits, *shared);
      std::lock_guard lock(shared->mutex);
      shared->result = std::move(result);
      shared->finished = true;
      shared->done.notify_all();
    });
    if (!started) {
      std::lock_guard lock(shared->mutex);
      shared->result.steps.push_back(
          {"checked", false,
           "no thread could be made for its check (the system's limit on threads)"});
      shared->finished = true;
    }
    all.push_back(std::move(shared));
  }
  std::vector<OutputCheck> results;
  // A second past the deadline for what the interrupt checks cut; a name
  // lookup that hangs is left to its thread.
  const auto waitUntil =
      std::chrono::steady_clock::now() + limits.timeout + std::chrono::seconds(1);
  for (const auto& shared : all) {
    std::unique_lock lock(shared->mutex);
    shared->done.wait_until(lock, waitUntil, [&] { return shared->finished; });
    OutputCheck r = shared->result;
    if (!shared->finished) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.timeout).count();
      r.steps.push_back({"name found", false,
                         ConnectAddress::split(r.shownAddress).host + " was not found within " +
                             std::to_string(seconds) + " s (is the name server answering?)"});
    }
    for (const OutputCheck::Step& s : r.steps)
      if (!s.passed)
        logLine("Check of " + (r.name.empty() ? std::string("the channel") : "\"" + r.name + "\"") +
                " (" + r.shownAddress + "): " + s.words);
    results.push_back(std::move(r));
  }
  return results;
}

}  // namespace orbelle
