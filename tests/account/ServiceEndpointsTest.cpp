// The service's addresses: which host a user name signs in at, which hosts
// may stand in an address at all, and what the forms carry through.

#include <gtest/gtest.h>

#include <QString>

#include "QtPrinting.h"
#include "account/ServiceEndpoints.h"

namespace orbelle {
namespace {

TEST(ServiceEndpointsTest, UserNameNamesAccountAndHost) {
  struct Case {
    QString userName;
    QString accountName;
    QString serviceHost;
  } cases[] = {
      {"bob", "bob", defaultServiceHost()},
      {"bob@127.0.0.1:8080", "bob", "127.0.0.1:8080"},
      {"bob@h.example@dropped@too", "bob", "h.example"},
      {" bob @h.example", " bob ", "h.example"},
      {"@h.example", "", "h.example"},
      {"bob@", "bob", ""},
  };
  for (const auto& c : cases) {
    // The first two pieces around "@" count and later ones are dropped. No "@" at all means the
    // default host, but "bob@" asks for an empty one. Spaces are kept, so " bob " stays a
    // different account from "bob".
    const ServiceAccount account = splitUserName(c.userName);
    EXPECT_EQ(account.accountName, c.accountName) << c.userName.toStdString();
    EXPECT_EQ(account.serviceHost, c.serviceHost) << c.userName.toStdString();
  }
}

TEST(ServiceEndpointsTest, OnlyHostAndPortMayStandInAnAddress) {
  struct Case {
    QString host;
    QString inAddress;  // empty: refused
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"h.example", "h.example"},
      {"my-host_1.example:65535", "my-host_1.example:65535"},
      {"[::1]:8080", "[::1]:8080"},
      {"münchen.example", "xn--mnchen-3ya.example"},
      {"", ""},
      {"h.example/x", ""},
      {"h.example?x=1", ""},
      {"h.example#x", ""},
      {"h.example\\x", ""},
      {"h example", ""},
      {"h.example\t", ""},
      {"h.example:", ""},
      {"h.example:0", ""},
      {"h.example:65536", ""},
      {"h.example:80/x", ""},
      {"h.example:8o", ""},
      {"::1", ""},
      {"[::1", ""},
      {"[::g]", ""},
      {"[::1]x", ""},
  };
  for (const auto& c : cases) {
    QString why;
    EXPECT_EQ(addressHost(c.host, &why), c.inAddress) << c.host.toStdString();
    if (c.inAddress.isEmpty()) {
      EXPECT_FALSE(why.isEmpty()) << c.host.toStdString();
      // Every string contains the empty string, so for an empty host the check would prove
      // nothing.
      if (!c.host.isEmpty()) {
        EXPECT_TRUE(why.contains(c.host)) << why.toStdString();
      }
    }
  }
}

TEST(ServiceEndpointsTest, FormsCarryTheirPiecesAsGiven) {
  // Both values are escaped in full here: a bare "&" would end the password early, so it becomes
  // %26, and "ü" becomes its two UTF-8 bytes, %C3%BC.
  EXPECT_EQ(signInAddress("h.example:81", "Az09-._~", "a&b+c#d%e=f g/ü"),
            "http://h.example:81/services/broadcaster264_auth.php?"
            "username=Az09-._~&password=a%26b%2Bc%23d%25e%3Df%20g%2F%C3%BC");
  // The chat page's token and id come from the service and go back as it
  // wrote them; only what may not stand in a URL is escaped.
  struct ChatCase {
    QString token, channelId, address;
  } chats[] = {
      {"t+k/=", "1001", "http://h.example/index.php?token=t+k/=&channel_id=1001"},
      {"a%2Bb%3D", "inst1", "http://h.example/index.php?token=a%2Bb%3D&channel_id=inst1"},
      {"100%", "x?y=1&z", "http://h.example/index.php?token=100%&channel_id=x?y=1&z"},
      {"t k\"'<>#", "my inst",
       "http://h.example/index.php?token=t%20k%22%27%3C%3E%23&channel_id=my%20inst"},
      {QString::fromUtf8("tök\x01\x7F"), QString::fromUtf8("€"),
       "http://h.example/index.php?token=t%C3%B6k%01%7F&channel_id=%E2%82%AC"},
  };
  // A percent sign is left alone, because escaping "a%2Bb%3D" again would send %252B and change
  // the token.
  for (const auto& c : chats)
    EXPECT_EQ(chatPage("h.example", c.token, c.channelId), c.address) << c.token.toStdString();
  EXPECT_EQ(lostPasswordPage("h.example:81"), "http://h.example:81/lostpassword");
  // The slash between address and stream name appears once, whether or not the address ends in
  // one. Only the "wowza" row puts the instance before the name; "plain" leaves it out.
  EXPECT_EQ(rtmpAdress("rtmp://s.example/live/", "plain", "ignored", "name_1"),
            "rtmp://s.example/live/name_1");
  EXPECT_EQ(rtmpAdress("rtmp://s.example/live", "wowza", "inst1", "name_1"),
            "rtmp://s.example/live/inst1/name_1");
}

}  // namespace
}  // namespace orbelle
