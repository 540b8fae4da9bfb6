// The sign-in reply parser, case by case: well-formed replies, the odd ones
// the service's grammar allows, and malformed ones.

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <ostream>
#include <string>

#include "QtPrinting.h"
#include "account/AuthenticationReply.h"

namespace orbelle {
namespace {

// Given to the parser as the host for chat addresses. chat() spells the same host out again, so
// the two must change together.
const QString kChatHost = QStringLiteral("svc.example:8080");

// A chat page address on kChatHost; token and id as they appear in it.
QString chat(const char* token, const char* id) {
  // Both values go in through one arg call, which fills the markers in a single pass. Chained
  // calls would break a token such as a%2Bb+c: its "%2" would be taken for the second marker and
  // replaced by the id. Nothing is encoded here, so callers pass the id already escaped, as in
  // my%20inst.
  return QStringLiteral("http://svc.example:8080/index.php?token=%1&channel_id=%2")
      .arg(QLatin1String(token), QLatin1String(id));
}

// The rows of kCases fill this by position, so a field added in the middle shifts the values after
// it. Refused replies stop after error_message; the defaults below then make the test check that
// such a reply carries no lists, host or server type.
struct Case {
  const char* name;
  // Raw bytes rather than a QString, so that a row can hold broken UTF-8, such as a lone C3 before
  // "&".
  QByteArray body;
  // True needs a first pair of exactly "success=true": a capital S or a trailing space makes it a
  // refusal. A reply that starts correctly is still refused when a value is missing or the lists
  // do not fit together.
  bool success;
  // The service's message up to its first dot with "+" read as a space, or the parser's own words
  // when the reply is unusable. It may be empty on a refusal too (".hidden" gives ""), so it
  // cannot stand in for success. Control characters become "?" as in printableText: CR LF gives
  // two, the two-byte C2 9B gives one, and tab stays.
  QString error_message;
  // Split at commas with "+" read as a space. An empty value still gives one channel with an empty
  // name, not an empty list.
  QStringList channels = {};
  // Fewer streams than channels is an error that names both counts, as with 2 against 3.
  QStringList streams = {};
  // Filled in the wowza rows only, with any "?" query kept. Extra instances are dropped (i1,i2,i3
  // with one stream leaves i1), while too few are an error.
  QStringList instances = {};
  // For a plain server the id runs from the first digit of the stream name to the last: ab12cd34ef
  // gives 12cd34, and nodigits gives an empty id but still an address. For wowza it is the
  // instance cut before "?" and then percent-encoded, so in"st?q gives in%22st.
  QStringList chats = {};
  QString host = {};
  // With no pair naming the key, it is read by position: "plain" is the twelfth piece in the row
  // for default positions. The row with only six pairs has nothing there and is refused as
  // incomplete.
  QString server_type = {};
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class AuthenticationReplyTest : public testing::TestWithParam<Case> {};

// Expectations rather than assertions, so one run reports every field that differs.
TEST_P(AuthenticationReplyTest, Parses) {
  const Case& c = GetParam();
  const AuthenticationReply reply = parseAuthenticationReply(c.body, kChatHost);
  EXPECT_EQ(reply.success, c.success);
  EXPECT_EQ(reply.error_message, c.error_message);
  EXPECT_EQ(reply.channels, c.channels);
  EXPECT_EQ(reply.streams, c.streams);
  EXPECT_EQ(reply.instances, c.instances);
  EXPECT_EQ(reply.chats, c.chats);
  EXPECT_EQ(reply.host, c.host);
  EXPECT_EQ(reply.server_type, c.server_type);
}

// A hex escape in a literal takes in every hex digit after it, so "\xBC" and "ber" are separate
// pieces: joined, the b and e would become part of the escape. The same goes for "\x07" before
// "Account".
const Case kCases[] = {
    {"PlainServerTwoChannels",
     "success=true&message=Signed+in.&channels=My+First,Second+One&streams=demo_1001,chan2002"
     "&uri=rtmp.example/live/&token=t+k/=&inst=&server_type=plain",
     true,
     {},
     {"My First", "Second One"},
     {"demo_1001", "chan2002"},
     {},
     // The token goes into the address as the service wrote it, "+" and all.
     {chat("t+k/=", "1001"), chat("t+k/=", "2002")},
     "rtmp://rtmp.example/live/",
     "plain"},
    {"WowzaInstancesCutBeforeQuery",
     "success=true&message=Signed+in.&channels=My+First,Second+One&streams=demo_1001,chan2002"
     "&uri=rtmp.example/live&token=tok&inst=inst1?key=v,my+inst&server_type=wowza",
     true,
     {},
     {"My First", "Second One"},
     {"demo_1001", "chan2002"},
     {"inst1?key=v", "my inst"},
     {chat("tok", "inst1"), chat("tok", "my%20inst")},
     "rtmp://rtmp.example/live",
     "wowza"},
    {"TokenWithEscapesAndUnsafeCharactersInIds",
     "success=true&message=m&channels=A,B&streams=s1,s2&uri=u&token=a%2Bb+c&server_type=wowza"
     "&inst=in\"st?q,\xC3\xBC"
     "ber",
     true,
     {},
     {"A", "B"},
     {"s1", "s2"},
     {"in\"st?q",
      "\xC3\xBC"
      "ber"},
     {chat("a%2Bb+c", "in%22st"), chat("a%2Bb+c", "%C3%BCber")},
     "rtmp://u",
     "wowza"},
    {"InstancesBeyondStreamsAreDropped",
     "success=true&message=m&channels=A&streams=s1&uri=u&token=t&inst=i1,i2,i3&server_type=wowza",
     true,
     {},
     {"A"},
     {"s1"},
     {"i1"},
     {chat("t", "i1")},
     "rtmp://u",
     "wowza"},
    // Values that mention key words stay with their own keys, wherever they
    // stand.
    {"TitleMentioningUriAfterUriPairKeepsItsOwnPlace",
     "success=true&message=m&uri=real.example/live/&streams=s1,s2&token=t&server_type=plain"
     "&channels=Security,Two",
     true,
     {},
     {"Security", "Two"},
     {"s1", "s2"},
     {},
     {chat("t", "1"), chat("t", "2")},
     "rtmp://real.example/live/",
     "plain"},
    {"TitlesMentioningEveryKeyWord",
     "success=true&message=m&streams=s_1,s_2,s_3,s_4,s_5&uri=u/&token=t&inst=&server_type=plain"
     "&channels=Security,My+tokens,Install,All+streams,Channels+channels",
     true,
     {},
     {"Security", "My tokens", "Install", "All streams", "Channels channels"},
     {"s_1", "s_2", "s_3", "s_4", "s_5"},
     {},
     {chat("t", "1"), chat("t", "2"), chat("t", "3"), chat("t", "4"), chat("t", "5")},
     "rtmp://u/",
     "plain"},
    {"WowzaInstanceNamedSecurity",
     "success=true&message=m&channels=Main&streams=main_1&uri=rtmp.example/live&token=t"
     "&server_type=wowza&inst=security",
     true,
     {},
     {"Main"},
     {"main_1"},
     {"security"},
     {chat("t", "security")},
     "rtmp://rtmp.example/live",
     "wowza"},
    {"InstancesMentioningKeyWords",
     "success=true&message=m&channels=A,B&streams=a_1,b_2&uri=u&token=t&server_type=wowza"
     "&inst=streams?token=x=uri,channels+inst",
     true,
     {},
     {"A", "B"},
     {"a_1", "b_2"},
     {"streams?token=x=uri", "channels inst"},
     {chat("t", "streams"), chat("t", "channels%20inst")},
     "rtmp://u",
     "wowza"},
    {"TrailingPairMentioningKeyWordsIsIgnored",
     "success=true&message=m&channels=A&streams=s_1&uri=u/&token=t&inst=i&server_type=wowza"
     "&note=security+tokens+install+streams+channels+server_type",
     true,
     {},
     {"A"},
     {"s_1"},
     {"i"},
     {chat("t", "i")},
     "rtmp://u/",
     "wowza"},
    {"ValueKeepsTextThatRepeatsItsPrefix",
     "success=true&message=m&channels=A&streams=s_1&uri=h/app?uri=x/&token=t&inst="
     "&server_type=plain",
     true,
     {},
     {"A"},
     {"s_1"},
     {},
     {chat("t", "1")},
     "rtmp://h/app?uri=x/",
     "plain"},
    {"LastOfTwoPairsWithOneKeyWins",
     "success=true&message=m&channels=A&streams=s_1&uri=first/&token=t&inst=&server_type=plain"
     "&uri=second/",
     true,
     {},
     {"A"},
     {"s_1"},
     {},
     {chat("t", "1")},
     "rtmp://second/",
     "plain"},
    // Without a pair of that key, the pair that mentions the key word still
    // stands in for it.
    {"PairMentioningKeyWordStandsInWhenNoPairHasTheKey",
     "success=true&message=m&channels=A&streams=s_1&rtmpuri=h.example/live/&token=t&inst="
     "&server_type=plain",
     true,
     {},
     {"A"},
     {"s_1"},
     {},
     {chat("t", "1")},
     "rtmp://rtmph.example/live/",
     "plain"},
    {"ChannelIdKeepsLettersBetweenDigitsAndMayBeEmpty",
     "success=true&message=m&channels=A,B&streams=ab12cd34ef,nodigits&uri=u/&token=t&inst="
     "&server_type=plain",
     true,
     {},
     {"A", "B"},
     {"ab12cd34ef", "nodigits"},
     {},
     {chat("t", "12cd34"), chat("t", "")},
     "rtmp://u/",
     "plain"},
    {"DefaultPositionsWhenNoPairNamesItsKey",
     "success=true&message=m&A,B&s1,s2&host.example/live/&tok&&x&x&x&x&plain",
     true,
     {},
     {"A", "B"},
     {"s1", "s2"},
     {},
     {chat("tok", "1"), chat("tok", "2")},
     "rtmp://host.example/live/",
     "plain"},
    {"EmptyChannelsValueIsOneEmptyChannel",
     "success=true&message=m&channels=&streams=s7&uri=u&token=t&inst=&server_type=plain",
     true,
     {},
     {""},
     {"s7"},
     {},
     {chat("t", "7")},
     "rtmp://u",
     "plain"},

    {"FailureGivesFirstSentenceWithSpaces",
     "success=false&message=The+username+or+password+is+incorrect.+Please+try+again.", false,
     "The username or password is incorrect"},
    {"FirstPairDifferingInCaseIsFailure", "Success=true&message=No.&channels=A", false, "No"},
    {"FirstPairWithTrailingSpaceIsFailure", "success=true &message=No.&channels=A", false, "No"},
    {"MessageWithoutDotIsUsedWhole", "success=false&message=Account+locked", false,
     "Account locked"},
    {"MessageStartingWithDotIsEmpty", "success=false&message=.hidden", false, ""},
    {"MessageControlCharactersAreReplaced",
     "success=false&message=\x1b]0;owned\x07"
     "Account\x1b[2J+\xc2\x9block\r\ned\tnow.",
     false, "?]0;owned?Account?[2J ?lock??ed\tnow"},

    {"FailureWithoutSecondPair", "success=false", false,
     "The service's reply is not a sign-in answer: it holds neither \"success=true\" nor a "
     "message."},
    {"EmptyBody", "", false,
     "The service's reply is not a sign-in answer: it holds neither \"success=true\" nor a "
     "message."},
    {"PositionPastLastPair", "success=true&message=m&channels=A&streams=s1&uri=u&token=t", false,
     "The service's reply is incomplete: it has no server_type value."},
    {"NotUtf8", "success=true&message=m&channels=\xc3&streams=s1&uri=u&token=t&server_type=p",
     false, "The service's reply is not UTF-8 text."},
    {"FewerInstancesThanStreams",
     "success=true&message=m&channels=A,B&streams=s1,s2&uri=u&token=t&inst=i1&server_type=wowza",
     false, "The service's reply lists fewer instances (1) than streams (2)."},
    {"FewerStreamsThanChannels",
     "success=true&message=m&channels=A,B,C&streams=s1,s2&uri=u&token=t&inst=&server_type=plain",
     false, "The service's reply lists fewer streams (2) than channels (3)."},
};

// Each row runs as its own test, for example Replies/AuthenticationReplyTest.Parses/EmptyBody,
// which a test filter can select.
INSTANTIATE_TEST_SUITE_P(Replies, AuthenticationReplyTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           // GoogleTest needs these names to be unique and made of letters, digits
                           // and underscores, which binds the name of every new row.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace orbelle
