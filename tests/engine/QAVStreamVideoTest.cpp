#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "engine/QAVStream.h"
#include "platform/Alert.h"
#include "support/LogCapture.h"
#include "support/NginxRtmp.h"
#include "support/Recording.h"
#include "support/SilentServer.h"
#include "tests/engine/EngineTestUtil.h"

namespace orbelle::test {
namespace {

using namespace std::chrono_literals;

// The handler is set through a free function and captures this, so the recorder must stay at one
// address and two must not overlap: the destructor of one would also remove the handler of the
// other. Tests declare it before the session so that it is destroyed after it.
class AlertRecorder {
 public:
  AlertRecorder() {
    setAlertHandler([this](const AlertRequest& r) { alerts.push_back(r); });
  }
  // An empty handler replaces the lambda, which would otherwise keep a pointer to a destroyed
  // recorder.
  ~AlertRecorder() { setAlertHandler({}); }
  std::vector<AlertRequest> alerts;
};

// Owns a directory for the length of a scope and deletes it with everything inside. Declare it
// before the session that writes there, so that the session is destroyed first.
class TempDir {
 public:
  TempDir() : path(makeTempDir("orbelle-engine-")) {}
  ~TempDir() { removeTree(path); }
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

TEST(QAVStreamVideo, PublishesH264OverRtmpWithAskedProfileLevelAndKeyFrames) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());
  QAVStream s;
  // The two flags ask for video and sound in that order, so this session carries video alone and
  // the recording must hold exactly one stream.
  configure(s, server.url("cam"), true, false, 640, 480, 30);
  s.setProfile(1);            // main
  s.setLevel(9);              // 3.2
  s.setKeyframe_interval(1);  // a key frame at least every 30 pictures
  ASSERT_TRUE(s.startStream());
  ASSERT_TRUE(feedPictures(s, 90));
  s.stopStream();
  // The recording is opened only once the server is down, so that nothing can still be writing to
  // it.
  server.stop();

