// The service's addresses: which host a user name signs in at, which hosts
// may stand in an address at all, and what the forms carry through.

#include <gtest/gtest.h>

#include <QString>

#include "account/ServiceEndpoints.h"
#include "QtPrinting.h"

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
      if (!c.host.isEmpty()) {
        EXPECT_TRUE(why.contains(c.host)) << why.toStdString();
      }
    }
  }
}

TEST(ServiceEndpointsTest, FormsCarryTheirPiecesAsTyped) {
  EXPECT_EQ(signInAddress("h.example:81", "Az09-._~", "a&b+c#d%e=f g/ü"),
            "http://h.example:81/services/broadcaster264_auth.php?"
            "username=Az09-._~&password=a%26b%2Bc%23d%25e%3Df%20g%2F%C3%BC");
  EXPECT_EQ(chatPage("h.example", "t+k/=", "in st&1"),
            "http://h.example/index.php?token=t%2Bk%2F%3D&channel_id=in%20st%261");
  EXPECT_EQ(lostPasswordPage("h.example:81"), "http://h.example:81/lostpassword");
  EXPECT_EQ(rtmpAdress("rtmp://s.example/live/", "plain", "ignored", "name_1"),
            "rtmp://s.example/live/name_1");
  EXPECT_EQ(rtmpAdress("rtmp://s.example/live", "wowza", "inst1", "name_1"),
            "rtmp://s.example/live/inst1/name_1");
}

}  // namespace
}  // namespace orbelle
