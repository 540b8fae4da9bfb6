// The destinations' setting: its JSON read and written, and the checks that
// an address and an entry pass before they are kept.

#include "app/Destinations.h"

#include <gtest/gtest.h>

#include <set>

namespace orbelle {
namespace {

// One row of the address table. The problem is given as the start of the message only, so the rest
// of its wording can change without touching the table.
struct AddressCase {
  // Shown when a row fails, since all rows run inside one test and would otherwise be hard to tell
  // apart.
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
    {"http", "http://a.example/live", "Only rtmp://, rtmps:// and srt://"},
    {"an SRT listener", "srt://a.example:9000", ""},
    {"an SRT listener by number", "srt://127.0.0.1:9000", ""},
    {"an SRT listener at an IPv6 address", "srt://[::1]:9000", ""},
    {"srt in capitals", "SRT://a.example:9000", ""},
    {"srt with a trailing slash", "srt://a.example:9000/", ""},
    {"srt without a port", "srt://a.example", "An SRT address is srt://host:port"},
    {"srt with a path", "srt://a.example:9000/live", "An SRT address is srt://host:port"},
    {"srt with its options in a query", "srt://a.example:9000?passphrase=secretsecret",
     "The address must not carry a query: the stream id, passphrase and latency"},
    {"srt with a user name", "srt://me@a.example:9000", "The address must not carry a user name"},
    {"srt port out of range", "srt://a.example:65536", "The port must be"},
    {"srt port zero", "srt://a.example:0", "The port must be"},
    {"no scheme", "a.example/live", "Only rtmp://, rtmps:// and srt://"},
    {"no scheme, a port", "a.example:1935/live", "Only rtmp://, rtmps:// and srt://"},
    {"an absolute file path", "/home/me/.bashrc", "Only rtmp://, rtmps:// and srt://"},
    {"a relative file path", "out/live.flv", "Only rtmp://, rtmps:// and srt://"},
    {"a file address", "file:///tmp/live.flv", "Only rtmp://, rtmps:// and srt://"},
    {"file: without slashes", "file:live.flv", "Only rtmp://, rtmps:// and srt://"},
    {"one slash after the scheme", "rtmp:/a.example/live", "Only rtmp://, rtmps:// and srt://"},
    {"rtmpt", "rtmpt://a.example/live", "Only rtmp://, rtmps:// and srt://"},
    {"rtmpe", "rtmpe://a.example/live", "Only rtmp://, rtmps:// and srt://"},
    {"udp", "udp://127.0.0.1:9000", "Only rtmp://, rtmps:// and srt://"},
    {"pipe", "pipe:1", "Only rtmp://, rtmps:// and srt://"},
    {"rtmp inside a path", "cache:rtmp://a.example/live", "Only rtmp://, rtmps:// and srt://"},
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
    // Accepted rows need a comparison of their own. Every string starts with the empty string, so
    // the prefix check below would pass them whatever problem was returned.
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

// One row of the warning table. It records whether there is a warning, not what it says, so the
// wording is free to change.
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
    // The text becomes a yes or no before the comparison, and a failing row prints the warning it
    // got, which shows an unexpected one at once.
    EXPECT_EQ(!warning.isEmpty(), c.warned) << c.name << ": " << warning.toStdString();
  }
}

// The key stands beside the entry because destinationProblem takes the two as separate arguments.
// The row only borrows its texts, so a key built at run time must outlive the loop that reads it.
struct EntryCase {
  const char* name;
  DestinationEntry entry;
  const char* key;
  // Compared whole, unlike an address problem, so that the destination's name in front of the
  // message is checked as well.
  const char* problem;  // exact; empty: accepted
};

TEST(DestinationEntry, ANameAnAddressAndAKeyAreNeeded) {
  // The braces fill the entry in member order: id, name, address, on. Members left out keep their
  // defaults. A name of two spaces counts as no name, and its message has no "name: " in front,
  // while the later problems start with "Twitch: ".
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
       "Twitch: Only rtmp://, rtmps:// and srt:// addresses can be published to: enter it as "
       "rtmp://host[:port]/app, rtmps://host[:port]/app or srt://host:port."},
  };
  for (const EntryCase& c : cases) {
    EXPECT_EQ(destinationProblem(c.entry, QString::fromUtf8(c.key)), QString::fromUtf8(c.problem))
        << c.name;
  }
}