  const Recording rec = readRecording(server.recordingPath("cam"));
  ASSERT_TRUE(rec.opened) << rec.error;
  ASSERT_EQ(rec.streams.size(), 1u);
  const RecordedStream& v = rec.streams[0];
  EXPECT_EQ(v.codec, "h264");
  EXPECT_EQ(v.width, 640);
  EXPECT_EQ(v.height, 480);
  // 77 is the number H.264 gives the Main profile, and level 32 means 3.2, so both prove that the
  // setter's table index was translated and not passed through.
  EXPECT_EQ(v.profile, 77);
  EXPECT_EQ(v.level, 32);
  // Every picture arrives, also those the encoder still held at stop.
  ASSERT_EQ(v.packets.size(), 90u);
  EXPECT_EQ(v.packets.front().dts, 0);
  EXPECT_TRUE(v.packets.front().key);
  std::vector<int64_t> keyPts;
  for (size_t i = 0; i < v.packets.size(); ++i) {
    if (i > 0) {
      EXPECT_GT(v.packets[i].dts, v.packets[i - 1].dts) << "packet " << i;
    }
    if (v.packets[i].key) keyPts.push_back(v.packets[i].pts);
  }
  // With 90 pictures and a key frame at least every 30, pictures 0, 30 and 60 are the fewest
  // possible. The encoder may add more at scene cuts, hence a lower bound and not an exact count.
  ASSERT_GE(keyPts.size(), 3u);
  // At 30 fps, 30 pictures last 1000 ms. FLV times are whole milliseconds, so rounding may add
  // one.
  for (size_t i = 1; i < keyPts.size(); ++i)
    EXPECT_LE(keyPts[i] - keyPts[i - 1], 1000 + 1) << "key frames more than 30 pictures apart";
  EXPECT_NE(x264OptionString(v).find("keyint=30 keyint_min=15"), std::string::npos);
}

// One row of the option table. Every text in present must occur in the encoder's option string and
// no text in absent may. The default values let a row leave out its trailing fields, and a profile
// or level of 0 means that it is not checked.
struct OptionCase {
  const char* name;
  std::function<void(QAVStream&)> set;
  std::vector<std::string> present = {};
  std::vector<std::string> absent = {};
  int profile = 0, level = 0;  // checked when non-zero
};

// What libx264 really received, read from the option string it writes into
// its first key frame and from the sequence parameters.
TEST(QAVStreamVideo, OptionTablesReachTheEncoder) {
  // x264's own choice: one and a half threads a core, at most one for every two rows of
  // macroblocks of the picture (240 rows here), so a machine with many cores sees the cap.
  const int autoThreads = std::min<int>(std::max(1u, std::thread::hardware_concurrency()) * 3 / 2,
                                        std::max(1, (240 + 15) / 16 / 2));
  const std::vector<OptionCase> cases = {
      {"preset 0 ultrafast",
       [](QAVStream& s) { s.setPreset(0), s.setTune(6); },
       {"analyse=0:0", "trellis=0", "aq=0"}},
      {"preset 2 veryfast",
       [](QAVStream& s) { s.setPreset(2), s.setTune(6); },
       {"rc_lookahead=10"}},
      {"preset 5 medium", [](QAVStream& s) { s.setPreset(5), s.setTune(6); }, {"rc_lookahead=40"}},
      {"preset 7 slower",
       [](QAVStream& s) { s.setPreset(7), s.setTune(6); },
       {"rc_lookahead=60", "trellis=2"}},
      {"preset 10 out of range keeps the encoder's own",
       [](QAVStream& s) { s.setPreset(10), s.setTune(6); },
       {"rc_lookahead=40"}},
      {"preset -1 out of range",
       [](QAVStream& s) { s.setPreset(-1), s.setTune(6); },
       {"rc_lookahead=40"}},
      {"tune 0 film",
       [](QAVStream& s) { s.setTune(0), s.setDeblock(0); },
       {"psy_rd=1.00:0.15", "deblock=1:-1:-1"}},
      {"tune 1 animation",
       [](QAVStream& s) { s.setTune(1), s.setDeblock(0); },
       {"psy_rd=0.40:0.00", "deblock=1:1:1"}},
      {"tune 2 grain",
       [](QAVStream& s) { s.setTune(2), s.setDeblock(0); },
       {"psy_rd=1.00:0.25", "deblock=1:-2:-2"}},
      {"tune 3 stillimage",
       [](QAVStream& s) { s.setTune(3), s.setDeblock(0); },
       {"psy_rd=2.00:0.70", "deblock=1:-3:-3"}},
      {"tune 4 fastdecode", [](QAVStream& s) { s.setTune(4); }, {"weightp=0"}},
      {"tune 5 zerolatency",
       [](QAVStream& s) { s.setTune(5); },
       {"sliced_threads=1", "mbtree=0"},
       {"rc_lookahead="}},
      {"tune 6 out of range",
       [](QAVStream& s) { s.setTune(6), s.setDeblock(0); },
       {"psy_rd=1.00:0.00", "deblock=1:0:0"}},
      {"profile 0 baseline",
       [](QAVStream& s) { s.setProfile(0); },
       {"cabac=0", "bframes=0"},
       {},
       66},
      {"profile 1 main", [](QAVStream& s) { s.setProfile(1); }, {"cabac=1"}, {}, 77},
      {"profile 2 high", [](QAVStream& s) { s.setProfile(2); }, {"8x8dct=1"}, {}, 100},
      {"profile 3 out of range", [](QAVStream& s) { s.setProfile(3); }, {}, {}, 100},
      {"level 0 is 1.0", [](QAVStream& s) { s.setLevel(0); }, {}, {}, 0, 10},
      {"level 7 is 3.0", [](QAVStream& s) { s.setLevel(7); }, {}, {}, 0, 30},
      {"level 15 is 5.2", [](QAVStream& s) { s.setLevel(15); }, {}, {}, 0, 52},
      {"deblock strength 0", [](QAVStream& s) { s.setDeblock_filter(0); }, {"deblock=1:-6:-6"}},
      {"deblock strength 12", [](QAVStream& s) { s.setDeblock_filter(12); }, {"deblock=1:6:6"}},
      {"deblock strength 13 out of range",
       [](QAVStream& s) { s.setTune(6), s.setDeblock_filter(13); },
       {"deblock=1:0:0"}},
      {"deblock off sets no strength",
       [](QAVStream& s) { s.setTune(6), s.setDeblock(0), s.setDeblock_filter(2); },
       {"deblock=1:0:0"},
       {"deblock=1:-4:-4"}},
      {"keyframe interval 1 at 30 fps",
       [](QAVStream& s) { s.setKeyframe_interval(1); },
       {"keyint=30 keyint_min=15"}},
      {"keyframe interval 3 at 30 fps",
       [](QAVStream& s) { s.setKeyframe_interval(3); },
       {"keyint=90 keyint_min=30"}},
      {"default keyframe interval 33", [](QAVStream&) {}, {"keyint=990 keyint_min=30"}},
      {"parallel 1 gives 6 threads", [](QAVStream& s) { s.setParallel(1); }, {"threads=6"}},
      {"parallel 0 lets the encoder choose",
       [](QAVStream& s) { s.setParallel(0); },
       {"threads=" + std::to_string(autoThreads) + " "}},
      {"video bit rate 500", [](QAVStream& s) { s.setVideoBitrate(500); }, {"bitrate=500"}},
      {"b-frames and references",
       [](QAVStream& s) { s.setBframes(2), s.setRef_frames(5); },
       {"bframes=2", "ref=5"}},
      {"cabac 1 under ultrafast", [](QAVStream& s) { s.setPreset(0), s.setCabac(1); }, {"cabac=1"}},
      {"cabac 0 leaves the preset's choice",
       [](QAVStream& s) { s.setPreset(0), s.setCabac(0); },
       {"cabac=0"}},
      {"fixed settings",
       [](QAVStream&) {},
       {"me=hex", "subme=5", "me_range=16", "chroma_me=0", "qpmin=10", "qpmax=51", "qpstep=4",
        "scenecut=40", "ip_ratio=1.41", "qcomp=0.60", "direct=1", "fast_pskip=1", "b_adapt=1"}},
  };

  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("case" + std::to_string(n++) + ".flv");
    QAVStream s;
    configure(s, path, true, false);
    c.set(s);
    StreamError error;
    ASSERT_TRUE(s.startStream(&error)) << error.localizedDescription;
    ASSERT_TRUE(feedPictures(s, 3));
    s.stopStream();
    const Recording rec = readRecording(path);
    ASSERT_TRUE(rec.opened) << rec.error;
    const std::string options = x264OptionString(rec.streams.at(0));
    ASSERT_FALSE(options.empty());
    for (const auto& p : c.present)
      EXPECT_NE(options.find(p), std::string::npos) << p << " not in: " << options;
    for (const auto& a : c.absent)
      EXPECT_EQ(options.find(a), std::string::npos) << a << " in: " << options;
    if (c.profile) {
      EXPECT_EQ(rec.streams[0].profile, c.profile);
    }
    if (c.level) {
      EXPECT_EQ(rec.streams[0].level, c.level);
    }
  }
}

