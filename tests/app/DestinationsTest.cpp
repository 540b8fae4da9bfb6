// The destinations' setting: its JSON read and written, and the checks that
// an address and an entry pass before they are kept.

#include "app/Destinations.h"

#include <gtest/gtest.h>

#include <set>

namespace orbelle {
namespace {

struct AddressCase {
  const char* name;
  const char* address;
  const char* problemStart;  // empty: accepted
};

const AddressCase kAddresses[] = {
    {"plain rtmp", "rtmp://live.example.org/app", ""},
    {"rtmps with a port", "rtmps://live-api-s.example.com:443/rtmp", ""},
    {"IPv4 and a two-segment application", "rtmp://127.0.0.1:1935/live/inst1", ""},
    {"IPv6 in brackets", "rtmp://[::1]:1935/live", ""},
    {"a trailing slash", "rtmp://a.example/live/", ""},
    {"scheme in capitals", "RTMP://a.example/live", ""},
    {"rtmps in capitals", "RTMPS://a.example:443/app", ""},
    {"scheme in mixed case", "RtMpS://a.example/app", ""},
    {"empty", "", "The address is empty"},
    {"http", "http://a.example/live", "Only rtmp:// and rtmps://"},
    {"srt", "srt://a.example:9000", "Only rtmp:// and rtmps://"},
    {"no scheme", "a.example/live", "Only rtmp:// and rtmps://"},
    {"no scheme, a port", "a.example:1935/live", "Only rtmp:// and rtmps://"},
    {"an absolute file path", "/home/me/.bashrc", "Only rtmp:// and rtmps://"},
    {"a relative file path", "out/live.flv", "Only rtmp:// and rtmps://"},
    {"a file address", "file:///tmp/live.flv", "Only rtmp:// and rtmps://"},
    {"file: without slashes", "file:live.flv", "Only rtmp:// and rtmps://"},
    {"one slash after the scheme", "rtmp:/a.example/live", "Only rtmp:// and rtmps://"},
    {"rtmpt", "rtmpt://a.example/live", "Only rtmp:// and rtmps://"},
    {"rtmpe", "rtmpe://a.example/live", "Only rtmp:// and rtmps://"},
    {"udp", "udp://127.0.0.1:9000", "Only rtmp:// and rtmps://"},
    {"pipe", "pipe:1", "Only rtmp:// and rtmps://"},
    {"rtmp inside a path", "cache:rtmp://a.example/live", "Only rtmp:// and rtmps://"},
    {"no application", "rtmp://a.example", "The address is not of the form"},
    {"no application, a bare slash", "rtmp://a.example:1935/", "The address is not of the form"},
    {"no host", "rtmp:///live", "The address is not of the form"},
    {"port out of range", "rtmp://a.example:70000/live", "The port must be"},
    {"port zero", "rtmp://a.example:0/live", "The port must be"},
    {"a user name", "rtmp://me:pw@a.example/live", "The address must not carry a user name"},
    {"a query", "rtmp://a.example/live?key=1", "The address must not carry a query"},
    {"a space", "rtmp://a.example/my live", "The address holds a space"},
    {"a control character", "rtmp://a.example/live\x01", "The address holds a space"},
    {"a host ending in a dot-dash", "rtmp://a-/live", "The address is not of the form"},
};

TEST(DestinationAddress, TableOfAcceptedAndRefusedForms) {
  for (const AddressCase& c : kAddresses) {
    const QString problem = addressProblem(QString::fromUtf8(c.address));
    if (*c.problemStart == '\0') {
      EXPECT_EQ(problem, QString()) << c.name;
    } else {
      EXPECT_TRUE(problem.startsWith(QString::fromUtf8(c.problemStart)))
          << c.name << ": " << problem.toStdString();
    }
  }
}

// The scheme goes to the broadcast in lower case, the rest as written.
TEST(DestinationAddress, SchemeLowerCasedForTheBroadcast) {
  const std::pair<const char*, const char*> cases[] = {
      {"rtmp://a.example/live", "rtmp://a.example/live"},
      {"RTMP://a.example/live", "rtmp://a.example/live"},
      {"RTMPS://Live.Example:443/App", "rtmps://Live.Example:443/App"},
      {"RtMpS://a.example/app/Inst1", "rtmps://a.example/app/Inst1"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(publishableAddress(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
}

struct WarningCase {
  const char* name;
  const char* address;
  bool warned;
};

// A key pasted into the address is warned about; an application's path is
// not, however many parts it has.
TEST(DestinationAddress, AKeyLookingEndIsWarnedAbout) {
  const WarningCase cases[] = {
      {"Twitch key", "rtmp://live.twitch.tv/app/live_123456789_AbCdEfGhIjKlMnOp", true},
      {"Twitch key, short random part", "rtmp://live.twitch.tv/app/live_1234_Ab1", true},
      {"YouTube key", "rtmp://a.rtmp.youtube.com/live2/ab12-cd34-ef56-gh78-ij90", true},
      {"YouTube key, letters only", "rtmp://a.rtmp.youtube.com/live2/abcd-efgh-ijkl-mnop", true},
      {"Facebook key", "rtmps://live-api-s.facebook.com:443/rtmp/FB-1234567890-0-AbCdEfGh", true},
      {"hexadecimal key", "rtmp://a.example/live/0123456789abcdef0123", true},
      {"mixed key under a trailing slash", "rtmp://a.example/live/sk_9fQ2LmXp8ZtR4vWy/", true},
      {"key query", "rtmp://a.example/live?key=abc", true},
      {"stream key query", "rtmp://a.example/live?streamKey=abc", true},
      {"plain application", "rtmp://a.example/live", false},
      {"numbered application", "rtmp://a.rtmp.youtube.com/live2", false},
      {"application and instance", "rtmp://127.0.0.1:1935/app/inst1", false},
      {"Facebook's application", "rtmps://live-api-s.facebook.com:443/rtmp/", false},
      {"a long application name", "rtmp://a.example/broadcast_live_transcoder", false},
      {"a name and a year", "rtmp://a.example/live/backup-stream-2024", false},
      {"camel case", "rtmp://a.example/LiveEventsChannel", false},
      {"a short stream name", "rtmp://a.example/live/demo_1001", false},
      {"no path", "rtmp://a.example", false},
      {"empty", "", false},
  };
  for (const WarningCase& c : cases) {
    const QString warning = addressWarning(QString::fromUtf8(c.address));
    EXPECT_EQ(!warning.isEmpty(), c.warned) << c.name << ": " << warning.toStdString();
  }
}

struct EntryCase {
  const char* name;
  DestinationEntry entry;
  const char* key;
  const char* problem;  // exact; empty: accepted
};

TEST(DestinationEntry, ANameAnAddressAndAKeyAreNeeded) {
  const EntryCase cases[] = {
      {"complete", {"i", "Twitch", "rtmp://a.example/app", true}, "k", ""},
      {"no name", {"i", "  ", "rtmp://a.example/app", true}, "k", "A destination needs a name."},
      {"no key",
       {"i", "Twitch", "rtmp://a.example/app", true},
       "",
       "Twitch: the stream key is empty."},
      {"bad address, named",
       {"i", "Twitch", "ftp://a.example/app", true},
       "k",
       "Twitch: Only rtmp:// and rtmps:// addresses can be published to: enter it as "
       "rtmp://host[:port]/app "
       "or rtmps://host[:port]/app."},
  };
  for (const EntryCase& c : cases) {
    EXPECT_EQ(destinationProblem(c.entry, QString::fromUtf8(c.key)), QString::fromUtf8(c.problem))
        << c.name;
  }
}

TEST(DestinationList, WrittenAndReadBack) {
  const std::vector<DestinationEntry> entries = {
      {"0123456789abcdef", QString::fromUtf8("Caf\xC3\xA9 \"quoted\" <&>"),
       "rtmps://a.example:443/app", true},
      {"fedcba9876543210", "Off one", "rtmp://127.0.0.1/live", false, "mp3"},
  };
  const QString text = writeDestinations(entries);
  EXPECT_EQ(parseDestinations(text), entries);
  EXPECT_EQ(writeDestinations({}), QStringLiteral("[]"));
  EXPECT_TRUE(parseDestinations(QStringLiteral("[]")).empty());
}

struct ParseCase {
  const char* name;
  const char* text;
  size_t count;
};

TEST(DestinationList, MalformedTextReadsAsLittleAsItSays) {
  const ParseCase cases[] = {
      {"empty text", "", 0},
      {"not JSON", "rtmp://a/b", 0},
      {"an object, not an array", R"({"id":"a"})", 0},
      {"an element without id is left out", R"([{"name":"x"},{"id":"b","name":"y"}])", 1},
      {"non-object elements are left out", R"([1,"two",null,{"id":"c"}])", 1},
      {"more than the screen has room for",
       R"([{"id":"1"},{"id":"2"},{"id":"3"},{"id":"4"},{"id":"5"}])",
       static_cast<size_t>(kMaxDestinations)},
  };
  for (const ParseCase& c : cases)
    EXPECT_EQ(parseDestinations(QString::fromUtf8(c.text)).size(), c.count) << c.name;
  // Absent "on" reads as on; the sound, absent (a setting from before it was
  // chosen) or unknown, as AAC-LC.
  EXPECT_TRUE(parseDestinations(QStringLiteral(R"([{"id":"a"}])")).at(0).on);
  for (const char* text : {R"([{"id":"a"}])", R"([{"id":"a","sound":"opus"}])"})
    EXPECT_EQ(parseDestinations(QString::fromUtf8(text)).at(0).sound, QStringLiteral("aac"));
  EXPECT_EQ(parseDestinations(QStringLiteral(R"([{"id":"a","sound":"mp3"}])")).at(0).sound,
            QStringLiteral("mp3"));
}

TEST(DestinationList, NewIdsAreSixteenHexDigitsAndDiffer) {
  std::set<QString> ids;
  for (int i = 0; i < 100; ++i) {
    const QString id = newDestinationId();
    EXPECT_EQ(id.size(), 16);
    EXPECT_TRUE(ids.insert(id).second);
  }
}

}  // namespace
}  // namespace orbelle