// A valid SRT entry but for the two values under test. The fixed name is why the expected problems
// begin with "Venue: ". Encryption and the stream id mark stay at their defaults, so a test that
// needs them sets them itself.
DestinationEntry srtEntry(const char* streamId, int latencyMs) {
  DestinationEntry e{"i", "Venue", "srt://a.example:9000", true};
  e.streamId = QString::fromUtf8(streamId);
  e.latencyMs = latencyMs;
  return e;
}

// For an SRT listener the key's field is its passphrase, which may be empty
// (a listener that asks for none) or 10 to 79 characters, as libsrt takes
// it; the stream id and the latency are checked with it.
TEST(DestinationEntry, AnSrtListenersPassphraseStreamIdAndLatencyAreChecked) {
  // These strings are named variables because the rows keep pointers into p79 and p80 until the
  // loop ends. A temporary's c_str() would dangle by then. The stream id is one character over the
  // limit of 512.
  const std::string longId(513, 'x'), p79(79, 'p'), p80(80, 'p');
  // Each range is tried on both sides of its ends: 9 and 10, then 79 and 80 characters for the
  // passphrase, 19 and 20, then 8000 and 8001 ms for the latency. A comparison off by one fails
  // one of these rows.
  const EntryCase cases[] = {
      {"no passphrase", srtEntry("", 120), "", ""},
      {"ten characters", srtEntry("", 120), "0123456789", ""},
      {"seventy-nine characters", srtEntry("", 120), p79.c_str(), ""},
      {"nine characters", srtEntry("", 120), "012345678",
       "Venue: The passphrase must be 10 to 79 characters long, or empty for a listener that "
       "asks for none."},
      {"eighty characters", srtEntry("", 120), p80.c_str(),
       "Venue: The passphrase must be 10 to 79 characters long, or empty for a listener that "
       "asks for none."},
      {"a stream id", srtEntry("#!::r=live/venue,m=publish", 120), "", ""},
      {"a stream id too long", srtEntry(longId.c_str(), 120), "",
       "Venue: The stream id must be at most 512 characters long."},
      {"a stream id with a line break", srtEntry("live\nvenue", 120), "",
       "Venue: The stream id holds a control character."},
      {"the least latency", srtEntry("", 20), "", ""},
      {"the most latency", srtEntry("", 8000), "", ""},
      {"too little latency", srtEntry("", 19), "",
       "Venue: The latency must be between 20 and 8000 ms."},
      {"too much latency", srtEntry("", 8001), "",
       "Venue: The latency must be between 20 and 8000 ms."},
  };
  for (const EntryCase& c : cases)
    EXPECT_EQ(destinationProblem(c.entry, QString::fromUtf8(c.key)), QString::fromUtf8(c.problem))
        << c.name;
}

