// orbelle-publish: a headless publisher. It drives a broadcast the way the
// capture screen does: every setting, a first start, video frames from one
// thread and audio buffers from another, and a lost publication retried as
// the window retries it, then stop. The frames come from built-in synthetic
// sources, a raw file, or capture devices through the same capture layer the
// screen uses (--video device:NAME, --audio device:NAME; --list-devices names
// them).

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capture/CaptureNotifications.h"
#include "capture/CaptureSession.h"
#include "encoder_settings/EncoderSettings.h"
#include "engine/Broadcast.h"
#include "engine/HealthWindow.h"
#include "engine/OutputCheck.h"
#include "engine/QAVStream.h"
#include "platform/Log.h"
#include "platform/LogLimits.h"
#include "platform/SecretFile.h"
#include "remote/Schedule.h"
#include "tools/synthetic/SyntheticSources.h"

namespace {

using namespace orbelle;
using Clock = std::chrono::steady_clock;

// The session's settings before the options: 1280x720 at 30 fps, and the
// encoder values the program's default settings give a session.
QAVStream::Settings defaultSession() {
  QAVStream::Settings s = defaultEncoderSettings();
  s.pFps = 30, s.pWidth = 1280, s.pHeight = 720;
  s.videoBitrate = 1500, s.audioBitrate = 128;
  return s;
}

struct Options {
  std::string video = "test";  // test | raw:FILE | device:NAME | none
  std::string audio = "none";  // test | device:NAME | none
  bool listDevices = false;
  bool check = false;  // --check: everything short of publishing
  std::optional<int64_t> frames;
  std::optional<double> seconds;
  bool realtime = false;
  // --start-at and --stop-at as given, read once the run begins.
  std::string startAt, stopAt;
  bool stats = false;
  std::string logPath;
  std::string record;  // the recording's file; empty: none
  // More publications of the same encode (--also), each with its key.
  std::vector<PublicationPlan> destinations;
  SampleFormat audioFormat = SampleFormat::Float32;
  int audioRate = 48000, audioChannels = 2, audioSamples = 1024;
  // What the session gets (the address too); which kinds it carries and, for
  // devices, the picture size follow from the sources.
  QAVStream::Settings session = defaultSession();
};

#ifndef ORBELLE_VERSION
#error "ORBELLE_VERSION must give the program's version"
#endif

// The usage, the encoder settings' options taken from the settings table.
std::string usageText() {
  std::string text =
      "usage: orbelle-publish --url URL [--url-key-file FILE]\n"
      "  [--video test|raw:FILE|device:NAME|none] [--audio test|device:NAME|none]\n"
      "  [--size WxH] [--fps N] [--vbitrate KBPS] [--abitrate KBPS]\n"
      "  [--frames N | --seconds S | --stop-at WHEN] [--start-at WHEN] [--realtime]\n"
      "  [--stats] [--log FILE] [--record FILE]\n"
      "  [--also URL [--also-key-file FILE] [--also-audio-codec mp3|aac]\n"
      "    [--also-streamid-file FILE | --also-streamid ID] [--also-passphrase-file FILE]\n"
      "    [--also-latency MS]]...\n"
      "  [--ca-file FILE]\n"
      "  [--audio-format f32|s32|u32] [--audio-rate HZ] [--audio-channels N]\n"
      "  [--audio-samples N]\n";
  std::string line = " ";
  for (const EncoderSetting& row : encoderSettings()) {
    if (!row.option) continue;
    const std::string item = " [--" + optionName(row) + " " + optionValueName(row) + "]";
    if (line.size() + item.size() > 78) {
      text += line + "\n";
      line = " ";
    }
    line += item;
  }
  text += line + "\n";
  text +=
      "       orbelle-publish --check --url URL [--url-key-file FILE] [--also URL ...]\n"
      "       orbelle-publish --list-devices\n"
      "       orbelle-publish --help | --version\n"
      "Stream keys are best kept in files: the command line can be read by every\n"
      "user of the machine (ps). --url-key-file FILE appends the first line of FILE\n"
      "to --url as its last part (the channel's key; --url then without it), as\n"
      "--also-key-file FILE does for the --also before it. A key file whose first\n"
      "line is empty is refused, and so is one that is not a regular file (a FIFO,\n"
      "a device) or is larger than 4096 bytes; one that other users may read is\n"
      "taken with a warning. A key left in --url or --also is taken with a word on\n"
      "keeping it off the command line.\n"
      "The encoder options give the encoder's own values (--ref-frames 4 is four\n"
      "reference frames, --keyframe-interval 2 a key frame every 2 s); one not given\n"
      "takes the program's default setting.\n"
      "A device picture is published at the camera's own size, whatever --size says.\n"
      "--start-at WHEN waits until WHEN to begin, and --stop-at WHEN ends the run\n"
      "then (in real time, as --realtime does); WHEN is a local date and time\n"
      "(2027-01-05T20:00) or a time of day (20:00: the next one to come). A start\n"
      "found more than 2 minutes late (the computer slept through it) is not run\n"
      "late: the run says it was missed and ends with status 1.\n"
      "A lost publication is retried, at least 8.35 s apart, until the run ends;\n"
      "standard error tells what happened. The run ends well when it was published\n"
      "again by the end, with status 1 when it was still lost. A broadcast that\n"
      "fails for another reason (sound it cannot convert, an encoder's error) is\n"
      "started afresh once; when that fails again the run ends with status 1.\n"
      "--stats prints the broadcast's health once a second on standard error; the\n"
      "diagnostic log then goes to --log FILE (at most 256 MiB appended a run), or\n"
      "nowhere. libsrt's warnings reach the log at most 20 a second.\n"
      "--record FILE keeps the whole broadcast in FILE (Matroska; a file already\n"
      "there is kept, and the recording goes to \"FILE (2)\" instead, as said at the\n"
      "end), through every loss of the publication; a file cut by a crash plays up\n"
      "to about a second before it. Pictures a disk too slow could not take are\n"
      "counted (--stats: notrecorded=N) and said at the end. A recording that fails\n"
      "does not stop the publication, but the run then ends with status 1.\n"
      "--also URL publishes the same encode to one more place (repeatable): an\n"
      "rtmp:// or rtmps:// address whose last part is the stream key, as ingest\n"
      "services give it; or, with --also-key-file FILE right after it, the address\n"
      "without the key and the key read from FILE (kept off the command line).\n"
      "Its sound is AAC-LC, which the big platforms take alone, or MP3 with\n"
      "--also-audio-codec mp3 right after it; the picture is encoded once for all.\n"
      "An --also srt://host:port goes to an SRT listener (MPEG-TS, as a caller),\n"
      "for links that lose packets: --also-streamid-file FILE reads the stream id\n"
      "it is told (at most 512 characters) from the first line of FILE, kept off\n"
      "the command line as many listeners authenticate publishers by it\n"
      "(\"publish:live:NAME:PASSWORD\"); --also-streamid ID gives it on the command\n"
      "line, with a word on keeping it off. --also-passphrase-file FILE reads its\n"
      "passphrase (10 to 79 characters) from the first line of FILE, and\n"
      "--also-latency MS is how long the listener may wait for a lost packet to be\n"
      "sent again (120 when not given, 20 to 8000), each right after that --also.\n"
      "A stream id file and a passphrase file are read as key files are.\n"
      "Each connects and reconnects on its own (2 s, growing to 20 s); one the\n"
      "server refuses for a reason only a person can fix (the key, a certificate,\n"
      "an SRT passphrase or stream id) waits. Neither changes the run's exit\n"
      "status.\n"
      "An rtmps server's certificate must be trusted for the address's host: signed\n"
      "by an authority in the system's store, or in --ca-file FILE (PEM) when given.\n"
      "--check does everything short of publishing, for the --url and each --also:\n"
      "the server's name looked up, the connection made, an rtmps server's\n"
      "certificate checked, the RTMP handshake and connect completed (the stream\n"
      "key is not tried: a server reads it only when publishing), or the SRT\n"
      "handshake made with its passphrase and stream id. Each output's line on\n"
      "standard output says what passed and what failed, in words; nothing is\n"
      "published. It ends with status 0 when every output passed, 1 otherwise, each\n"
      "within 10 s.\n";
  return text;
}

static_assert(Broadcast::kRetrySpacingTicks == 501, "the usage gives the retry spacing");

// A mistake on the command line: says why (when given), shows the usage and
// ends with status 2.
[[noreturn]] void usage(const char* why) {
  if (why) std::fprintf(stderr, "orbelle-publish: %s\n", why);
  std::fputs(usageText().c_str(), stderr);
  std::exit(2);
}

int toInt(const std::string& s) {
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end) usage(("not a whole number: " + s).c_str());
  return static_cast<int>(v);
}

