#include "app/SettingsStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <limits>
#include <string>

#include "app/Plist.h"
#include "platform/Log.h"
#include "platform/SecretStore.h"

#ifndef ORBELLE_DATA_FROM_BIN
#define ORBELLE_DATA_FROM_BIN "../share/orbelle"
#endif

namespace orbelle {
namespace {

constexpr char kFileName[] = "Settings.plist";

void logText(const QString& line) { logLine(line.toStdString()); }

// The file to read: the user's when it exists, else the default one.
QString readablePath(const SettingsStore::Location& location) {
  if (!location.userFile.isEmpty() && QFileInfo::exists(location.userFile)) return location.userFile;
  if (!location.defaultFile.isEmpty() && QFileInfo::exists(location.defaultFile)) return location.defaultFile;
  return {};
}

bool writeAtomically(const QString& path, const QByteArray& data, QString* error) {
  const QString folder = QFileInfo(path).absolutePath();
  if (!QDir().mkpath(folder)) {
    *error = QStringLiteral("cannot create %1").arg(folder);
    return false;
  }
  // QSaveFile writes a temporary file beside the target and renames it over
  // the target on commit. The flush is ours: Qt 6.4's commit flushes too but
  // overlooks a failure there (a full disk) and would rename a truncated file
  // over the good one.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.flush()) {
    *error = QStringLiteral("%1: %2").arg(path, file.errorString());
    file.cancelWriting();
    return false;
  }
  if (!file.commit()) {
    *error = QStringLiteral("%1: %2").arg(path, file.errorString());
    return false;
  }
  return true;
}

}  // namespace

long long parseLeadingInt(const QString& text) {
  qsizetype i = 0;
  const qsizetype n = text.size();
  while (i < n && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < n && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  // Accumulated as a negative number, whose range is the larger one.
  constexpr long long kMin = std::numeric_limits<long long>::min();
  long long value = 0;
  bool saturated = false;
  for (; i < n && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    const int digit = text[i].unicode() - u'0';
    if (value < (kMin + digit) / 10) {
      saturated = true;
      value = kMin;
    } else if (!saturated) {
      value = value * 10 - digit;
    }
  }
  if (negative) return value;
  return value == kMin ? std::numeric_limits<long long>::max() : -value;
}

SettingsStore::Location SettingsStore::standardLocation() {
  Location location;
  location.userFile =
      QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QLatin1Char('/') + kFileName;
  const QString installed = QDir(QCoreApplication::applicationDirPath())
                                .absoluteFilePath(QStringLiteral(ORBELLE_DATA_FROM_BIN "/") + kFileName);
  location.defaultFile = QFileInfo::exists(installed) ? installed : QStringLiteral(":/orbelle/Settings.plist");
  return location;
}

SettingsStore::SettingsStore(Location location) : location_(std::move(location)) {
  for (Setting& value : values_) value = std::make_shared<QString>();
}

Setting SettingsStore::value(const QString& key) const {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (key == QLatin1String(kKeys[i].key)) return values_[i];
  }
  return {};
}

void SettingsStore::readXmlSettings() {
  std::optional<QHash<QString, QString>> dict;
  QString error;
  const QString path = readablePath(location_);
  if (path.isEmpty()) {
    error = QStringLiteral("no %1 in %2 or among the application's resources")
                .arg(QLatin1String(kFileName), QFileInfo(location_.userFile).absolutePath());
  } else {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
      error = QStringLiteral("%1: %2").arg(path, file.errorString());
    } else {
      dict = readPlistDictionary(file.readAll(), &error);
      if (!dict) error = QStringLiteral("%1: %2").arg(path, error);
    }
  }
  if (!dict) logText(QStringLiteral("Error reading plist: %1").arg(error));

  // Presence of a key decides, not its content: a stored empty text stays empty.
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    const QString key = QLatin1String(kKeys[i].key);
    *values_[i] = dict && dict->contains(key) ? dict->value(key) : QString::fromLatin1(kKeys[i].fallback);
  }
  readPassword();
}

// The Secret Service's password for the user name just read wins over a
// "password" entry that an older file may still hold.
void SettingsStore::readPassword() {
  const SecretResult found = SecretStore::lookup(username()->toStdString());
  switch (found.status) {
    case SecretStatus::Ok:
      *password() = QString::fromStdString(found.password);
      return;
    case SecretStatus::NotFound:
    case SecretStatus::NoService:
      return;
    case SecretStatus::Failed:
      logLine("The password could not be read from the Secret Service: " + found.reason);
      return;
  }
}

void SettingsStore::writeXmlSettings() {
  // One value the file cannot hold (a control character pasted into a
  // field) costs only those characters, not the whole save.
  std::vector<std::pair<QString, QString>> entries;
  QString savedUserName;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (i == Index::password) continue;  // never into the file
    const QString key = QLatin1String(kKeys[i].key);
    QString text = xmlCarriable(*values_[i]);
    if (text.size() != values_[i]->size()) {
      logText(QStringLiteral("The value of \"%1\" held characters that XML cannot carry; it was "
                             "saved without them")
                  .arg(key));
    }
    if (i == Index::username) savedUserName = text;
    entries.emplace_back(key, std::move(text));
  }
  // Always the user's own file: the default one lies among the installed
  // resources, usually in a folder the user cannot write.
  QString error;
  const QByteArray xml = writePlistDictionary(entries, &error);
  if (xml.isEmpty()) {
    logText(error);
  } else if (!writeAtomically(location_.userFile, xml, &error)) {
    logText(QStringLiteral("Error writing plist: %1").arg(error));
  }
  // Whatever became of the file. Kept under the user name as the file holds
  // it, which is the name the next start looks the password up by.
  savePassword(savedUserName);
}

void SettingsStore::savePassword(const QString& userName) {
  if (password()->isEmpty()) {
    // Nothing to keep; without a service there is nothing to remove either.
    const SecretResult cleared = SecretStore::clear();
    if (cleared.status == SecretStatus::Failed) {
      logLine("The password could not be removed from the Secret Service: " + cleared.reason);
    }
    return;
  }
  const SecretResult stored = SecretStore::store(userName.toStdString(), password()->toStdString());
  switch (stored.status) {
    case SecretStatus::Ok:
    case SecretStatus::NotFound:
      return;
    case SecretStatus::NoService:
      logLine("The password could not be kept: no Secret Service answered (" + stored.reason + ")");
      return;
    case SecretStatus::Failed:
      logLine("The password could not be kept: " + stored.reason);
      return;
  }
}

}  // namespace orbelle
