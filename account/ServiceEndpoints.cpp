/*
 * Builds the text of web and stream addresses without opening any of them. A typed user name is
 * first split into account and host, and the host part must then pass through the host check,
 * whose empty result means refusal, before an address is assembled from it. The builders insert
 * the host as given, so that order matters. Typed credentials and values echoed from the service
 * take two different escaping routes. The functions share no mutable state.
 */
#include "account/ServiceEndpoints.h"

#include <QUrl>

#ifndef ORBELLE_SERVICE_HOST
#error "ORBELLE_SERVICE_HOST must name the default service web host"
#endif
#ifndef ORBELLE_PRODUCT_PAGE
#error "ORBELLE_PRODUCT_PAGE must name the product web page"
#endif

namespace orbelle {
namespace {

// The percent-encoded form is pure ASCII, so reading it as Latin-1 loses nothing: "a&b" becomes
// "a%26b".
QString encoded(const QString& component) {
  return QString::fromLatin1(QUrl::toPercentEncoding(component));
}

// Only what may not stand in a URL's query becomes a "%" escape of its UTF-8
// bytes: controls, space, quotation marks, "#", angle brackets, DEL and
// everything outside ASCII (the query's percent-encode set of the WHATWG URL
// standard). "%", "+", "&", "=" and the rest stay as they are.
QString escapedForUrl(const QString& text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  QString out;
  out.reserve(text.size());
  for (const char byte : text.toUtf8()) {
    // Where char is signed, bytes from 0x80 up are negative; unsigned, they meet the 0x7F test and
    // give table indexes from 0 to 15. "é" is the bytes C3 A9 and comes out as "%C3%A9".
    const auto b = static_cast<unsigned char>(byte);
    if (b <= 0x20 || b >= 0x7F || b == '"' || b == '\'' || b == '#' || b == '<' || b == '>') {
      out += QLatin1Char('%');
      out += QLatin1Char(kHex[b >> 4]);
      out += QLatin1Char(kHex[b & 0xF]);
    } else {
      out += QLatin1Char(static_cast<char>(b));
    }
  }
  return out;
}

bool isAsciiAlnum(QChar c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

bool isHostNameChar(QChar c) { return isAsciiAlnum(c) || c == u'-' || c == u'.' || c == u'_'; }

bool isIpv6LiteralChar(QChar c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') ||
         c == u':' || c == u'.';
}

// The five-character limit keeps toInt far from overflow (at most 99999), leaving the range test
// to refuse 0 and 65536. Leading zeros pass.
bool isPort(QStringView text) {
  if (text.isEmpty() || text.size() > 5) return false;
  for (QChar c : text) {
    if (c < u'0' || c > u'9') return false;
  }
  const int port = text.toInt();
  return port >= 1 && port <= 65535;
}

}  // namespace

QString defaultServiceHost() { return QStringLiteral(ORBELLE_SERVICE_HOST); }

QString productPage() { return QStringLiteral(ORBELLE_PRODUCT_PAGE); }

ServiceAccount splitUserName(const QString& userName) {
  const qsizetype at = userName.indexOf(u'@');
  if (at < 0) return {userName, defaultServiceHost()};
  const qsizetype next = userName.indexOf(u'@', at + 1);
  // A length of -1 makes mid() run to the end. For "a@b@c", at is 1 and next is 3, so the length
  // is 1 and the host "b"; "a@" gives an empty host, which addressHost refuses.
  const qsizetype hostLength = next < 0 ? -1 : next - at - 1;
  return {userName.left(at), userName.mid(at + 1, hostLength)};
}

QString addressHost(const QString& serviceHost, QString* why) {
  const auto refuse = [&] {
    if (why) {
      *why = serviceHost.isEmpty()
                 ? QStringLiteral("No service host is given after \"@\" in the user name.")
                 : QStringLiteral(
                       "\"%1\" is not a service host: only a host name with an optional "
                       ":port may follow \"@\".")
                       .arg(serviceHost);
    }
    return QString();
  };

  QString name;
  QStringView port;
  if (serviceHost.startsWith(u'[')) {
    const qsizetype close = serviceHost.indexOf(u']');
    // Covers both a missing "]" (-1) and empty brackets (1).
    if (close < 2) return refuse();
    name = serviceHost.left(close + 1);
    for (QChar c : QStringView(name).mid(1, name.size() - 2)) {
      if (!isIpv6LiteralChar(c)) return refuse();
    }
    const QStringView rest = QStringView(serviceHost).mid(close + 1);
    if (!rest.isEmpty()) {
      if (!rest.startsWith(u':')) return refuse();
      port = rest.mid(1);
      if (!isPort(port)) return refuse();
    }
    return serviceHost;
  }

  // An IPv6 address without brackets fails here: "fe80::1" splits at its first colon, leaving
  // ":1", which is no port.
  const qsizetype colon = serviceHost.indexOf(u':');
  name = colon < 0 ? serviceHost : serviceHost.left(colon);
  if (colon >= 0) {
    port = QStringView(serviceHost).mid(colon + 1);
    if (!isPort(port)) return refuse();
  }
  if (name.isEmpty()) return refuse();
  // Only a name with non-ASCII characters is converted; an ASCII one keeps its spelling and case.
  bool ascii = true;
  for (QChar c : name) ascii = ascii && c.unicode() < 0x80;
  if (!ascii) {
    name = QString::fromLatin1(QUrl::toAce(name));
    if (name.isEmpty()) return refuse();
  }
  // Runs after the conversion, so it judges the very characters that go into the address.
  for (QChar c : name) {
    if (!isHostNameChar(c)) return refuse();
  }
  return colon < 0 ? name : name + serviceHost.mid(colon);
}

QString signInAddress(const QString& host, const QString& accountName, const QString& password) {
  return QStringLiteral("http://") + host + QStringLiteral("/services/broadcaster264_auth.php?") +
         QStringLiteral("username=") + encoded(accountName) + QStringLiteral("&password=") +
         encoded(password);
}

QString chatPage(const QString& host, const QString& token, const QString& channelId) {
  return QStringLiteral("http://") + host + QStringLiteral("/index.php?token=") +
         escapedForUrl(token) + QStringLiteral("&channel_id=") + escapedForUrl(channelId);
}

QString lostPasswordPage(const QString& host) {
  return QStringLiteral("http://") + host + QStringLiteral("/lostpassword");
}

QString rtmpAdress(const QString& host, const QString& serverType, const QString& instance,
                   const QString& streamName) {
  if (serverType == u"wowza") return host + u'/' + instance + u'/' + streamName;
  return host + streamName;
}

}  // namespace orbelle