// A stream key kept off the command line: the first line of `path`, without
// its line end or trailing spaces. Never printed: a file that cannot be read,
// or whose first line is empty, is a mistake of the command line, said by
// the file's name.
// `url` with its scheme in lower case ("RTMP://" as "rtmp://"): the window
// reads it in any case, FFmpeg in lower case only.
std::string withLowerScheme(std::string url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  for (size_t i = 0; i < scheme; ++i)
    url[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(url[i])));
  return url;
}

// A key kept off the command line (platform/SecretFile.h); a file that
// cannot be taken is a mistake of the command line. `what` names what the
// file holds in the refusals ("key", "passphrase").
std::string readKeyFile(const char* option, const std::string& path, const char* what = "key") {
  const SecretFile file = readSecretFile(path, std::string("the ") + option + " " + path, what);
  if (!file.error.empty()) usage(file.error.c_str());
  if (!file.warning.empty())
    std::fprintf(stderr, "orbelle-publish: warning: %s\n", file.warning.c_str());
  return file.secret;
}

// Codes getopt_long answers for the options that have no one-letter form.
enum OptionCode : int {
  kUrl = 256,
  kUrlKeyFile,
  kVideo,
  kAudio,
  kSize,
  kFps,
  kVbitrate,
  kAbitrate,
  kFrames,
  kSeconds,
  kStartAt,
  kStopAt,
  kRealtime,
  kStats,
  kLog,
  kRecord,
  kAlso,
  kAlsoKeyFile,
  kAlsoAudioCodec,
  kAlsoStreamId,
  kAlsoStreamIdFile,
  kAlsoPassphraseFile,
  kAlsoLatency,
  kCaFile,
  kAudioFormat,
  kAudioRate,
  kAudioChannels,
  kAudioSamples,
  kListDevices,
  kCheck,
  kVersion,
  // The encoder settings' options, one code per row of the table from here.
  kFirstEncoderSetting = 1000
};

// An --also srt://host:port: the listener's host and port, nothing after (its
// stream id, passphrase and latency have options of their own).
PublicationPlan srtDestination(const std::string& v, size_t number) {
  static const std::regex listener(R"(^srt://([A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\]):(\d{1,5})/?$)");
  std::smatch m;
  if (!std::regex_match(v, m, listener) || std::stoi(m[2].str()) < 1 ||
      std::stoi(m[2].str()) > 65535)
    usage("an SRT --also is srt://host:port, the port from 1 to 65535 and nothing after");
  PublicationPlan d;
  d.name = m[1].str() + " (" + std::to_string(number) + ")";
  d.address = v;
  return d;
}

// --also-streamid, --also-streamid-file, --also-passphrase-file and
// --also-latency, for the SRT --also before them.
void takeSrtOption(Options& o, int code, const std::string& v) {
  const char* name = code == kAlsoStreamId         ? "--also-streamid"
                     : code == kAlsoStreamIdFile   ? "--also-streamid-file"
                     : code == kAlsoPassphraseFile ? "--also-passphrase-file"
                                                   : "--also-latency";
  if (o.destinations.empty() || !o.destinations.back().isSrt())
    usage((std::string(name) + " follows the srt:// --also it is for").c_str());
  PublicationPlan& d = o.destinations.back();
  if (code == kAlsoStreamId || code == kAlsoStreamIdFile) {
    // Listeners authenticate publishers by it: said by the option (and the
    // file's name), never by what it holds.
    const std::string streamId = code == kAlsoStreamId ? v : readKeyFile(name, v, "stream id");
    if (streamId.size() > kSrtStreamIdMostBytes)
      usage((std::string(name) + " takes at most " + std::to_string(kSrtStreamIdMostBytes) +
             " characters")
                .c_str());
    for (const char c : streamId)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        usage((std::string(name) + " holds a control character").c_str());
    d.streamId = streamId;
  } else if (code == kAlsoPassphraseFile) {
    // Said by the file's name, never by what it holds.
    const std::string passphrase = readKeyFile(name, v);
    if (passphrase.size() < kSrtPassphraseLeastBytes || passphrase.size() > kSrtPassphraseMostBytes)
      usage(("the --also-passphrase-file " + v + " holds no passphrase of " +
             std::to_string(kSrtPassphraseLeastBytes) + " to " +
             std::to_string(kSrtPassphraseMostBytes) + " characters")
                .c_str());
    d.streamKey = passphrase;
  } else {
    const int ms = toInt(v);
    if (ms < kSrtLatencyLeastMs || ms > kSrtLatencyMostMs)
      usage(("--also-latency takes " + std::to_string(kSrtLatencyLeastMs) + " to " +
             std::to_string(kSrtLatencyMostMs) + " (milliseconds)")
                .c_str());
    d.latencyMs = ms;
  }
}

