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
    {"empty", "", "The address is empty"},
    {"http", "http://a.example/live", "Only rtmp:// and rtmps://"},
    {"srt", "srt://a.example:9000", "Only rtmp:// and rtmps://"},
    {"no scheme", "a.example/live", "Only rtmp:// and rtmps://"},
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
      {"fedcba9876543210", "Off one", "rtmp://127.0.0.1/live", false},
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
  // Absent "on" reads as on.
  EXPECT_TRUE(parseDestinations(QStringLiteral(R"([{"id":"a"}])")).at(0).on);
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