TEST(QAVStreamSession, RefusedAddressFailsWithTheLibraryCodeAndAlertsOnlyOnAFirstStart) {
  // Nothing listens on this port, so the connection is refused at once and no timeout is involved.
  const int port = freeTcpPort();
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/x";
  for (bool reconnecting : {false, true}) {
    SCOPED_TRACE(reconnecting ? "reconnection attempt" : "first start");
    // Both recorder and session are new in each round, so the alert count starts from zero and the
    // first round's failure can't affect the second.
    AlertRecorder alerts;
    QAVStream s;
    configure(s, url, true, true);
    s.setIsDisconnected(reconnecting);
    StreamError error;
    EXPECT_FALSE(s.startStream(&error));
    EXPECT_EQ(error.domain, "myDomain");
    EXPECT_EQ(error.code, 400);
    // The session's own code is 400 for the failure as a whole. The library's number survives only
    // in the text, as a negative errno value: on Linux a refused connection reads "error: -111".
    EXPECT_EQ(error.localizedDescription,
              "Unable to open the stream output: error: " + std::to_string(AVERROR(ECONNREFUSED)));
    EXPECT_EQ(error.reason, "127.0.0.1:" + std::to_string(port) +
                                " refused the connection: is the stream server running?");
    if (reconnecting) {
      EXPECT_TRUE(alerts.alerts.empty());
    } else {
      ASSERT_EQ(alerts.alerts.size(), 1u);
      EXPECT_EQ(alerts.alerts[0].message, "ORBELLE 1.4 Error:");
      EXPECT_EQ(alerts.alerts[0].informativeText, error.localizedDescription);
    }
    // A failed session takes frames without work and stops without harm.
    EXPECT_TRUE(feedPictures(s, 1));
    s.stopStream();
  }
}