Options parse(int argc, char** argv) {
  std::vector<option> options = {
      {"url", required_argument, nullptr, kUrl},
      {"url-key-file", required_argument, nullptr, kUrlKeyFile},
      {"video", required_argument, nullptr, kVideo},
      {"audio", required_argument, nullptr, kAudio},
      {"size", required_argument, nullptr, kSize},
      {"fps", required_argument, nullptr, kFps},
      {"vbitrate", required_argument, nullptr, kVbitrate},
      {"abitrate", required_argument, nullptr, kAbitrate},
      {"frames", required_argument, nullptr, kFrames},
      {"seconds", required_argument, nullptr, kSeconds},
      {"start-at", required_argument, nullptr, kStartAt},
      {"stop-at", required_argument, nullptr, kStopAt},
      {"realtime", no_argument, nullptr, kRealtime},
      {"stats", no_argument, nullptr, kStats},
      {"log", required_argument, nullptr, kLog},
      {"record", required_argument, nullptr, kRecord},
      {"also", required_argument, nullptr, kAlso},
      {"also-key-file", required_argument, nullptr, kAlsoKeyFile},
      {"also-audio-codec", required_argument, nullptr, kAlsoAudioCodec},
      {"also-streamid", required_argument, nullptr, kAlsoStreamId},
      {"also-streamid-file", required_argument, nullptr, kAlsoStreamIdFile},
      {"also-passphrase-file", required_argument, nullptr, kAlsoPassphraseFile},
      {"also-latency", required_argument, nullptr, kAlsoLatency},
      {"ca-file", required_argument, nullptr, kCaFile},
      {"audio-format", required_argument, nullptr, kAudioFormat},
      {"audio-rate", required_argument, nullptr, kAudioRate},
      {"audio-channels", required_argument, nullptr, kAudioChannels},
      {"audio-samples", required_argument, nullptr, kAudioSamples},
      {"list-devices", no_argument, nullptr, kListDevices},
      {"check", no_argument, nullptr, kCheck},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},
  };
  const std::span<const EncoderSetting> encoder = encoderSettings();
  std::vector<std::string> encoderNames;  // alive while getopt reads `options`
  encoderNames.reserve(encoder.size());
  for (size_t i = 0; i < encoder.size(); ++i) {
    if (!encoder[i].option) continue;
    encoderNames.push_back(optionName(encoder[i]));
    options.push_back(
        {encoderNames.back().c_str(), required_argument, nullptr, int(kFirstEncoderSetting + i)});
  }
  options.push_back({nullptr, 0, nullptr, 0});
  Options o;
  std::string urlKeyFile;           // read once the --url it goes with is known
  std::vector<bool> alsoKeyOnLine;  // per --also: its key came in its address
  bool streamIdOnTheLine = false;   // an --also-streamid was given
  for (int c; (c = getopt_long(argc, argv, "h", options.data(), nullptr)) != -1;) {
    const std::string v = optarg ? optarg : "";
    switch (c) {
      case kUrl: o.session.cStreamName = withLowerScheme(v); break;
      case kUrlKeyFile: urlKeyFile = v; break;
      case kVideo: o.video = v; break;
      case kAudio: o.audio = v; break;
      case kSize:
        if (std::sscanf(v.c_str(), "%dx%d", &o.session.pWidth, &o.session.pHeight) != 2)
          usage("bad --size");
        break;
      case kFps: o.session.pFps = toInt(v); break;
      case kVbitrate: o.session.videoBitrate = toInt(v); break;
      case kAbitrate: o.session.audioBitrate = toInt(v); break;
      case kFrames: o.frames = toInt(v); break;
      case kSeconds: o.seconds = std::atof(v.c_str()); break;
      case kStartAt:
        if (!momentFromText(v, QDateTime::currentDateTime()))
          usage(("--start-at takes 2027-01-05T20:00 or 20:00, not " + v).c_str());
        o.startAt = v;
        break;
      case kStopAt:
        if (!momentFromText(v, QDateTime::currentDateTime()))
          usage(("--stop-at takes 2027-01-05T20:00 or 20:00, not " + v).c_str());
        o.stopAt = v;
        break;
      case kRealtime: o.realtime = true; break;
      case kStats: o.stats = true; break;
      case kLog: o.logPath = v; break;
      case kAlso: {
        // The scheme in any case, as the window takes it; FFmpeg reads it
        // in lower case only.
        const std::string address = withLowerScheme(v);
        if (isSrtAddress(address)) {
          o.destinations.push_back(srtDestination(address, o.destinations.size() + 1));
          break;
        }
        // The stream key is the address's last part, as services give it.
        const size_t scheme = address.find("://");
        const size_t slash = address.rfind('/');
        if (scheme == std::string::npos ||
            (address.rfind("rtmp://", 0) != 0 && address.rfind("rtmps://", 0) != 0))
          usage("--also needs an rtmp://, rtmps:// or srt:// address");
        const std::string host =
            address.substr(scheme + 3, address.find_first_of(":/", scheme + 3) - scheme - 3);
        PublicationPlan d;
        d.name = host + " (" + std::to_string(o.destinations.size() + 1) + ")";
        if (slash != std::string::npos && slash > scheme + 2 &&
            address.find('/', scheme + 3) < slash) {
          d.address = address.substr(0, slash);
          d.streamKey = address.substr(slash + 1);
        } else {
          d.address = address;
        }
        alsoKeyOnLine.resize(o.destinations.size());
        alsoKeyOnLine.push_back(!d.streamKey.empty());
        o.destinations.push_back(std::move(d));
        break;
      }
      case kAlsoAudioCodec: {
        if (o.destinations.empty()) usage("--also-audio-codec follows the --also it is for");
        if (v != "mp3" && v != "aac") usage("--also-audio-codec takes mp3 or aac");
        o.destinations.back().audioCodec = audioCodecFromWord(v, AudioCodec::AAC);
        break;
      }
      case kAlsoStreamId: streamIdOnTheLine = true; [[fallthrough]];
      case kAlsoStreamIdFile:
      case kAlsoPassphraseFile:
      case kAlsoLatency: takeSrtOption(o, c, v); break;
      case kAlsoKeyFile: {
        if (o.destinations.empty()) usage("--also-key-file follows the --also it is for");
        if (o.destinations.back().isSrt())
          usage("--also-key-file is for rtmp; an SRT passphrase comes with --also-passphrase-file");
        const std::string key = readKeyFile("--also-key-file", v);
        alsoKeyOnLine.resize(o.destinations.size());
        alsoKeyOnLine.back() = false;
        PublicationPlan& d = o.destinations.back();
        // The address given is the whole address: the key comes from the file.
        if (!d.streamKey.empty()) d.address += "/" + d.streamKey;
        d.streamKey = key;
        break;
      }
      case kRecord:
        if (v.empty()) usage("--record needs a file");
        o.record = v;
        break;
      case kCaFile:
        // Said now rather than as an untrusted certificate at the connection.
        if (!std::ifstream(v)) usage(("cannot read the --ca-file " + v).c_str());
        o.session.caFile = v;
        break;
      case kAudioFormat:
        if (v == "f32")
          o.audioFormat = SampleFormat::Float32;
        else if (v == "s32")
          o.audioFormat = SampleFormat::Signed32;
        else if (v == "u32")
          o.audioFormat = SampleFormat::Unsigned32;
        else
          usage("bad --audio-format");
        break;
      case kAudioRate: o.audioRate = toInt(v); break;
      case kAudioChannels: o.audioChannels = toInt(v); break;
      case kAudioSamples: o.audioSamples = toInt(v); break;
      case kListDevices: o.listDevices = true; break;
      case kCheck: o.check = true; break;
      case 'h': std::fputs(usageText().c_str(), stdout); std::exit(0);
      case kVersion: std::printf("orbelle-publish %s\n", ORBELLE_VERSION); std::exit(0);
      default:
        if (c >= kFirstEncoderSetting && size_t(c - kFirstEncoderSetting) < encoder.size()) {
          std::string why;
          if (!takeOptionValue(encoder[c - kFirstEncoderSetting], o.session, v, &why))
            usage(why.c_str());
          break;
        }
        usage(nullptr);  // getopt_long has said what was wrong
    }
  }
  if (optind < argc) usage((std::string("unexpected argument ") + argv[optind]).c_str());
  if (o.listDevices) return o;
  if (o.session.cStreamName.empty()) usage("--url is required");
  // A key given in an address can be read by every user of the machine
  // while the run lasts: said once, with the way to keep it off.
  const auto keyInAddress = [](const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos || (url.rfind("rtmp", 0) != 0)) return false;
    std::string path = url.substr(std::min(url.size(), url.find('/', scheme + 3)));
    while (!path.empty() && path.back() == '/') path.pop_back();
    return std::count(path.begin(), path.end(), '/') >= 2;  // /app/key
  };
  bool keyOnTheLine = urlKeyFile.empty() && keyInAddress(o.session.cStreamName);
  for (const bool onTheLine : alsoKeyOnLine) keyOnTheLine = keyOnTheLine || onTheLine;
  if (keyOnTheLine)
    std::fprintf(stderr,
                 "orbelle-publish: a stream key given in --url or --also can be read by every "
                 "user of this machine while the run lasts (ps); --url-key-file FILE and "
                 "--also-key-file FILE keep it off the command line\n");
  // Many listeners authenticate publishers by the stream id.
  if (streamIdOnTheLine)
    std::fprintf(stderr,
                 "orbelle-publish: an SRT stream id given with --also-streamid can be read by "
                 "every user of this machine while the run lasts (ps); --also-streamid-file FILE "
                 "keeps it off the command line\n");
  if (!urlKeyFile.empty()) {
    std::string& url = o.session.cStreamName;
    const size_t scheme = url.find("://");
    std::string name = scheme == std::string::npos ? std::string() : url.substr(0, scheme);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "rtmp" && name != "rtmps")
      usage("--url-key-file goes with an rtmp:// or rtmps:// --url");
    const std::string key = readKeyFile("--url-key-file", urlKeyFile);
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/" + key;
  }
  if (o.session.pFps <= 0 || o.session.pWidth <= 0 || o.session.pHeight <= 0)
    usage("size and rate must be positive");
  if (o.video != "test" && o.video != "none" && o.video.rfind("raw:", 0) != 0 &&
      o.video.rfind("device:", 0) != 0)
    usage("bad --video");
  if (o.audio != "test" && o.audio != "none" && o.audio.rfind("device:", 0) != 0)
    usage("bad --audio");
  // Devices stamp their frames on the capture pipeline's clock, the
  // synthetic sources on the publisher's: the two are not mixed.
  const bool videoDevice = o.video.rfind("device:", 0) == 0;
  const bool audioDevice = o.audio.rfind("device:", 0) == 0;
  if ((videoDevice && o.audio != "none" && !audioDevice) ||
      (audioDevice && o.video != "none" && !videoDevice))
    usage("a device goes with another device or with none");
  if (!o.stopAt.empty() && (o.frames || o.seconds))
    usage("--stop-at ends the run itself: give it without --frames or --seconds");
  if (!o.frames && !o.seconds) o.seconds = 10;
  return o;
}

