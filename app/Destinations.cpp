/*
 * Turns the destination list between JSON text and entries, and checks what the user typed for
 * one. Reading tolerates bad input by dropping or defaulting it, while the checks return a
 * sentence for the user, with an empty string meaning no objection. destinationProblem runs the
 * single-field checks in turn and reports the first failure; addressWarning stands apart, as its
 * finding does not refuse the entry. Nothing is shared between calls but constant texts and
 * patterns, so they need no set order.
 */
#include "app/Destinations.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace orbelle {

std::vector<DestinationEntry> parseDestinations(const QString& text) {
  std::vector<DestinationEntry> entries;
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
  // Text that fails to parse gives a null document, which is no array either, so both cases end
  // here.
  if (!doc.isArray()) return entries;
  for (const QJsonValue& value : doc.array()) {
    // Counts the entries kept, not the elements seen: with a limit of 4, one element without an id
    // followed by four good ones still yields all four.
    if (static_cast<int>(entries.size()) >= kMaxDestinations) break;
    if (!value.isObject()) continue;
    const QJsonObject o = value.toObject();
    DestinationEntry entry;
    // A value that is not a string reads as empty, so an element with the number 7 as its id is
    // dropped by the next check.
    entry.id = o.value(QLatin1String("id")).toString();
    if (entry.id.isEmpty()) continue;  // its key could not be found
    entry.name = o.value(QLatin1String("name")).toString();
    entry.address = o.value(QLatin1String("address")).toString();
    entry.on = o.value(QLatin1String("on")).toBool(true);
    // Anything but MP3, which is asked for by name, is AAC-LC.
    if (o.value(QLatin1String("sound")).toString() == QLatin1String("mp3"))
      entry.sound = QStringLiteral("mp3");
    // Written by older versions only; the settings store moves it to the
    // keyring.
    entry.streamId = o.value(QLatin1String("streamid")).toString();
    // A missing or non-numeric latency takes the default. The range is not checked here;
    // latencyProblem does that.
    entry.latencyMs = o.value(QLatin1String("latency")).toInt(kSrtLatencyDefaultMs);
    entry.encrypted = o.value(QLatin1String("encrypted")).toBool(false);
    // An inline stream id sets the flag too. The settings store clears the text before writing the
    // list back, and the flag is then all that tells that an id exists.
    entry.hasStreamId =
        o.value(QLatin1String("hasstreamid")).toBool(false) || !entry.streamId.isEmpty();
    entries.push_back(std::move(entry));
  }
  return entries;
}

