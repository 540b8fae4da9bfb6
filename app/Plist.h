#pragma once
// XML property lists of one flat dictionary, the form of Settings.plist:
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "...">
//   <plist version="1.0"><dict><key>remember</key><string>1</string>...</dict></plist>
//
// Parsed and written with QXmlStreamReader / QXmlStreamWriter, never by
// matching strings, so entities, CDATA and white space mean what XML says.

#include <QByteArray>
#include <QHash>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace orbelle {

// The root dictionary of `xml`, every value as text. A file edited by hand may
// hold other kinds of value: an integer reads as its decimal text, a real as
// written, <true/> as "1" and <false/> as "0"; a date, data, array or
// dictionary has no text form and its key is left out, as if absent.
// nullopt, with the parser's reason in `error`, when `xml` is not such a
// property list.
std::optional<QHash<QString, QString>> readPlistDictionary(const QByteArray& xml, QString* error);

// `text` without the characters that XML 1.0 cannot carry (most control
// characters, lone surrogates, U+FFFE and U+FFFF); every other character
// stays, in order.
QString xmlCarriable(const QString& text);

// The document for `entries` (string values, in the given order). Empty, with
// the reason in `error`, when a text holds a character that XML 1.0 cannot
// carry at all (see xmlCarriable): the file would not read back.
QByteArray writePlistDictionary(const std::vector<std::pair<QString, QString>>& entries,
                                QString* error);

}  // namespace orbelle