constexpr int64_t kNs = 1'000'000'000;

// The capture clock: nanoseconds since the publisher started.
int64_t captureClockNs(Clock::time_point origin) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - origin).count();
}

// Keeps the pictures and the sound in time order when no clock paces them.
// Fed as fast as each encodes, one source soon runs seconds ahead of the
// other, far past what the muxer's interleaving can reorder, and a file then
// fails with packets out of order. So each source, before feeding media
// that starts at a given time, says it has fed that far and waits while it
// is more than the allowance ahead of the other. Only the source ahead ever
// waits, so the two cannot wait on each other; a source that has ended (or
// never ran) holds nobody back, and stop() releases every wait.
class MediaOrder {
 public:
  enum Source { kVideo = 0, kAudio = 1 };

  // A fraction of a second: far inside the muxer's window whatever the
  // encoders hold back, yet a few sound buffers a turn, so the threads do
  // not wake each other for every buffer.
  static constexpr int64_t kAllowanceNs = 150'000'000;

  // The source's thread: it has fed everything before `stampNs` and is about
  // to feed media starting there; returns once the other has caught up.
  void feedFrom(Source source, int64_t stampNs) {
    std::unique_lock lock(mutex_);
    fedNs_[source] = stampNs;
    caughtUp_.notify_all();
    const Source other = source == kVideo ? kAudio : kVideo;
    caughtUp_.wait(
        lock, [&] { return stopped_ || ended_[other] || stampNs - fedNs_[other] <= kAllowanceNs; });
  }
  // The source's thread, whatever ended it.
  void end(Source source) {
    change([&] { ended_[source] = true; });
  }
  // Any thread: the run is over; nobody waits from now on.
  void stop() {
    change([&] { stopped_ = true; });
  }

 private:
  template <typename Change>
  void change(Change apply) {
    {
      std::lock_guard lock(mutex_);
      apply();
    }
    caughtUp_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable caughtUp_;
  // Guarded by mutex_.
  int64_t fedNs_[2] = {0, 0};
  bool ended_[2] = {false, false};
  bool stopped_ = false;
};

// The engine's description with the library's code it ends with said in
// words too ("... error: -1330794744 (Protocol not found)").
std::string withCodeInWords(std::string description) {
  static const std::regex code("error: *(-[0-9]+)$");
  std::smatch found;
  if (std::regex_search(description, found, code))
    description += " (" + avErrorText(std::stoi(found[1])) + ")";
  return description;
}

// One line of news for whoever watches the run: on standard error, and in
// the log too when the log goes elsewhere, so a log file tells the whole story.
void say(const std::string& text, bool logElsewhere) {
  std::fprintf(stderr, "orbelle-publish: %s\n", text.c_str());
  if (logElsewhere) logLine("orbelle-publish: " + text);
}

// The run as the main thread follows it. The broadcast's events come on its
// threads (the worker for a start, a capture thread for a loss) with its lock
// held, so they only note the news here and wake the main thread, which says
// it; nothing here calls back into the broadcast. The sources and the device
// watcher wake it the same way.
class Run {
 public:
  // `address` is where the broadcast goes. A file is not published again
  // after a failed write: a retry would write a new header over the start of
  // what was written, so a lost file ends the run as a failure instead.
  explicit Run(const std::string& address)
      : file_(address.find("://") == std::string::npos || address.rfind("file:", 0) == 0
                  ? address
                  : std::string()) {}