// SRT's latency, whether it is encrypted and whether it has a stream id are
// kept in the list, the stream id itself never (listeners authenticate
// publishers by it: it is the keyring's); an RTMP destination's entry has
// none of them, and an SRT one without a passphrase or stream id keeps
// nothing in the keyring. A stream id an older version wrote is read.
TEST(DestinationList, AnSrtListenersSettingsAreWrittenAndReadBack) {
  // The odd word in the stream id occurs nowhere else in the entries, so finding it in the written
  // text can only mean the id leaked.
  DestinationEntry venue = srtEntry("publish:live:venue:zorkmid", 800);
  venue.encrypted = true;
  DestinationEntry open = srtEntry("", 120);
  open.id = "j";
  // The list holds copies: later changes to the expected entries touch neither venue nor open,
  // which are still used below.
  const std::vector<DestinationEntry> entries = {
      venue, open, {"k", "Twitch", "rtmp://a.example/app", true}};
  const QString text = writeDestinations(entries);
  // What should come back is the same list in the same order, with one difference: the first entry
  // has lost its stream id and gained the mark that it has one. The other two must return
  // unchanged.
  std::vector<DestinationEntry> read = entries;
  read[0].streamId.clear();
  read[0].hasStreamId = true;
  EXPECT_EQ(parseDestinations(text), read);
  // The pattern has no space after the colon and no quotes round the number, so it also pins the
  // compact form and the numeric type.
  EXPECT_TRUE(text.contains(QStringLiteral(R"("latency":800)"))) << text.toStdString();
  EXPECT_FALSE(text.contains(QStringLiteral("zorkmid"))) << text.toStdString();
  // The quotes are part of the search. Without them "hasstreamid", which is written, would match
  // too.
  EXPECT_FALSE(text.contains(QStringLiteral("\"streamid\""))) << text.toStdString();
  // Once only, for venue: the entry with an empty stream id must not be marked.
  EXPECT_EQ(text.count(QStringLiteral(R"("hasstreamid":true)")), 1) << text.toStdString();
  EXPECT_EQ(text.count(QStringLiteral("latency")), 2) << "RTMP has no latency";
  EXPECT_TRUE(keepsASecret(venue));
  EXPECT_FALSE(keepsASecret(open));
  // An RTMP destination keeps its stream key in the keyring, so it counts although it is neither
  // marked encrypted nor has a stream id.
  EXPECT_TRUE(keepsASecret(entries[2]));
  // This entry was read back, so its stream id is empty and the mark alone has to give the answer.
  EXPECT_TRUE(keepsAStreamId(read[0]));
  EXPECT_FALSE(keepsAStreamId(open));
  EXPECT_FALSE(keepsAStreamId(entries[2]));
  // Copied out of the list, because the list is a temporary that is gone after this statement.
  // at() throws if nothing was parsed, which fails the test instead of reading past the end.
  const DestinationEntry older =
      parseDestinations(
          QStringLiteral(
              R"([{"id":"a","address":"srt://h:1","streamid":"publish:live:venue:zorkmid"}])"))
          .at(0);
  EXPECT_EQ(older.streamId, QStringLiteral("publish:live:venue:zorkmid"));
  EXPECT_TRUE(keepsAStreamId(older));
  // An entry from before SRT reads with libsrt's own latency.
  EXPECT_EQ(
      parseDestinations(QStringLiteral(R"([{"id":"a","address":"srt://h:1"}])")).at(0).latencyMs,
      kSrtLatencyDefaultMs);
}

TEST(DestinationList, WrittenAndReadBack) {
  // The first name holds a two-byte letter, quotes and markup characters, which break if the
  // writer skips escaping or mistakes the encoding. The second entry differs from the defaults in
  // both its switch and its sound, so a field that was not written would show.
  const std::vector<DestinationEntry> entries = {
      {"0123456789abcdef", QString::fromUtf8("Caf\xC3\xA9 \"quoted\" <&>"),
       "rtmps://a.example:443/app", true},
      {"fedcba9876543210", "Off one", "rtmp://127.0.0.1/live", false, "mp3"},
  };
  const QString text = writeDestinations(entries);
  EXPECT_EQ(parseDestinations(text), entries);
  // An empty list is written as an empty array, not as empty text, though both read back as no
  // destinations.
  EXPECT_EQ(writeDestinations({}), QStringLiteral("[]"));
  EXPECT_TRUE(parseDestinations(QStringLiteral("[]")).empty());
}

// Only the number of entries that survive is checked here; the values given to absent fields are
// checked after the loop.
struct ParseCase {
  const char* name;
  const char* text;
  size_t count;
};

TEST(DestinationList, MalformedTextReadsAsLittleAsItSays) {
  // Bad elements are dropped one by one and the rest of the array is kept. An id is enough to be
  // kept: {"id":"c"} has no address, so reading does not apply the address check. The last row
  // offers five entries and expects the maximum, so raising the maximum above five means adding
  // elements to it.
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
  // The counterpart to the fallback above: a known sound must come through, or a reader that
  // answered "aac" to everything would pass.
  EXPECT_EQ(parseDestinations(QStringLiteral(R"([{"id":"a","sound":"mp3"}])")).at(0).sound,
            QStringLiteral("mp3"));
}

TEST(DestinationList, NewIdsAreSixteenHexDigitsAndDiffer) {
  std::set<QString> ids;
  for (int i = 0; i < 100; ++i) {
    const QString id = newDestinationId();
    EXPECT_EQ(id.size(), 16);
    // insert() reports false in second when the id is already in the set, so one repeat among the
    // hundred fails. Sixteen hexadecimal digits give 64 bits, so for random ids a chance repeat in
    // the 4950 pairs is negligible.
    EXPECT_TRUE(ids.insert(id).second);
  }
}

}  // namespace
}  // namespace orbelle
