#include "account/AuthenticationReply.h"

#include <QStringDecoder>

#include <optional>

#include "account/ServiceEndpoints.h"
#include "platform/PrintableText.h"

namespace orbelle {
namespace {

AuthenticationReply failure(QString why) {
  AuthenticationReply reply;
  reply.error_message = std::move(why);
  return reply;
}

// A key word, the position its pair takes when no pair mentions the word,
// and the prefix its value loses.
struct Key {
  QLatin1StringView word;
  qsizetype fallback;
  QLatin1StringView prefix;
};
constexpr Key kChannels{QLatin1StringView("channels"), 2, QLatin1StringView("channels=")};
constexpr Key kStreams{QLatin1StringView("streams"), 3, QLatin1StringView("streams=")};
constexpr Key kUri{QLatin1StringView("uri"), 4, QLatin1StringView("uri=")};
constexpr Key kToken{QLatin1StringView("token"), 5, QLatin1StringView("token=")};
constexpr Key kInst{QLatin1StringView("inst"), 6, QLatin1StringView("inst=")};
constexpr Key kServerType{QLatin1StringView("server_type"), 11, QLatin1StringView("server_type=")};

class Pairs {
 public:
  explicit Pairs(QStringList pairs) : pairs_(std::move(pairs)) {}

  // A pair whose key (the text before its first "=") is the key word is
  // that key's pair, the last one if several, and its value is everything
  // after that "=": a value that happens to mention a key word ("uri" in a
  // title like "Security", or an instance named so) cannot take another
  // key's place. Only when no pair has the key is the pair the last one
  // whose text contains the word anywhere, else the one at the key's fixed
  // position, with every occurrence of the prefix removed: replies written
  // for that reading still read as they always did. None when that position
  // lies past the last pair.
  std::optional<QString> rawValue(const Key& key) const {
    for (qsizetype i = pairs_.size() - 1; i >= 0; --i) {
      const qsizetype equals = pairs_[i].indexOf(u'=');
      if (equals >= 0 && QStringView(pairs_[i]).left(equals) == key.word) {
        return pairs_[i].mid(equals + 1);
      }
    }
    qsizetype at = key.fallback;
    for (qsizetype i = pairs_.size() - 1; i >= 0; --i) {
      if (pairs_[i].contains(key.word)) {
        at = i;
        break;
      }
    }
    if (at >= pairs_.size()) return std::nullopt;
    QString value = pairs_[at];
    value.remove(key.prefix);
    return value;
  }

  // Values other than the token carry spaces as "+".
  std::optional<QString> value(const Key& key) const {
    std::optional<QString> v = rawValue(key);
    if (v) v->replace(u'+', u' ');
    return v;
  }

 private:
  QStringList pairs_;
};

QString missing(const Key& key) {
  return QStringLiteral("The service's reply is incomplete: it has no %1 value.").arg(key.word);
}

QString fewer(const char* what, qsizetype have, const char* than, qsizetype need) {
  return QStringLiteral("The service's reply lists fewer %1 (%2) than %3 (%4).")
      .arg(QLatin1String(what))
      .arg(have)
      .arg(QLatin1String(than))
      .arg(need);
}

bool isDigit(QChar c) { return c >= u'0' && c <= u'9'; }

// A stream name without the non-digits at either end: "chan_0042_hd" -> "0042".
QString digitsAtEnds(const QString& streamName) {
  qsizetype first = 0;
  qsizetype last = streamName.size();
  while (first < last && !isDigit(streamName[first])) ++first;
  while (last > first && !isDigit(streamName[last - 1])) --last;
  return streamName.mid(first, last - first);
}

}  // namespace

AuthenticationReply parseAuthenticationReply(const QByteArray& body, const QString& chatHost) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder.decode(body);
  if (decoder.hasError()) return failure(QStringLiteral("The service's reply is not UTF-8 text."));

  // Nothing is percent-decoded: the service writes its pairs as they are,
  // with "+" for spaces.
  const QStringList pairList = text.split(u'&');
  if (pairList.first() != u"success=true") {
    if (pairList.size() < 2) {
      return failure(QStringLiteral(
          "The service's reply is not a sign-in answer: it holds neither \"success=true\" nor a "
          "message."));
    }
    QString message = pairList[1];
    message.remove(QLatin1StringView("message="));
    message.replace(u'+', u' ');
    const qsizetype dot = message.indexOf(u'.');
    if (dot >= 0) message.truncate(dot);
    // The service's own words go to the error box, the terminal of
    // orbelle-signin and perhaps a log: cleaned here, once for every caller,
    // of anything that could drive a terminal.
    return failure(QString::fromStdString(printableText(message.toStdString())));
  }

  const Pairs pairs(pairList);
  const std::optional<QString> serverType = pairs.value(kServerType);
  if (!serverType) return failure(missing(kServerType));
  const std::optional<QString> channels = pairs.value(kChannels);
  if (!channels) return failure(missing(kChannels));
  const std::optional<QString> streams = pairs.value(kStreams);
  if (!streams) return failure(missing(kStreams));
  const std::optional<QString> uri = pairs.value(kUri);
  if (!uri) return failure(missing(kUri));
  const std::optional<QString> token = pairs.rawValue(kToken);
  if (!token) return failure(missing(kToken));

  AuthenticationReply reply;
  reply.server_type = *serverType;
  reply.channels = channels->split(u',');
  reply.streams = streams->split(u',');
  if (reply.streams.size() < reply.channels.size()) {
    return failure(fewer("streams", reply.streams.size(), "channels", reply.channels.size()));
  }

  const bool wowza = reply.server_type == u"wowza";
  if (wowza) {
    const std::optional<QString> inst = pairs.value(kInst);
    if (!inst) return failure(missing(kInst));
    const QStringList entries = inst->split(u',');
    if (entries.size() < reply.streams.size()) {
      return failure(fewer("instances", entries.size(), "streams", reply.streams.size()));
    }
    reply.instances = entries.mid(0, reply.streams.size());
  }

  reply.host = QStringLiteral("rtmp://") + *uri;
  // With at least as many streams (and so instances) as channels, every
  // channel has its id.
  for (qsizetype i = 0; i < reply.channels.size(); ++i) {
    const QString channelId =
        wowza ? reply.instances[i].section(u'?', 0, 0) : digitsAtEnds(reply.streams[i]);
    reply.chats.append(chatPage(chatHost, *token, channelId));
  }
  reply.success = true;
  return reply;
}

}  // namespace orbelle