  Broadcast::Events events() {
    Broadcast::Events events;
    events.started = [this](bool retry, uint64_t) {
      note([&] {
        if (retry) {
          ++reconnections_;
          againAt_ = Clock::now();
        } else {
          origin_ = Clock::now();
          started_ = true;
        }
      });
    };
    events.lost = [this](uint64_t) {
      note([&] {
        if (!file_.empty()) {
          if (failure_.empty()) failure_ = "orbelle-publish: cannot write " + file_;
          failed_ = true;
          return;
        }
        ++losses_;
        lostAt_ = Clock::now();
      });
    };
    events.failed = [this](const StreamError& error, uint64_t) {
      note([&] {
        std::string words = withCodeInWords(error.localizedDescription);
        if (!error.reason.empty()) words += "\n" + error.reason;
        if (!started_) {
          startFailure_ = words;
          return;
        }
        // The broadcast ended on its own while running: a failure.
        if (failure_.empty()) failure_ = "orbelle-publish: " + words;
        failed_ = true;
      });
    };
    return events;
  }

  // The file the broadcast writes to; empty for a publication.
  const std::string& file() const { return file_; }

  // Any thread: the run must end with failure; the first reason is kept.
  void fail(const std::string& why) {
    note([&] {
      if (failure_.empty()) failure_ = why;
      failed_ = true;
    });
  }
  // Any thread, without waiting: whether the run must end with failure.
  bool failed() const { return failed_; }
  // Any thread: something the main thread's end condition reads has changed.
  void poke() {
    note([] {});
  }

  // Main thread: waits until `ended` holds (read under the run's lock, so
  // whatever it reads must be changed before a poke), the run failed, or
  // `deadline` passed, saying each loss and reconnection as it comes.
  void follow(const std::function<bool()>& ended, std::optional<Clock::time_point> deadline,
              bool logElsewhere) {
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto wake = [&] { return failed_ || ended() || hasNews(); };
      if (deadline) {
        if (!changed_.wait_until(lock, *deadline, wake)) return;
      } else {
        changed_.wait(lock, wake);
      }
      const std::vector<std::string> news = takeNews();
      lock.unlock();
      for (const auto& line : news) say(line, logElsewhere);
      lock.lock();
      if (failed_ || ended()) return;
    }
  }

  // Main thread, once the broadcast has stopped: what is left to say, and
  // what became of the publication over the run.
  void sayTheEnd(bool stillLost, bool logElsewhere) {
    std::unique_lock lock(mutex_);
    std::vector<std::string> news = takeNews();
    if (losses_ > 0) {
      news.push_back("the publication was lost " + times(losses_) + " and published again " +
                     times(reconnections_) + (stillLost ? "; it was still lost at the end" : "") +
                     "; what was captured while it was lost was not published");
    }
    lock.unlock();
    for (const auto& line : news) say(line, logElsewhere);
  }

  std::string failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }
  std::string startFailure() const {
    std::lock_guard lock(mutex_);
    return startFailure_;
  }
  int losses() const {
    std::lock_guard lock(mutex_);
    return losses_;
  }

 private:
  template <typename Change>
  void note(Change change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_all();
  }

  static std::string times(int n) { return std::to_string(n) + (n == 1 ? " time" : " times"); }

  // Under mutex_.
  bool hasNews() const { return saidLosses_ != losses_ || saidReconnections_ != reconnections_; }
  std::string at(Clock::time_point t) const {
    return clockText(std::chrono::duration_cast<std::chrono::seconds>(t - origin_), true);
  }
  // The lines for what happened since the last call, in the order it
  // happened. The retry spacing leaves seconds between a loss and the
  // reconnection after it, so one of each is the most one wake can find.
  std::vector<std::string> takeNews() {
    std::vector<std::string> lines;
    const bool lost = saidLosses_ != losses_, again = saidReconnections_ != reconnections_;
    char spacing[64];
    std::snprintf(spacing, sizeof spacing, "%.2f s",
                  static_cast<double>(Broadcast::kRetrySpacingTicks) / 60.0);
    const std::string lostLine =
        at(lostAt_) + " the publication was lost; retrying at least " + spacing + " apart";
    const std::string againLine =
        at(againAt_) + " published again (reconnection " + std::to_string(reconnections_) + ")";
    if (lost && again && againAt_ < lostAt_) {
      lines = {againLine, lostLine};
    } else {
      if (lost) lines.push_back(lostLine);
      if (again) lines.push_back(againLine);
    }
    saidLosses_ = losses_;
    saidReconnections_ = reconnections_;
    return lines;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  const std::string file_;  // empty when the broadcast is published
  std::atomic<bool> failed_{false};
  // Guarded by mutex_.
  std::string failure_, startFailure_;
  Clock::time_point origin_ = Clock::now(), lostAt_, againAt_;
  bool started_ = false;  // the first start published
  int losses_ = 0, reconnections_ = 0, saidLosses_ = 0, saidReconnections_ = 0;
};