TEST(QAVStreamSession, NeitherVideoNorAudioBuildsNothing) {
  AlertRecorder alerts;
  TempDir dir;
  QAVStream s;
  configure(s, dir.file("none.flv"), false, false);
  StreamError error;
  EXPECT_FALSE(s.startStream(&error));
  // The false return comes with code 0, which sets "nothing to stream" apart from a failed start,
  // which reports 400.
  EXPECT_EQ(error.code, 0);
  EXPECT_TRUE(alerts.alerts.empty());
  EXPECT_FALSE(std::filesystem::exists(dir.file("none.flv")));
}

TEST(QAVStreamSession, StopIsIdempotentAndFramesAfterStopWriteNothing) {
  TempDir dir;
  {
    // A session that was never started has no encoder or output to close, and stopping it must
    // still work, even twice.
    QAVStream never;
    never.stopStream();
    never.stopStream();
  }
  const std::string path = dir.file("stop.flv");
  QAVStream s;
  configure(s, path, true, false);
  ASSERT_TRUE(s.startStream());
  ASSERT_TRUE(feedPictures(s, 10));
  s.stopStream();
  // The size is taken after the first stop, when the file is complete. A second stop that wrote
  // the file's ending again, or a late picture, would change it.
  const auto size = std::filesystem::file_size(path);
  s.stopStream();
  // The pictures continue from index 10, after the ten already sent, so their times do advance. It
  // is the stop that keeps them out, not the rule against times that stand still.
  EXPECT_TRUE(feedPictures(s, 5, 30, 10));
  EXPECT_EQ(std::filesystem::file_size(path), size);
  EXPECT_EQ(readRecording(path).streams.at(0).packets.size(), 10u);
}

TEST(QAVStreamSession, PictureThatDoesNotAdvanceIsDroppedNotFatal) {
  TempDir dir;
  const std::string path = dir.file("jitter.flv");
  QAVStream s;
  configure(s, path, true, false);
  ASSERT_TRUE(s.startStream());
  MemoryPixelBuffer picture(320, 240);
  // The times are in nanoseconds. The third is only 1 µs after the second and the fifth is 5 ms
  // before the fourth, so neither advances to a new picture. Both calls still return true, and
  // three of the five pictures are left in the file.
  const int64_t stamps[] = {0, kNs / 30, kNs / 30 + 1000, kNs / 15, kNs / 15 - 5'000'000};
  for (int64_t stamp : stamps) {
    SampleBuffer t;
    t.presentationTime = QTTime{stamp, kNs, 1};
    drawTestPicture(picture, stamp);
    StreamError error;
    EXPECT_TRUE(s.streamVideoFrame(&picture, &t, &error)) << error.localizedDescription;
  }
  s.stopStream();
  EXPECT_EQ(readRecording(path).streams.at(0).packets.size(), 3u);
}

