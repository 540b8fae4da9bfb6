// Writes the default Settings.plist, shipped with the program, from the
// settings table: every setting at its default but the password, which the
// file never holds. Run by the build; the file is not kept in the sources,
// so that it cannot drift from the table.

#include <QFile>
#include <QSaveFile>
#include <QString>

#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "app/Plist.h"
#include "app/SettingsStore.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: orbelle-default-settings FILE\n");
    return 2;
  }
  std::vector<std::pair<QString, QString>> entries;
  for (const orbelle::SettingsStore::Key& key : orbelle::SettingsStore::kKeys) {
    if (std::string_view(key.key) == "password") continue;
    entries.emplace_back(QString::fromLatin1(key.key), QString::fromLatin1(key.fallback));
  }
  QString error;
  const QByteArray xml = orbelle::writePlistDictionary(entries, &error);
  QSaveFile file(QString::fromLocal8Bit(argv[1]));
  if (xml.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(xml) != xml.size() ||
      !file.commit()) {
    std::fprintf(stderr, "orbelle-default-settings: %s\n",
                 qPrintable(xml.isEmpty() ? error : file.errorString()));
    return 1;
  }
  return 0;
}