// Prints the broadcast's health once a second on standard error while it
// runs, in the manner of the command-line tools people know: its figures
// over all its sessions, and its reconnections.
class StatsPrinter {
 public:
  StatsPrinter(bool enabled, const Broadcast& broadcast, bool recorded)
      : broadcast_(broadcast), recorded_(recorded) {
    if (enabled) thread_ = std::thread([this] { run(); });
  }
  ~StatsPrinter() { stop(); }
  // Main thread: no line after this one returns (the broadcast's figures
  // are gone once it stops).
  void stop() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    const auto started = Clock::now();
    HealthWindow window;
    window.add(started, 0, 0);
    std::unique_lock lock(mutex_);
    for (auto next = started + std::chrono::seconds(1);; next += std::chrono::seconds(1)) {
      if (wake_.wait_until(lock, next, [&] { return done_; })) return;
      const Broadcast::Health h = broadcast_.health();
      window.add(Clock::now(), h.engine.bytesWritten, h.engine.picturesEncoded);
      std::string destinations;
      for (const Broadcast::Health::Destination& d : h.destinations) {
        using S = Publication::State;
        destinations += " [" + d.name + "]=";
        switch (d.state) {
          case S::Connecting: destinations += "connecting"; break;
          case S::Live: destinations += "live"; break;
          case S::Reconnecting:
            destinations += d.networkDown
                                ? std::string("network-down")
                                : "reconnecting-in-" + std::to_string(d.secondsToRetry) + "s";
            break;
          case S::Refused: destinations += "refused"; break;
          case S::Stopped: destinations += "stopped"; break;
        }
      }
      std::string recording;
      if (recorded_ && !h.recordingError.empty())
        recording = " recording=stopped: " + h.recordingError;
      else if (recorded_)
        recording = " recording=" + std::to_string(h.recordingBytes);
      if (recorded_ && h.recordingPicturesLeftOut > 0 && h.recordingError.empty())
        recording += " notrecorded=" + std::to_string(h.recordingPicturesLeftOut);
      // Said in words once, whichever publication found it: no server is
      // to blame, and nothing is tried until the network changes.
      bool networkDown = h.reconnecting && h.networkDown;
      for (const Broadcast::Health::Destination& d : h.destinations)
        networkDown = networkDown || (d.state == Publication::State::Reconnecting && d.networkDown);
      if (networkDown) recording += std::string(" (") + Publication::kNetworkDown + ")";
      std::fprintf(
          stderr, "time=%s rate=%.0fkbit/s fps=%.1f drop=%llu/%llu/%llu reconnects=%llu%s%s\n",
          clockText(std::chrono::duration_cast<std::chrono::seconds>(next - started), true).c_str(),
          window.kbitPerSecond(), window.picturesPerSecond(),
          static_cast<unsigned long long>(h.picturesDroppedByCapture + h.soundDroppedByCapture),
          static_cast<unsigned long long>(h.engine.picturesDropped),
          static_cast<unsigned long long>(h.engine.picturesNotSent),
          static_cast<unsigned long long>(h.reconnections), destinations.c_str(),
          recording.c_str());
    }
  }

  const Broadcast& broadcast_;
  const bool recorded_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;  // guarded by mutex_
  std::thread thread_;
};

// Bounds the wait for the stopped broadcast's drain, which the engine itself
// keeps within its stop budget; never reached when all is well.
constexpr std::chrono::seconds kSettle{30};

// Main thread, once nothing feeds the broadcast any more: the last figures,
// the stop and its drain, then what became of the publication.
// Main thread, after the stop: why the run failed, in the engine's words
// where a frame call gave some, its library code said as words too.
std::string failureText(const Run& run, const Broadcast& broadcast) {
  std::string text = run.failure();
  if (run.file().empty() || text != "orbelle-publish: cannot write " + run.file()) return text;
  const std::string why = broadcast.lastLossReason();
  if (why.empty()) return text + " (see the log)";
  return text + ": " + withCodeInWords(why);
}

void endBroadcast(Broadcast& broadcast, StatsPrinter& stats, Run& run, bool logElsewhere) {
  stats.stop();
  const bool stillLost = broadcast.isDisconnected();
  broadcast.stopStream();
  if (!broadcast.waitUntilSettled(kSettle))
    say("the publication's end took longer than " + std::to_string(kSettle.count()) + " s",
        logElsewhere);
  // A file whose end could not be written is a failed run, though no frame
  // call came after the failure to report it.
  if (const std::string why = broadcast.lastPublicationEndError();
      !why.empty() && !run.file().empty())
    run.fail("orbelle-publish: cannot write " + run.file() + ": " + why);
  run.sayTheEnd(stillLost, logElsewhere);
  // Not all of it was published, and the end did not come back: the run
  // did not do what it was asked.
  if (stillLost && run.file().empty())
    run.fail("orbelle-publish: the publication was lost and had not come back by the end");
}

// After endBroadcast: says where the recording went when a file took the
// name asked for, and the pictures a slow disk made it leave out. A
// recording that was asked for and failed ends the run with status 1, after
// saying why; the publication went on without it.
bool recordingFailed(const Broadcast& broadcast, const Options& o) {
  if (o.record.empty()) return false;
  if (const std::string path = broadcast.lastRecordingPath(); !path.empty() && path != o.record)
    std::fprintf(stderr, "orbelle-publish: %s was there already; the recording went to %s\n",
                 o.record.c_str(), path.c_str());
  if (const uint64_t leftOut = broadcast.lastRecordingPicturesLeftOut(); leftOut > 0)
    std::fprintf(stderr, "orbelle-publish: %llu %s not recorded: the disk was too slow\n",
                 static_cast<unsigned long long>(leftOut),
                 leftOut == 1 ? "picture was" : "pictures were");
  const std::string why = broadcast.lastRecordingError();
  if (why.empty()) return false;
  std::fprintf(stderr, "orbelle-publish: the recording stopped: %s\n", why.c_str());
  return true;
}

int listDevices() {
  for (const auto& device : CaptureDevice::inputDevices())
    std::printf("%s\t%s\n", std::string(mediaTypeName(device->mediaType())).c_str(),
                device->localizedDisplayName().c_str());
  return 0;
}

// The device named in a "device:NAME" option, opened; null (after saying why)
// when there is none or it cannot be opened.
std::shared_ptr<CaptureDevice> openDevice(CaptureMediaType type, const std::string& option) {
  const std::string name = option.substr(std::strlen("device:"));
  std::shared_ptr<CaptureDevice> found;
  for (auto& device : CaptureDevice::inputDevicesWithMediaType(type))
    if (device->localizedDisplayName() == name) found = device;
  if (!found) {
    std::fprintf(stderr, "orbelle-publish: no %s device named \"%s\" (see --list-devices)\n",
                 std::string(mediaTypeName(type)).c_str(), name.c_str());
    return nullptr;
  }
  std::string error;
  if (!found->open(&error)) {
    std::fprintf(stderr, "orbelle-publish: cannot open %s: %s\n", name.c_str(), error.c_str());
    return nullptr;
  }
  return found;
}

