// The MessagePack encoding of the protocol's messages: what goes out reads
// back as it was, and bytes that are not one well-formed value are refused
// before anything is made for them.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>
#include <vector>

#include "remote/MessagePack.h"

namespace orbelle::remote {
namespace {

TEST(MessagePack, WhatGoesOutReadsBack) {
  const QJsonObject message{
      {"op", 7},
      {"d", QJsonObject{{"requestType", "GetStreamStatus"},
                        {"requestId", QString(300, QChar('x'))},  // a 16-bit length
                        {"requestStatus", QJsonObject{{"result", true}, {"code", 100}}},
                        {"responseData", QJsonObject{{"outputBytes", 123456789012.0},
                                                     {"outputCongestion", 0.25},
                                                     {"negative", -40},
                                                     {"small", -3},
                                                     {"none", QJsonValue::Null},
                                                     {"list", QJsonArray{1, "two", false}}}}}},
  };
  const auto back = fromMessagePack(toMessagePack(message));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->toObject(), message);
  // Whole numbers go out as integers: fixint 7 for the op code.
  EXPECT_EQ(static_cast<unsigned char>(toMessagePack(QJsonValue(7)).at(0)), 7u);
}

TEST(MessagePack, MalformedBytesAreRefused) {
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
  };
  std::vector<unsigned char> deep(40, 0x91);  // arrays of one, 40 deep
  deep.push_back(0xc0);
  const std::vector<Case> cases = {
      {"nothing", {}},
      {"a reserved tag", {0xc1}},
      {"binary data", {0xc4, 0x01, 0x00}},
      {"an extension", {0xd4, 0x01, 0x00}},
      {"a text cut short", {0xa5, 'a', 'b'}},
      {"a map of four billion entries in five bytes", {0xdf, 0xff, 0xff, 0xff, 0xff}},
      {"an array longer than the bytes left", {0xdc, 0xff, 0xff, 0xc0}},
      {"a key that is not a text", {0x81, 0x01, 0x02}},
      {"bytes after the value", {0xc0, 0xc0}},
      {"nested too deep", deep},
  };
  for (const Case& c : cases) {
    QString why;
    const QByteArray bytes(reinterpret_cast<const char*>(c.bytes.data()),
                           static_cast<qsizetype>(c.bytes.size()));
    EXPECT_FALSE(fromMessagePack(bytes, &why)) << c.name;
    EXPECT_FALSE(why.isEmpty()) << c.name;
  }
}

}  // namespace
}  // namespace orbelle::remote