QString writeDestinations(const std::vector<DestinationEntry>& entries) {
  QJsonArray array;
  for (const DestinationEntry& e : entries) {
    QJsonObject o{{QStringLiteral("id"), e.id},
                  {QStringLiteral("name"), e.name},
                  {QStringLiteral("address"), e.address},
                  {QStringLiteral("on"), e.on},
                  {QStringLiteral("sound"), e.sound}};
    // Not secrets, and only SRT's: the passphrase and the stream id
    // themselves are the keyring's.
    if (isSrtAddress(e.address)) {
      // Any other address drops these three, so an RTMP entry reads back with the default latency
      // and both flags false, whatever it held before.
      o.insert(QStringLiteral("latency"), e.latencyMs);
      o.insert(QStringLiteral("encrypted"), e.encrypted);
      o.insert(QStringLiteral("hasstreamid"), e.hasStreamId || !e.streamId.isEmpty());
    }
    array.append(o);
  }
  return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// The conversion selects the overload for standard strings; passing the QString on would call this
// function again.
bool isSrtAddress(const QString& address) { return isSrtAddress(address.toStdString()); }

// An unencrypted SRT entry is the one case without a secret. The settings store relies on this to
// neither look for its key nor report it missing.
bool keepsASecret(const DestinationEntry& entry) {
  return !isSrtAddress(entry.address) || entry.encrypted;
}

// The address is tested as well because the flag may be left over from when the entry was an SRT
// one.
bool keepsAStreamId(const DestinationEntry& entry) {
  return isSrtAddress(entry.address) && entry.hasStreamId;
}

namespace {

bool holdsAControl(const QString& text) {
  // Going by UTF-16 units is enough: control characters take one unit each, and surrogate halves
  // have a category of their own.
  for (const QChar c : text)
    if (c.category() == QChar::Other_Control) return true;
  return false;
}

}  // namespace

QString passphraseProblem(const QString& passphrase) {
  if (passphrase.isEmpty()) return {};
  // The limit applies to UTF-8 bytes, not to letters: five "é" make 10 bytes.
  const qsizetype bytes = passphrase.toUtf8().size();
  if (bytes < kSrtPassphraseLeastBytes || bytes > kSrtPassphraseMostBytes)
    return QStringLiteral(
               "The passphrase must be %1 to %2 characters long, or empty for a listener that "
               "asks for none.")
        .arg(kSrtPassphraseLeastBytes)
        .arg(kSrtPassphraseMostBytes);
  return {};
}

QString streamIdProblem(const QString& streamId) {
  if (streamId.toUtf8().size() > kSrtStreamIdMostBytes)
    return QStringLiteral("The stream id must be at most %1 characters long.")
        .arg(kSrtStreamIdMostBytes);
  if (holdsAControl(streamId)) return QStringLiteral("The stream id holds a control character.");
  return {};
}

QString latencyProblem(int latencyMs) {
  if (latencyMs < kSrtLatencyLeastMs || latencyMs > kSrtLatencyMostMs)
    return QStringLiteral("The latency must be between %1 and %2 ms.")
        .arg(kSrtLatencyLeastMs)
        .arg(kSrtLatencyMostMs);
  return {};
}

QString addressProblem(const QString& address) {
  static const QString form =
      QStringLiteral("rtmp://host[:port]/app, rtmps://host[:port]/app or srt://host:port");
  if (address.isEmpty()) return QStringLiteral("The address is empty: enter it as %1.").arg(form);
  // Comes before the scheme and shape checks, so a line break pasted along with the address is
  // named as such instead of failing as a bad form.
  for (const QChar c : address) {
    if (c.isSpace() || c.category() == QChar::Other_Control)
      return QStringLiteral("The address holds a space or a control character.");
  }
  const qsizetype colon = address.indexOf(QLatin1String("://"));
  // Without "://" the scheme stays empty and is refused just below, so colon is a valid position
  // in all that follows.
  const QString scheme = colon < 0 ? QString() : address.left(colon).toLower();
  if (scheme != QLatin1String("rtmp") && scheme != QLatin1String("rtmps") &&
      scheme != QLatin1String("srt"))
    return QStringLiteral(
               "Only rtmp://, rtmps:// and srt:// addresses can be published to: enter it as "
               "%1.")
        .arg(form);
  // host: a name or IPv4 address, or an IPv6 address in brackets; then the
  // application's path, which the key is appended to by the broadcast.
  static const QRegularExpression shape(QStringLiteral(
      R"(^(?:[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?|\[[0-9A-Fa-f:.]+\])(?::(\d{1,5}))?)"
      R"((/[A-Za-z0-9._~!$&'()*+,;=%-]+)+/?$)"));
  const QString rest = address.mid(colon + 3);
  if (rest.contains(u'@'))
    return QStringLiteral("The address must not carry a user name or password.");
  const bool srt = scheme == QLatin1String("srt");
  if (rest.contains(u'?') || rest.contains(u'#'))
    return srt ? QStringLiteral(
                     "The address must not carry a query: the stream id, passphrase and latency "
                     "go in their own fields.")
               : QStringLiteral(
                     "The address must not carry a query: the stream key goes in its own field.");
  if (srt) {
    // An SRT listener is a host and a port, which it has no default for.
    static const QRegularExpression listener(QStringLiteral(
        R"(^(?:[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?|\[[0-9A-Fa-f:.]+\]):(\d{1,5})/?$)"));
    const QRegularExpressionMatch m = listener.match(rest);
    if (!m.hasMatch())
      return QStringLiteral("An SRT address is srt://host:port, with the port and nothing after.");
    // The pattern allows one to five digits, so the conversion cannot overflow; 0 and 99999 get
    // this far and are refused by the range check.
    const int port = m.captured(1).toInt();
    if (port < 1 || port > 65535) return QStringLiteral("The port must be between 1 and 65535.");
    return {};
  }
  const QRegularExpressionMatch m = shape.match(rest);
  if (!m.hasMatch()) return QStringLiteral("The address is not of the form %1.").arg(form);
  // The port is optional here. Without this test a missing one would convert to 0 and be refused.
  if (m.hasCaptured(1)) {
    const int port = m.captured(1).toInt();
    if (port < 1 || port > 65535) return QStringLiteral("The port must be between 1 and 65535.");
  }
  return {};
}

QString publishableAddress(const QString& address) {
  const qsizetype colon = address.indexOf(QLatin1String("://"));
  if (colon < 0) return address;
  return address.left(colon).toLower() + address.mid(colon);
}

namespace {

// A run of letters and digits long enough to be a random secret, mixing
// both: "a1b2c3d4e5f60718", "0123456789abcdef"; not "transcoder", "2024".
bool holdsAMixedRun(const QString& part) {
  // Punctuation ends a run, so "abcd1234-efgh5678" is two runs of 8 and neither counts.
  static const QRegularExpression runs(QStringLiteral("[A-Za-z0-9]{16,}"));
  for (auto it = runs.globalMatch(part); it.hasNext();) {
    const QString run = it.next().captured();
    bool letters = false, digits = false;
    for (const QChar c : run) (c.isDigit() ? digits : letters) = true;
    if (letters && digits) return true;
  }
  return false;
}

bool looksLikeAKey(const QString& part) {
  if (part.contains(QLatin1String("key="), Qt::CaseInsensitive)) return true;
  // Twitch's "live_123456789_AbC..." and YouTube's "xxxx-xxxx-xxxx-xxxx-xxxx".
  static const QRegularExpression services(
      QStringLiteral(R"(^(?:live_\d+_[A-Za-z0-9]+|[A-Za-z0-9]{4}(?:-[A-Za-z0-9]{4}){3,})$)"));
  if (services.match(part).hasMatch()) return true;
  // Short names may mix all three kinds of character, as "Live2024" does with 8. The service
  // shapes are tested before this because a "live_" key can be shorter than 16.
  if (part.size() < 16) return false;
  bool lower = false, upper = false, digit = false;
  for (const QChar c : part) {
    lower |= c.isLower();
    upper |= c.isUpper();
    digit |= c.isDigit();
  }
  // Application names are words, with a number at most: "live2", "inst1",
  // "LiveEvents", "backup-2024".
  return (lower && upper && digit) || holdsAMixedRun(part);
}

}  // namespace

QString addressWarning(const QString& address) {
  if (isSrtAddress(address)) return {};  // no path for a key to hide in
  const qsizetype colon = address.indexOf(QLatin1String("://"));
  // The search starts after "://", or the scheme's own slashes would pass for the path.
  const qsizetype pathStart = address.indexOf(u'/', colon < 0 ? 0 : colon + 3);
  if (pathStart < 0) return {};
  // The query, when there is one, counts as the last part: "?key=" is one.
  const qsizetype query = address.indexOf(u'?', pathStart);
  QString path = address.mid(pathStart, query < 0 ? -1 : query - pathStart);
  while (path.endsWith(u'/')) path.chop(1);
  const QString last = path.mid(path.lastIndexOf(u'/') + 1);
  if (!looksLikeAKey(last) && (query < 0 || !looksLikeAKey(address.mid(query + 1)))) return {};
  return QStringLiteral(
      "The end of the address looks like a stream key. The key goes in its own field: in the "
      "address it would be kept in the settings file, in the clear.");
}

// The name is checked first because the later messages begin with it.
QString destinationProblem(const DestinationEntry& entry, const QString& streamKey) {
  const QString name = entry.name.trimmed();
  if (name.isEmpty()) return QStringLiteral("A destination needs a name.");
  const QString problem = addressProblem(entry.address);
  if (!problem.isEmpty()) return QStringLiteral("%1: %2").arg(name, problem);
  if (isSrtAddress(entry.address)) {
    // All three are worked out, and the first complaint in this order is the one told. Unlike the
    // stream key below, they are checked even when the entry is off.
    for (const QString& wrong : {passphraseProblem(streamKey), streamIdProblem(entry.streamId),
                                 latencyProblem(entry.latencyMs)})
      if (!wrong.isEmpty()) return QStringLiteral("%1: %2").arg(name, wrong);
    // Leaves before the empty-key check, since an empty passphrase is a valid choice for SRT.
    return {};
  }
  // One that is off is never asked its key: it may be turned on later, and
  // asked then.
  if (streamKey.isEmpty() && entry.on)
    return QStringLiteral("%1: the stream key is empty.").arg(name);
  return {};
}

QString newDestinationId() {
  // Padding with zeros keeps the length at 16: a value of 255 gives "00000000000000ff".
  return QStringLiteral("%1").arg(QRandomGenerator::system()->generate64(), 16, 16,
                                  QLatin1Char('0'));
}

}  // namespace orbelle