// Publishes what the devices capture: the capture layer's outputs hand every
// frame to the broadcast on their streaming threads, as the capture screen's
// do, and the broadcast retries a lost publication as the window's does.
int publishDevices(const Options& o, bool logElsewhere) {
  const bool wantVideo = o.video != "none";
  const bool wantAudio = o.audio != "none";
  std::shared_ptr<CaptureDevice> camera, microphone;
  if (wantVideo && !(camera = openDevice(CaptureMediaType::Video, o.video))) return 1;
  if (wantAudio && !(microphone = openDevice(CaptureMediaType::Sound, o.audio))) return 1;

  // The camera's own size, as the screen takes it at broadcast start.
  int width = 0, height = 0;
  if (camera) {
    for (const auto& description : camera->formatDescriptions()) {
      width = static_cast<int>(description.videoEncodedPixelsSize.width);
      height = static_cast<int>(description.videoEncodedPixelsSize.height);
    }
    if (width <= 0 || height <= 0) {
      std::fprintf(stderr, "orbelle-publish: %s names no picture size\n",
                   camera->localizedDisplayName().c_str());
      return 1;
    }
  }

  std::shared_ptr<CaptureDecompressedVideoOutput> videoOutput;
  std::shared_ptr<CaptureDecompressedAudioOutput> audioOutput;
  Broadcast::Plan plan;
  plan.address = o.session.cStreamName;
  plan.settings = o.session;
  plan.settings.hasVideo = camera != nullptr;
  plan.settings.hasAudio = microphone != nullptr;
  plan.settings.pWidth = width;
  plan.settings.pHeight = height;
  plan.recordingPath = o.record;
  plan.destinations = o.destinations;
  // Read by health() on the stats printer's thread; the outputs' counts are
  // atomic, and the outputs outlive the broadcast's run.
  plan.captureDrops = [&videoOutput, &audioOutput] {
    return std::pair<uint64_t, uint64_t>(videoOutput ? videoOutput->droppedBufferCount() : 0,
                                         audioOutput ? audioOutput->droppedBufferCount() : 0);
  };

  Run run(o.session.cStreamName);
  Broadcast broadcast(run.events());
  if (!broadcast.startStream(std::move(plan))) {
    std::fprintf(stderr, "%s\n", run.startFailure().c_str());
    return 1;
  }

  std::atomic<int64_t> videoFrames{0}, audioBuffers{0};

  CaptureSession capture;
  if (camera) {
    capture.addInput(std::make_shared<CaptureDeviceInput>(camera), nullptr);
    videoOutput = std::make_shared<CaptureDecompressedVideoOutput>();
    videoOutput->setPixelBufferAttributes({width, height, kCVPixelFormatType_422YpCbCr8});
    videoOutput->setMinimumVideoFrameInterval(
        static_cast<double>(1.0f / static_cast<float>(o.session.pFps)));
    // Video streaming thread.
    videoOutput->setDelegate([&](CaptureDecompressedVideoOutput&, PixelBuffer& frame,
                                 const SampleBuffer& times, CaptureConnection&) {
      broadcast.streamVideoFrame(frame, times);
      if (++videoFrames == o.frames.value_or(-1)) run.poke();
    });
    std::string why;
    if (!capture.addOutput(videoOutput, &why)) return std::fprintf(stderr, "%s\n", why.c_str()), 1;
  }
  if (microphone) {
    capture.addInput(std::make_shared<CaptureDeviceInput>(microphone), nullptr);
    audioOutput = std::make_shared<CaptureDecompressedAudioOutput>();
    // Sound streaming thread.
    audioOutput->setDelegate(
        [&](CaptureDecompressedAudioOutput&, const SampleBuffer& buffer, CaptureConnection&) {
          broadcast.streamAudioFrame(buffer);
          ++audioBuffers;
        });
    std::string why;
    if (!capture.addOutput(audioOutput, &why)) return std::fprintf(stderr, "%s\n", why.c_str()), 1;
  }

  // Notification thread: a device of ours unplugged ends the run.
  ObserverRegistration removal =
      CaptureNotificationCenter::defaultCenter().addDeviceWasDisconnectedObserver(
          [&](const CaptureDevice& device) {
            if (&device == camera.get() || &device == microphone.get())
              run.fail("capture device removed: " + device.localizedDisplayName());
          });

  const auto started = Clock::now();
  StatsPrinter stats(o.stats, broadcast, !o.record.empty());
  capture.startRunning();
  std::optional<Clock::time_point> deadline;
  if (o.seconds)
    deadline = started + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(*o.seconds));
  run.follow([&] { return o.frames && videoFrames.load() >= *o.frames; }, deadline, logElsewhere);
  // No frame call comes after this: the outputs' threads have stopped.
  capture.stopRunning();
  removal.reset();
  endBroadcast(broadcast, stats, run, logElsewhere);
  if (camera) camera->close();
  if (microphone) microphone->close();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();

  if (run.failed()) {
    std::fprintf(stderr, "%s\n", failureText(run, broadcast).c_str());
    return 1;
  }
  const bool recordingStopped = recordingFailed(broadcast, o);
  // A lost publication does not end the run; then not all of it was published.
  std::printf("%s %lld video frames (%dx%d) and %lld audio buffers in %.2f s\n",
              run.losses() > 0 ? "captured" : "published",
              static_cast<long long>(videoFrames.load()), width, height,
              static_cast<long long>(audioBuffers.load()), elapsed);
  return recordingStopped ? 1 : 0;
}

}  // namespace

// A log file grows by what this run appends, at most this much: a run of
// hours must not fill the disk.
constexpr uint64_t kLogFileMost = uint64_t{256} << 20;

// Sends the diagnostic log to `path` (appended), or nowhere when it is empty.
void redirectLog(const std::string& path) {
  std::shared_ptr<BoundedLogFile> file;
  if (!path.empty()) {
    std::FILE* opened = std::fopen(path.c_str(), "a");
    if (!opened) std::fprintf(stderr, "orbelle-publish: cannot write %s\n", path.c_str());
    if (opened) file = std::make_shared<BoundedLogFile>(opened, kLogFileMost);
  }
  setLogSink([file](std::string_view line) {
    if (file) file->write(line);
  });
}

