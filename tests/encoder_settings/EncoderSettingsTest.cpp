// The encoder settings as a broadcast session receives them.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/SettingsStore.h"
#include "encoder_settings/EncoderSettings.h"
#include "engine/QAVStream.h"
#include "support/NginxRtmp.h"
#include "support/Recording.h"
#include "tests/engine/EngineTestUtil.h"

namespace orbelle {
namespace {

// Checks how stored setting texts become the values a QAVStream session holds, and that two other
// sources of those values agree with them. The first two tests fill a SettingsStore with the
// defaults, lay a few texts over them, run applyEncoderSettings on a new session and read the
// result back through its getters. The third feeds command-line option values through the rows of
// encoderSettings(). The last two compare the bundled file with defaultEncoderSettings(), then
// record a short video to see what key-frame spacing those defaults give in libx264.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// What the session holds, in the order of this struct's names.
using Received = std::array<int32_t, 12>;
// Must keep the order in which received() fills the array: a failed comparison looks up its name
// here by the same index.
constexpr const char* kReceivedNames[] = {
    "preset", "profile", "tune",    "bframes",        "parallel",          "ref_frames",
    "level",  "cabac",   "deblock", "deblock_filter", "keyframe_interval", "adaptive_bitrate"};

// The adaptive switch is a bool in the session and becomes 1 or 0 here, so that one integer array
// can hold the whole result.
Received received(const QAVStream& s) {
  return {s.preset(),
          s.profile(),
          s.tune(),
          s.bframes(),
          s.parallel(),
          s.ref_frames(),
          s.level(),
          s.cabac(),
          s.deblock(),
          s.deblock_filter(),
          s.keyframe_interval(),
          s.adaptiveBitrate() ? 1 : 0};
}

// An empty `stored` map tests the defaults alone; `expected` follows the order of kReceivedNames.
struct Case {
  const char* name;
  std::map<QString, QString> stored;  // over the defaults
  Received expected;
};

// Reference frames and the key-frame interval are stored as positions from 0 but reach the session
// as counts from 1. Stored "3" therefore arrives as 4 and "32" as 33, while the other numbers
// arrive as stored.
TEST(ApplyEncoderSettings, EachSettingReachesItsOwnSetterCountsStartingAtOne) {
  // The edge cases depend on when the 1 is added. "-1" reference frames give 0, text without a
  // number gives 0 + 1 = 1, and 2147483647 stays at kMax instead of overflowing. Wrapping
  // "4294967299" to 32 bits would give 3, so the last case tells holding from wrapping.
  const Case cases[] = {
      {"the defaults: reference frames 3 and key-frame interval 1 give 4 and 2 s; adaptive off",
       {},
       {5, 2, 1, 3, 1, 4, 12, 1, 1, 6, 2, 0}},
      {"reference frames 3 and key-frame interval 32 give 4 and 33",
       {{"keyframe_interval", "32"}, {"adaptive_bitrate", "1"}},
       {5, 2, 1, 3, 1, 4, 12, 1, 1, 6, 33, 1}},
      {"every setting different",
       {{"preset", "9"},
        {"profile", "0"},
        {"tune", "5"},
        {"bframes", "16"},
        {"parallel", "0"},
        {"ref_frames", "15"},
        {"level", "15"},
        {"cabac", "0"},
        {"deblock", "0"},
        {"deblock_filter", "12"},
        {"keyframe_interval", "0"},
        {"adaptive_bitrate", "0"}},
       {9, 0, 5, 16, 0, 16, 15, 0, 0, 12, 1, 0}},
      {"text without a number reads as position 0",
       {{"preset", "abc"},
        {"profile", ""},
        {"tune", "x1"},
        {"bframes", "-"},
        {"parallel", " "},
        {"ref_frames", "abc"},
        {"level", "."},
        {"cabac", "yes"},
        {"deblock", "on"},
        {"deblock_filter", "six"},
        {"keyframe_interval", ""},
        {"adaptive_bitrate", "on"}},
       {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}},
      {"leading space, signs and trailing text",
       {{"preset", " +7"}, {"ref_frames", "-1"}, {"keyframe_interval", "9 s"}, {"level", "\t10x"}},
       {7, 2, 1, 3, 1, 0, 10, 1, 1, 6, 10, 0}},
      {"numbers beyond 32 bits are held at the nearest 32-bit value, not wrapped",
       {{"preset", "4294967299"},
        {"profile", "-4294967296"},
        {"ref_frames", "2147483647"},
        {"keyframe_interval", "99999999999999999999999"}},
       {kMax, kMin, 1, 3, 1, kMax, 12, 1, 1, 6, kMax, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsStore settings(SettingsStore::Location{});
    // No settings file is read here, so the defaults are put in by hand. They must go in before
    // the case's own texts, which would otherwise be overwritten.
    for (const auto& key : SettingsStore::kKeys)
      *settings.value(key.key) = QString::fromLatin1(key.fallback);
    for (const auto& [key, text] : c.stored) *settings.value(key) = text;

    QAVStream session;
    applyEncoderSettings(session, settings);

    const Received got = received(session);
    // Comparing element by element names the setting that differs, and lets one run report several
    // of them.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.expected[i]) << kReceivedNames[i];
  }
}

// The sound codec is stored as its name; a name the program does not know,
// or none, is MP3.
TEST(ApplyEncoderSettings, AudioCodecIsReadByName) {
  struct Row {
    const char* name;
    const char* stored;
    AudioCodec expected;
  };
  // Spaces and capitals do not matter in a stored name. "1" is AAC's position in the sheet's menu,
  // but as stored text it is just another unknown name.
  const Row rows[] = {
      {"mp3", "mp3", AudioCodec::MP3},
      {"aac", "aac", AudioCodec::AAC},
      {"written by hand in capitals with spaces", " AAC ", AudioCodec::AAC},
      {"an unknown codec", "opus", AudioCodec::MP3},
      {"a list position", "1", AudioCodec::MP3},
      {"empty", "", AudioCodec::MP3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SettingsStore settings(SettingsStore::Location{});
    for (const auto& key : SettingsStore::kKeys)
      *settings.value(key.key) = QString::fromLatin1(key.fallback);
    *settings.value(QStringLiteral("audio_codec")) = QString::fromLatin1(r.stored);
    QAVStream session;
    // The other codec first: the setting must be written, not left as it was.
    session.setAudioCodec(r.expected == AudioCodec::AAC ? AudioCodec::MP3 : AudioCodec::AAC);
    applyEncoderSettings(session, settings);
    EXPECT_EQ(session.audioCodec(), r.expected);
  }
}

// orbelle-publish's options come from the same rows: each gives the
// session's own value, and a value the option does not take is refused with
// the reason.
TEST(EncoderSettingOptions, EachOptionGivesTheSessionItsOwnValue) {
  // `why` is the exact message expected after a refusal, and is empty when the value is taken.
  struct Row {
    const char* name;
    const char* option;
    const char* value;
    bool taken;
    const char* why;
  };
  // Options are stricter than stored texts: a stored "9 s" reads as 9, but "3x" is refused here.
  // Numbers beyond 32 bits are refused too, where a stored one is held at the limit.
  const Row rows[] = {
      {"reference frames are a count, not a position", "ref-frames", "4", true, ""},
      {"the key-frame interval is in seconds", "keyframe-interval", "2", true, ""},
      {"a switch takes any number, 0 is off", "adaptive", "1", true, ""},
      {"a codec by its name", "audio-codec", "aac", true, ""},
      {"an unknown codec", "audio-codec", "opus", false, "bad --audio-codec"},
      {"a number with trailing text", "preset", "3x", false, "not a whole number: 3x"},
      {"nothing", "bframes", "", false, "not a whole number: "},
      {"beyond 32 bits is refused, not wrapped", "level", "4294967299", false,
       "not a whole number: 4294967299"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const EncoderSetting* row = nullptr;
    // A setting may have no option name, so that is checked before the names are compared.
    for (const EncoderSetting& candidate : encoderSettings())
      if (candidate.option && optionName(candidate) == r.option) row = &candidate;
    // Stops the test when no row has this option, before the null pointer is dereferenced below.
    ASSERT_TRUE(row) << r.option;
    QAVStream::Settings session = defaultEncoderSettings();
    std::string why;
    EXPECT_EQ(takeOptionValue(*row, session, r.value, &why), r.taken);
    EXPECT_EQ(why, r.why);
    if (!r.taken) continue;
    const std::string option = r.option;
    // Reference frames "4" arrive as 4, without the 1 that is added to a stored position; the
    // key-frame interval of "2" seconds likewise stays 2.
    if (option == "ref-frames") {
      EXPECT_EQ(session.ref_frames, 4);
    } else if (option == "keyframe-interval") {
      EXPECT_EQ(session.keyframe_interval, 2);
    } else if (option == "adaptive") {
      EXPECT_TRUE(session.adaptiveBitrate);
    } else if (option == "audio-codec") {
      EXPECT_EQ(session.audioCodec, AudioCodec::AAC);
    }
  }
}

// The file shipped beside the program, written from the table at build
// time, holds exactly the settings' defaults (all but the password, which
// lives in the keyring), and the headless publisher starts from the same
// values.
TEST(DefaultSettings, BundledFileAndPublisherDefaultsAreTheTables) {
  // Only the second path, the bundled file's, is given, so no user's file can change what is
  // compared.
  SettingsStore bundled(
      SettingsStore::Location{QString(), QStringLiteral(ORBELLE_BUNDLED_SETTINGS)});
  bundled.readXmlSettings();
  for (const auto& key : SettingsStore::kKeys) {
    if (std::string_view(key.key) == "password") continue;
    EXPECT_EQ(bundled.value(QLatin1String(key.key))->toStdString(), key.fallback) << key.key;
  }
  // One session goes through the stored texts and the other takes the ready-made struct. Equal
  // results show that adding 1 to the stored positions matches the counts in
  // defaultEncoderSettings().
  QAVStream fromFile, fromDefaults;
  applyEncoderSettings(fromFile, bundled);
  fromDefaults.setSettings(defaultEncoderSettings());
  EXPECT_EQ(received(fromFile), received(fromDefaults));
  EXPECT_EQ(fromFile.audioCodec(), AudioCodec::MP3);
  EXPECT_EQ(fromDefaults.audioCodec(), AudioCodec::MP3);
}

// With the bundled settings a viewer who joins waits at most two seconds for
// a picture: libx264 is given a key frame every 2 x fps pictures.
TEST(DefaultSettings, GiveAKeyFrameEveryTwoSeconds) {
  const std::string dir = test::makeTempDir("orbelle-defaults-");
  const std::string path = dir + "/defaults.flv";
  QAVStream::Settings v = defaultEncoderSettings();
  // At 30 pictures a second, the default interval of 2 seconds means a key frame every 60
  // pictures.
  v.hasVideo = true, v.pFps = 30, v.pWidth = 320, v.pHeight = 240, v.videoBitrate = 800;
  v.cStreamName = path;
  QAVStream s;
  s.setSettings(v);
  ASSERT_TRUE(s.startStream());
  // 200 pictures have key frames at 0, 60, 120 and 180, which is the count of four expected below.
  ASSERT_TRUE(test::feedPictures(s, 200));
  s.stopStream();

  const test::Recording rec = test::readRecording(path);
  ASSERT_TRUE(rec.opened) << rec.error;
  const test::RecordedStream* video = rec.find("video");
  ASSERT_TRUE(video);
  EXPECT_NE(test::x264OptionString(*video).find("keyint=60 keyint_min=30"), std::string::npos)
      << test::x264OptionString(*video);
  std::vector<int64_t> keys;
  for (const auto& p : video->packets)
    if (p.key) keys.push_back(p.pts);
  // B-frames shift every picture's time by the same reordering delay.
  ASSERT_EQ(keys.size(), 4u);
  // Times are in milliseconds: 60 pictures at 30 a second are 2000 apart. Only differences are
  // compared, so a constant delay does not matter.
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_EQ(keys[i] - keys[i - 1], 2000) << i;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orbelle
