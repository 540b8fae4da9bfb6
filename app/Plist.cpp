/*
 * Converts between an XML property list and flat pairs of texts. Reading walks the document once
 * and puts each failure, its own or the parser's, into the reader's error state, which is looked
 * at in one place at the end. Writing checks all texts first and produces nothing if one cannot be
 * carried. Both the check and xmlCarriable step through text with xmlCharAt, so they agree on what
 * XML allows.
 */
#include "app/Plist.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace orbelle {
namespace {

// A value's text form, or nullopt for a kind that has none. The reader stands
// on the value's start element and is left on its end element.
std::optional<QString> readValue(QXmlStreamReader& reader) {
  const QStringView kind = reader.name();
  if (kind == u"string") return reader.readElementText();
  if (kind == u"true" || kind == u"false") {
    // Worked out before skipping on, because `kind` is a view into the reader's own data, which
    // may change as it advances.
    const bool on = kind == u"true";
    reader.skipCurrentElement();
    return QString::fromLatin1(on ? "1" : "0");
  }
  if (kind == u"integer") {
    bool ok = false;
    const qlonglong n = reader.readElementText().trimmed().toLongLong(&ok);
    // Not a number, or one beyond 64 bits: the key is left out and the document still reads. A
    // good one is normalised, so " 007 " becomes "7".
    if (!ok) return std::nullopt;
    return QString::number(n);
  }
  if (kind == u"real") return reader.readElementText().trimmed();
  // Passes over the whole subtree. Otherwise the keys of a nested dictionary would be read as the
  // outer one's.
  reader.skipCurrentElement();
  return std::nullopt;
}

QString describe(const QXmlStreamReader& reader) {
  return QStringLiteral("%1 (line %2, column %3)")
      .arg(reader.errorString())
      .arg(reader.lineNumber())
      .arg(reader.columnNumber());
}

// XML 1.0's Char production, on UTF-16: a lone surrogate is no character.
// The length of the character at `i` (1, or 2 for a surrogate pair), or 0
// when no character of XML starts there.
qsizetype xmlCharAt(const QString& text, qsizetype i) {
  const QChar c = text.at(i);
  if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) return 2;
  const char16_t u = c.unicode();
  const bool ok = u == 0x9 || u == 0xA || u == 0xD || (u >= 0x20 && u <= 0xD7FF) ||
                  (u >= 0xE000 && u <= 0xFFFD);
  // A lone surrogate lies between 0xD7FF and 0xE000, in neither range, and so gives 0.
  return ok ? 1 : 0;
}

bool isXmlText(const QString& text) {
  for (qsizetype i = 0; i < text.size();) {
    const qsizetype n = xmlCharAt(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::optional<QHash<QString, QString>> readPlistDictionary(const QByteArray& xml, QString* error) {
  QXmlStreamReader reader(xml);
  QHash<QString, QString> dict;

  if (!reader.readNextStartElement() || reader.name() != u"plist") {
    if (!reader.hasError())
      reader.raiseError(QStringLiteral("the document is not a property list"));
  } else if (!reader.readNextStartElement() || reader.name() != u"dict") {
    // An error the parser already has is kept, since it says more than this general one.
    if (!reader.hasError())
      reader.raiseError(QStringLiteral("the property list's root is not a dictionary"));
  } else {
    // Each round takes a key and its value and ends on the value's end element. The loop stops at
    // </dict> or at an error, which are told apart afterwards.
    while (reader.readNextStartElement()) {
      if (reader.name() != u"key") {
        reader.raiseError(QStringLiteral("<%1> where a <key> was expected").arg(reader.name()));
        break;
      }
      const QString key = reader.readElementText();
      if (!reader.readNextStartElement()) {
        if (!reader.hasError())
          reader.raiseError(QStringLiteral("the key \"%1\" has no value").arg(key));
        break;
      }
      if (std::optional<QString> value = readValue(reader)) {
        dict.insert(key, *value);
      } else {
        // The last of repeated keys decides, even when its value has no text form: a string
        // followed by a date under the same key leaves the key absent, not at the older string.
        dict.remove(key);
      }
    }
    // After the dictionary only </plist> may follow; reading on to the end
    // also catches anything after the document.
    if (!reader.hasError() && reader.readNextStartElement()) {
      reader.raiseError(QStringLiteral("<%1> after the root dictionary").arg(reader.name()));
    }
    while (!reader.hasError() && !reader.atEnd()) reader.readNext();
  }

  if (reader.hasError()) {
    if (error) *error = describe(reader);
    return std::nullopt;
  }
  return dict;
}

QString xmlCarriable(const QString& text) {
  if (isXmlText(text)) return text;
  QString kept;
  kept.reserve(text.size());
  for (qsizetype i = 0; i < text.size();) {
    const qsizetype n = xmlCharAt(text, i);
    if (n == 0) {
      // Drops a single UTF-16 unit, so the next is judged by itself: a lone high surrogate before
      // "A" goes and the "A" stays.
      ++i;
      continue;
    }
    kept.append(QStringView(text).mid(i, n));
    i += n;
  }
  return kept;
}

// An empty result can only mean failure, as even no entries give a document with an empty
// dictionary. A key given twice is written twice, and readPlistDictionary then keeps the later
// value.
QByteArray writePlistDictionary(const std::vector<std::pair<QString, QString>>& entries,
                                QString* error) {
  for (const auto& [key, value] : entries) {
    if (!isXmlText(key) || !isXmlText(value)) {
      if (error)
        *error =
            QStringLiteral("The value of \"%1\" holds a character that XML cannot carry").arg(key);
      return {};
    }
  }

  QByteArray xml;
  QXmlStreamWriter writer(&xml);
  writer.setAutoFormatting(true);
  writer.setAutoFormattingIndent(-1);  // tabs, as property lists are usually laid out
  writer.writeStartDocument();
  writer.writeDTD(
      QStringLiteral("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                     "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"));
  writer.writeStartElement(QStringLiteral("plist"));
  writer.writeAttribute(QStringLiteral("version"), QStringLiteral("1.0"));
  writer.writeStartElement(QStringLiteral("dict"));
  for (const auto& [key, value] : entries) {
    writer.writeTextElement(QStringLiteral("key"), key);
    // Every value goes out as a string, so numbers and switches read back as the same text. The
    // writer escapes characters such as "&" and "<".
    writer.writeTextElement(QStringLiteral("string"), value);
  }
  writer.writeEndElement();
  writer.writeEndElement();
  writer.writeEndDocument();
  if (writer.hasError()) {
    if (error) *error = QStringLiteral("The property list could not be serialised");
    return {};
  }
  return xml;
}

}  // namespace orbelle