// --start-at: waits for the start on the schedule's own policy, polling the
// wall clock once a second, so that a computer asleep through the start
// finds it missed rather than starting late. Then --stop-at becomes the
// run's length. Answers the exit status when the run ends here, else -1.
int waitForStart(Options& o) {
  const QDateTime armed = QDateTime::currentDateTime();
  QDateTime start = armed;
  if (!o.startAt.empty()) {
    Schedule schedule;
    schedule.kind = Schedule::Kind::Once;
    schedule.once = *momentFromText(o.startAt, armed);
    const std::string when = schedule.once.toString(Qt::ISODate).toStdString();
    if (schedule.once.secsTo(armed) > SchedulePolicy::kGrace.count()) {
      std::fprintf(stderr, "orbelle-publish: --start-at %s is past\n", when.c_str());
      return 2;
    }
    std::fprintf(stderr, "orbelle-publish: waiting to start at %s\n", when.c_str());
    SchedulePolicy policy(schedule, [] { return QDateTime::currentDateTime(); });
    for (;;) {
      const SchedulePolicy::Decision d = policy.poll(false);
      if (d.action == SchedulePolicy::Action::Missed) {
        std::fprintf(stderr,
                     "orbelle-publish: the start at %s was missed (the computer was asleep "
                     "then); it is not run late\n",
                     when.c_str());
        return 1;
      }
      if (d.action == SchedulePolicy::Action::Start) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    start = QDateTime::currentDateTime();
  }
  if (!o.stopAt.empty()) {
    const QDateTime stop = *momentFromText(o.stopAt, start);
    const qint64 ms = start.msecsTo(stop);
    if (ms <= 0) {
      std::fprintf(stderr, "orbelle-publish: --stop-at %s is not after the start\n",
                   stop.toString(Qt::ISODate).toStdString().c_str());
      return 2;
    }
    o.frames.reset();
    o.seconds = static_cast<double>(ms) / 1000.0;
    o.realtime = true;
  }
  return -1;
}

// --check: each output's line, the channel first; status 1 when one failed.
int checkOutputs(const Options& o) {
  PublicationPlan channel;
  channel.address = o.session.cStreamName;
  std::vector<PublicationPlan> plans{channel};
  plans.insert(plans.end(), o.destinations.begin(), o.destinations.end());
  CheckLimits limits;
  limits.caFile = o.session.caFile;
  bool all = true;
  for (const OutputCheck& c : orbelle::checkOutputs(plans, limits)) {
    all = all && c.passed();
    std::printf("%s (%s): %s\n", c.name.empty() ? "channel" : c.name.c_str(),
                c.shownAddress.c_str(), c.summary().c_str());
  }
  std::fflush(stdout);
  return all ? 0 : 1;
}

int main(int argc, char** argv) {
  // A file size limit fails the write that reaches it (the recording, the
  // FLV file, a library's cache), which is then said; it does not end the run
  // unexplained.
  std::signal(SIGXFSZ, SIG_IGN);
  Options o = parse(argc, argv);
  if (!o.startAt.empty() || !o.stopAt.empty()) {
    if (const int status = waitForStart(o); status >= 0) return status;
  }
  // The per-picture log lines would bury the figures.
  const bool logElsewhere = o.stats || !o.logPath.empty();
  if (logElsewhere) redirectLog(o.logPath);
  if (o.listDevices) return listDevices();
  if (o.check) return checkOutputs(o);
  if (o.video.rfind("device:", 0) == 0 || o.audio.rfind("device:", 0) == 0)
    return publishDevices(o, logElsewhere);
  const bool hasVideo = o.video != "none";
  const bool hasAudio = o.audio != "none";
  const int64_t frameLimit =
      o.frames ? *o.frames : static_cast<int64_t>(*o.seconds * o.session.pFps + 0.5);
  const int64_t durationNs = frameLimit * kNs / o.session.pFps;

  std::ifstream raw;
  if (o.video.rfind("raw:", 0) == 0) {
    raw.open(o.video.substr(4), std::ios::binary);
    if (!raw) {
      std::fprintf(stderr, "orbelle-publish: cannot read %s\n", o.video.substr(4).c_str());
      return 1;
    }
  }

  Broadcast::Plan plan;
  plan.address = o.session.cStreamName;
  plan.settings = o.session;
  plan.settings.hasVideo = hasVideo;
  plan.settings.hasAudio = hasAudio;
  plan.recordingPath = o.record;
  plan.destinations = o.destinations;
  // Synthetic sources have no capture queue to drop from: no captureDrops.

  Run run(o.session.cStreamName);
  Broadcast broadcast(run.events());
  if (!broadcast.startStream(std::move(plan))) {
    const std::string why = run.startFailure();
    std::fprintf(stderr, "%s\n",
                 why.empty() ? "Nothing to publish: no video and no audio." : why.c_str());
    return 1;
  }

  const auto started = Clock::now();
  StatsPrinter stats(o.stats, broadcast, !o.record.empty());
  std::atomic<int64_t> videoFrames{0}, audioBuffers{0};
  // The sources still feeding the broadcast; the last one to end wakes the
  // main thread.
  std::atomic<int> sourcesRunning{2};
  // Without --realtime nothing else keeps the two sources together.
  MediaOrder order;
  auto sourceEnded = [&](MediaOrder::Source source) {
    order.end(source);
    --sourcesRunning;
    run.poke();
  };

  // Feeds the broadcast as a capture thread does: while the publication is
  // lost, the pictures keep coming and drive its retries.
  std::thread videoThread([&] {
    if (hasVideo) {
      MemoryPixelBuffer picture(o.session.pWidth, o.session.pHeight);
      for (int64_t i = 0; i < frameLimit && !run.failed(); ++i) {
        int64_t stamp = i * kNs / o.session.pFps;
        if (o.realtime) {
          std::this_thread::sleep_until(started + std::chrono::nanoseconds(stamp));
          stamp = captureClockNs(started);
        } else {
          order.feedFrom(MediaOrder::kVideo, stamp);
        }
        if (raw.is_open()) {
          auto* bytes = reinterpret_cast<char*>(picture.mutableBaseAddress());
          if (!raw.read(bytes, picture.size())) {
            raw.clear();
            raw.seekg(0);
            if (!raw.read(bytes, picture.size())) {
              run.fail("orbelle-publish: the raw file holds no whole frame");
              break;
            }
          }
        } else {
          drawTestPicture(picture, i);
        }
        SampleBuffer times;
        times.presentationTime = times.decodeTime = QTTime{stamp, kNs, 1};
        times.duration = QTTime{kNs / o.session.pFps, kNs, 1};
        times.numberOfSamples = 1;
        broadcast.streamVideoFrame(picture, times);
        ++videoFrames;
      }
    }
    sourceEnded(MediaOrder::kVideo);
  });

  std::thread audioThread([&] {
    for (int64_t sample = 0; hasAudio && sample * kNs / o.audioRate < durationNs && !run.failed();
         sample += o.audioSamples) {
      // A sound card's clock is its sample counter: each buffer is stamped
      // with the time of its first sample on the shared capture clock, and
      // handed over once it is full.
      const int64_t stamp = sample * kNs / o.audioRate;
      if (o.realtime) {
        const int64_t filled = (sample + o.audioSamples) * kNs / o.audioRate;
        std::this_thread::sleep_until(started + std::chrono::nanoseconds(filled));
      } else {
        order.feedFrom(MediaOrder::kAudio, stamp);
      }
      const SampleBuffer buffer = makeToneBuffer(o.audioFormat, o.audioRate, o.audioChannels,
                                                 o.audioSamples, sample, QTTime{stamp, kNs, 1});
      broadcast.streamAudioFrame(buffer);
      ++audioBuffers;
    }
    sourceEnded(MediaOrder::kAudio);
  });

  run.follow([&] { return sourcesRunning.load() == 0; }, std::nullopt, logElsewhere);
  // A failed run ends here with a source possibly waiting for the other.
  order.stop();
  videoThread.join();
  audioThread.join();
  endBroadcast(broadcast, stats, run, logElsewhere);
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();

  if (run.failed()) {
    std::fprintf(stderr, "%s\n", failureText(run, broadcast).c_str());
    return 1;
  }
  const bool recordingStopped = recordingFailed(broadcast, o);
  // A lost publication does not end the run; then not all of it was published.
  std::printf("%s %lld video frames and %lld audio buffers in %.2f s\n",
              run.losses() > 0 ? "captured" : "published",
              static_cast<long long>(videoFrames.load()),
              static_cast<long long>(audioBuffers.load()), elapsed);
  return recordingStopped ? 1 : 0;
}