// A clock that jitters back a little loses a picture; one that steps back
// further (a device restarted, a suspend) would hold every later picture
// behind those already sent, so the session ends and the owner reconnects.
TEST(QAVStreamSession, CaptureClockSteppingBackFarEndsTheSession) {
  struct Case {
    const char* name;
    bool video;
    int64_t backNs;
    bool ends;
  };
  const Case cases[] = {
      {"video back 0.5 s", true, kNs / 2, false},
      {"video back 2 s", true, 2 * kNs, true},
      {"sound back 0.5 s", false, kNs / 2, false},
      {"sound back 2 s", false, 2 * kNs, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    QAVStream s;
    configure(s, dir.file("back.flv"), c.video, !c.video);
    ASSERT_TRUE(s.startStream());
    MemoryPixelBuffer picture(320, 240);
    // Feeds one picture or one sound buffer at the given time, depending on the case. The tone's
    // sample position follows from the time: 10 ms gives 480, which is also the buffer's length,
    // so buffers fed 10 ms apart join without a gap. For video the same buffer only supplies the
    // time.
    auto feedAt = [&](int64_t ns, StreamError* error) {
      SampleBuffer t = makeToneBuffer(SampleFormat::Float32, 48000, 2, 480, ns * 48000 / kNs,
                                      QTTime{ns, kNs, 1});
      if (!c.video) return s.streamAudioFrame(t, error);
      drawTestPicture(picture, ns / 1000);
      return s.streamVideoFrame(&picture, &t, error);
    };
    const int64_t step = kNs / 100;  // every 10 ms: each a new picture or buffer
    // The last time fed is 3 s, so stepping back gives 2.5 s or 1 s. Both are still positive,
    // which leaves the size of the step as the only thing that differs.
    for (int64_t ns = 0; ns <= 3 * kNs; ns += step) ASSERT_TRUE(feedAt(ns, nullptr));

    // Capturing starts after the regular feed, so the count below covers the backward step alone.
    LogCapture log;
    StreamError error;
    const bool answered = feedAt(3 * kNs - c.backNs, &error);
    EXPECT_EQ(answered, !c.ends) << error.localizedDescription;
    EXPECT_EQ(s.isStreaming(), !c.ends);
    if (c.ends) {
      EXPECT_EQ(error.code, 400);
      EXPECT_EQ(error.localizedDescription, "Capture clock stepped back by more than one second");
      // The step is measured between start times, 3 s and 1 s. Measured from the end of the last
      // 10 ms sound buffer it would read 2.010. The count of 1 also requires that the message
      // isn't repeated.
      EXPECT_EQ(log.countPrefix(std::string("The ") + (c.video ? "video" : "audio") +
                                " capture clock stepped back 2.000 s"),
                1);
    }
    s.stopStream();
  }
}

// Rows padded as GStreamer pads them: the picture must not shear.
TEST(QAVStreamSession, ReadsPaddedRowsAtTheBuffersOwnPitch) {
  TempDir dir;
  const std::string path = dir.file("padded.flv");
  QAVStream s;
  configure(s, path, true, false, 320, 240);
  s.setPreset(0);
  ASSERT_TRUE(s.startStream());
  // A pixel takes two bytes, so 640 bytes of picture are followed by 64 of padding and each row
  // starts 704 bytes after the last.
  MemoryPixelBuffer padded(320, 240, 2 * 320 + 64);
  // Left half dark, right half bright, and the padding bright: a reader that
  // takes rows 640 bytes apart drifts into the padding and shears the edge.
  for (int y = 0; y < 240; ++y) {
    uint8_t* row = padded.mutableBaseAddress() + y * padded.bytesPerRow();
    // x counts bytes, not pixels, and runs on into the padding. The even byte is chroma, where 128
    // means no colour, and the odd byte is luma, 16 for black and 235 for white. The change at
    // byte 320 therefore falls at pixel 160.
    for (int x = 0; x < padded.bytesPerRow(); x += 2) {
      row[x] = 128;
      row[x + 1] = (x < 320) ? 16 : 235;
    }
  }
  for (int i = 0; i < 2; ++i) {
    const SampleBuffer t = videoTimes(i, 30);
    ASSERT_TRUE(s.streamVideoFrame(&padded, &t, nullptr));
  }
  s.stopStream();

  // Decode the first picture and look at the edge on the top and bottom rows.
  int opened = -1;
  const InputContextPtr in = openInput(path, &opened);
  ASSERT_EQ(opened, 0);
  avformat_find_stream_info(in.get(), nullptr);
  const AVCodec* dec = avcodec_find_decoder(in->streams[0]->codecpar->codec_id);
  CodecContextPtr ctx(avcodec_alloc_context3(dec));
  avcodec_parameters_to_context(ctx.get(), in->streams[0]->codecpar);
  ASSERT_EQ(avcodec_open2(ctx.get(), dec, nullptr), 0);
  PacketPtr pkt(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  bool decoded = false;
  // A decoder may take several packets before it returns a picture, so packets are sent until one
  // comes out. The packet is unreferenced after each send so that it can be filled again.
  while (!decoded && av_read_frame(in.get(), pkt.get()) >= 0) {
    avcodec_send_packet(ctx.get(), pkt.get());
    av_packet_unref(pkt.get());
    decoded = avcodec_receive_frame(ctx.get(), frame.get()) == 0;
  }
  // If the file ends first, a null packet tells the decoder that no more input follows, and it
  // then hands out what it was holding.
  if (!decoded) {
    avcodec_send_packet(ctx.get(), nullptr);
    decoded = avcodec_receive_frame(ctx.get(), frame.get()) == 0;
  }
  ASSERT_TRUE(decoded);
  // Columns 150 and 170 lie 10 pixels either side of the edge at 160, and the limits are loose, so
  // compression blur doesn't matter. Shear shows even at row 8: with rows taken 640 bytes apart it
  // would start at byte 5120, which is byte 192 of row 7, and column 150 would then read byte 492,
  // in the bright half.
  for (int y : {8, 120, 230}) {
    const uint8_t* row = frame->data[0] + y * frame->linesize[0];
    EXPECT_LT(row[150], 60) << "row " << y;
    EXPECT_GT(row[170], 200) << "row " << y;
  }
}

// A picture whose lock blocks until the test lets it go: holds a frame call
// inside the session.
class GatedPicture final : public PixelBuffer {
 public:
  GatedPicture(int w, int h) : picture_(w, h) { drawTestPicture(picture_, 0); }
  int width() const override { return picture_.width(); }
  int height() const override { return picture_.height(); }
  int bytesPerRow() const override { return picture_.bytesPerRow(); }
  const uint8_t* baseAddress() const override { return picture_.baseAddress(); }
  void lockBaseAddress() override {
    entered_.set_value();
    release_.get_future().wait();
  }
  std::future<void> entered() { return entered_.get_future(); }
  void release() { release_.set_value(); }

 private:
  MemoryPixelBuffer picture_;
  std::promise<void> entered_;
  std::promise<void> release_;
};

TEST(QAVStreamSession, StopWaitsForAFrameCallInProgress) {
  TempDir dir;
  const std::string path = dir.file("wait.flv");
  QAVStream s;
  configure(s, path, true, false);
  ASSERT_TRUE(s.startStream());
  ASSERT_TRUE(feedPictures(s, 5));

  GatedPicture gated(320, 240);
  auto entered = gated.entered();
  const SampleBuffer t = videoTimes(5, 30);
  auto frameCall =
      std::async(std::launch::async, [&] { return s.streamVideoFrame(&gated, &t, nullptr); });
  // Without this wait the stop could run before the frame call had begun, and there would be
  // nothing for it to wait for.
  entered.wait();
  // The stop needs its own thread because it is expected to block until the gate opens, and this
  // thread has to open it.
  auto stop = std::async(std::launch::async, [&] { s.stopStream(); });
  EXPECT_EQ(stop.wait_for(300ms), std::future_status::timeout) << "stop did not wait";
  // The gate must open before either result is collected: the frame call waits for it, and the
  // stop waits for the frame call.
  gated.release();
  EXPECT_TRUE(frameCall.get());
  stop.get();
  // The picture that was in flight made it out before the connection closed.
  EXPECT_EQ(readRecording(path).streams.at(0).packets.size(), 6u);
}

// Sound is encoded while a picture is inside its frame call: neither kind
// waits for the other's encoder.
TEST(QAVStreamSession, SoundEncodesWhileAPictureIsInItsFrameCall) {
  TempDir dir;
  const std::string path = dir.file("both.flv");
  QAVStream s;
  configure(s, path, true, true);
  ASSERT_TRUE(s.startStream());
  ASSERT_TRUE(feedPictures(s, 5));

  GatedPicture gated(320, 240);
  auto entered = gated.entered();
  const SampleBuffer t = videoTimes(5, 30);
  auto frameCall =
      std::async(std::launch::async, [&] { return s.streamVideoFrame(&gated, &t, nullptr); });
  entered.wait();
  const uint64_t before = s.counters().soundFramesEncoded;
  // Twenty buffers of 4800 samples at 48 kHz are 100 ms each, two seconds of sound in all, fed
  // while the picture is still held in its lock.
  for (int64_t i = 0; i < 20; ++i) {
    const SampleBuffer sound = makeToneBuffer(SampleFormat::Float32, 48000, 2, 4800, i * 4800,
                                              QTTime{i * kNs / 10, kNs, 1});
    ASSERT_TRUE(s.streamAudioFrame(sound, nullptr));
  }
  // The counter is compared before the release. Afterwards a rise would no longer show that sound
  // was encoded during the picture's call.
  EXPECT_GT(s.counters().soundFramesEncoded, before) << "sound waited for the picture";
  gated.release();
  EXPECT_TRUE(frameCall.get());
  s.stopStream();
}

TEST(QAVStreamSession, StalledServerFailsTheFrameCallAndStopCutsItShort) {
  NginxRtmp server;
  ASSERT_TRUE(server.running());

  // Both rounds share one server, paused in the middle and resumed at the end so that the next
  // round can connect. Each publishes under its own stream name.
  for (bool stopMeanwhile : {false, true}) {
    SCOPED_TRACE(stopMeanwhile ? "stop issued while blocked" : "deadline");
    QAVStream s;
    configure(s, server.url(stopMeanwhile ? "stall2" : "stall1"), true, false, 640, 480);
    s.setPreset(0);
    // A high bit rate fills the connection's buffers sooner, so the stall shows after fewer
    // pictures.
    s.setVideoBitrate(6000);
    // When stop is what cuts the write, the deadline is far beyond anything
    // the test waits: only the stop can have ended it.
    s.setIoTimeout(stopMeanwhile ? 600s : 2s);
    ASSERT_TRUE(s.startStream());
    ASSERT_TRUE(feedPictures(s, 10));
    server.pause();

    // Feed until the connection's buffers fill and a call blocks, then fails.
    using Clock = std::chrono::steady_clock;
    std::atomic<int64_t> callStartedMs{-1};  // -1: not inside a call
    // This and error are plain variables: the feeder alone writes them while it runs, and they are
    // read only after feeder.get(), which makes its writes visible here.
    int64_t longestCallMs = 0;
    StreamError error;
    auto msNow = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
          .count();
    };
    auto feeder = std::async(std::launch::async, [&] {
      MemoryPixelBuffer picture(640, 480);
      // Bounds the loop if no call ever fails, so the test ends with a failed check and does not
      // hang.
      const auto giveUp = Clock::now() + 90s;
      // Indexes 0 to 9 were fed before the pause, so the times carry on from 10.
      for (int64_t i = 10; Clock::now() < giveUp; ++i) {
        drawTestPicture(picture, i * 37);
        const SampleBuffer t = videoTimes(i, 30);
        const int64_t before = msNow();
        callStartedMs = before;
        const bool ok = s.streamVideoFrame(&picture, &t, &error);
        callStartedMs = -1;
        longestCallMs = std::max(longestCallMs, msNow() - before);
        // Both conditions are needed. A call that fails returns false, but once the session has
        // stopped, frame calls return true without doing work, and only isStreaming tells the
        // feeder to leave.
        if (!ok || !s.isStreaming()) return;
      }
    });

    if (stopMeanwhile) {
      // The frozen server holds the publication's thread in a write: once
      // pictures are being left out, the link has been stuck for seconds.
      while (feeder.wait_for(20ms) != std::future_status::ready) {
        if (s.counters().picturesNotSent > 0) break;
      }
      // Returns while the server is still frozen: the write in flight got
      // the stop's budget to finish, then was cut. The kernel may have made
      // room for it meanwhile (it compacts a full receive queue), and then
      // the call succeeded; either way the session has stopped.
      s.stopStream();
      feeder.get();
      EXPECT_TRUE(error.code == 0 || error.code == 400) << error.code;
      EXPECT_FALSE(s.isStreaming());
    } else {
      feeder.get();
      EXPECT_EQ(error.code, 400);
      // rfind with position 0 looks only at the start of the text, so this checks the prefix and
      // leaves the rest of the message open.
      EXPECT_EQ(error.localizedDescription.rfind("unable to write video frame to the stream", 0),
                0u);
      // Far below the 15 s default, far above anything the deadline allows.
      EXPECT_LT(longestCallMs, 10000) << "a write outlived its deadline";
      EXPECT_TRUE(feedPictures(s, 1, 30, 100000)) << "a broken session takes frames without work";
      s.stopStream();
    }
    server.resume();
  }
}

// A server that takes the connection and never answers: a start waits for
// it; a stop from another thread cuts the attempt, nothing is shown, and a
// session stopped before it started never connects.
TEST(QAVStreamSession, StopCutsAStartThatWaitsForTheServer) {
  SilentServer silent;
  ASSERT_GT(silent.port(), 0);
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(silent.port()) + "/live/x";
  // Declared outside both blocks, so it covers both sessions. A refused first start raises an
  // alert, but one ended by stopStream must not.
  AlertRecorder alerts;
  {
    QAVStream s;
    configure(s, url, true, true);
    s.setIoTimeout(600s);  // only the stop can end the wait
    StreamError error;
    auto start = std::async(std::launch::async, [&] { return s.startStream(&error); });
    // Once the server has seen the connection, the start is known to be under way. Stopping
    // earlier could test the case of the second block instead.
    silent.waitForConnections(1);
    s.stopStream();
    EXPECT_FALSE(start.get());
    EXPECT_EQ(error.code, 400);
    EXPECT_FALSE(s.isStreaming());
  }
  {
    QAVStream s;
    configure(s, url, true, true);
    // The stop is remembered: a later startStream on the same session fails with 400 without
    // reaching the network.
    s.stopStream();
    StreamError error;
    EXPECT_FALSE(s.startStream(&error));
    EXPECT_EQ(error.code, 400);
  }
  // The single connection belongs to the first block. A second would mean that the session stopped
  // in advance had still connected.
  EXPECT_EQ(silent.connections(), 1) << "a stopped session connected";
  EXPECT_TRUE(alerts.alerts.empty());
}

}  // namespace
}  // namespace orbelle::test
