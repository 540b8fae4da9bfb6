#pragma once
// The user's choices kept between runs, one per row of app/SettingsTable.h:
// texts in Settings.plist, but the password of a remembered sign-in and the
// extra destinations' stream keys, which the desktop's Secret Service keeps.
//
// The values are loaded once at start-up and saved in full at termination;
// in between the screens change them in place, and the file alone is saved
// again whenever the user confirms a choice or starts a broadcast, so that a
// crash or a kill costs none of it. All of it is called on the UI thread, but
// the keyring is asked on a worker thread of its own: the desktop may put up
// a prompt (a fresh or locked keyring) that takes as long as the user does,
// and the UI thread goes on turning meanwhile.

#include <QString>

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string_view>

#include "app/SettingsTable.h"

namespace orbelle {

class Keyring;

// One choice: a text shared between its owner and the screens. Screens never
// replace the object, they replace its text (`*setting = "1"`), and see a
// change the next time they read it. Positions are decimal text ("0", "12"),
// switches "1" or "0", the sound codec a word ("mp3" or "aac"), the extra
// destinations a JSON array (see app/Destinations.h), their keys apart.
using Setting = std::shared_ptr<QString>;

// A setting read as a number: leading white space is skipped, a sign is
// accepted, then decimal digits are taken as far as they go; text without a
// leading number reads as 0. Out-of-range values saturate.
long long parseLeadingInt(const QString& text);

class SettingsStore {
 public:
  struct Key {
    const char* key;
    const char* fallback;
  };
#define ORBELLE_SETTING_KEY(accessor, key, fallback, ...) Key{key, fallback},
  static constexpr std::array kKeys = {ORBELLE_SETTINGS(ORBELLE_SETTING_KEY)};
#undef ORBELLE_SETTING_KEY

  // The default text of `key`; null for an unknown key.
  static constexpr const char* fallback(std::string_view key) {
    for (const Key& k : kKeys)
      if (key == k.key) return k.fallback;
    return nullptr;
  }

  // Where the file is looked for.
  struct Location {
    QString userFile;     // read when it exists; always the one saved
    QString defaultFile;  // read when there is no user file
  };
  // ~/.config/orbelle/Settings.plist (QStandardPaths::AppConfigLocation, so
  // the application name must be set first), and the default file installed
  // beside the program (share/orbelle), else the copy compiled into it.
  static Location standardLocation();

  // Creates one value per row of the table, all empty. The password and the stream keys are
  // kept in the desktop's Secret Service.
  explicit SettingsStore(Location location = standardLocation());
  ~SettingsStore();

  // Fills the values from the file (defaults for absent keys), and the
  // password and the stream keys of the destinations from the keyring. A missing or malformed file
  // logs "Error reading plist: <reason>" and leaves every value at its default. Returns once the
  // keyring has answered or `keyringWait()` has passed; meanwhile the calling thread, when it is a
  // running application's, turns its events (all but the user's input).
  void readXmlSettings();

  // Saves every value but the password to the user file, atomically: a
  // failed write leaves the old file whole. A value holding characters that
  // XML cannot carry is saved without them (a log line names the key). The
  // password goes to the keyring whatever became of the file (an empty
  // one removes the item there); the call returns, as the read does, once
  // the keyring has answered or the wait has passed. Failures are logged,
  // never with a value, and do not stop the caller.
  void writeXmlSettings();

  // The file part of writeXmlSettings alone, with its logging: the keyring
  // is not asked, so this costs no more than writing a small file and never
  // waits for a prompt. The password stays as the keyring holds it until
  // the save at termination.
  void writeSettingsFile();

  // Why the last read left a remembered sign-in ("remember" on, a user name)
  // without its password, as a sentence for the user naming the keyring's
  // reason; empty when the password was found or none was remembered.
  const QString& passwordReadProblem() const { return passwordReadProblem_; }
  // Why the last save could not keep the password in the keyring (or remove
  // it, the remember box being off), as a sentence for the user naming the
  // keyring's reason; empty when it went through.
  const QString& passwordSaveProblem() const { return passwordSaveProblem_; }

  // The stream keys of the destinations, by destination id, as read at the
  // start or last saved; kept in memory only, never in the file.
  const std::map<QString, QString>& streamKeys() const { return streamKeys_; }
  // Why the last read could not find the key of a destination, as a
  // sentence for the user; empty when every key was found.
  const QString& streamKeyReadProblem() const { return streamKeyReadProblem_; }
  // Makes `keys` the stream keys of the destinations: the changed ones are
  // stored in the keyring, those of ids no longer present removed there.
  // Returns, as the read does, once the keyring has answered or the wait
  // has passed, turning the events meanwhile. The keys are kept in memory
  // whatever the keyring said; a failure is logged (never with a key) and
  // answered as a sentence for the user, empty when all went through.
  QString saveStreamKeys(const std::map<QString, QString>& keys);

  // The keyring the password is kept in (the desktop's Secret Service unless
  // set). Not while a read or save waits on it.
  void setKeyring(std::shared_ptr<Keyring> keyring);
  // How long a read or save waits for the keyring, a person at its prompt
  // included, before it gives up and dismisses the prompt.
  void setKeyringWait(std::chrono::milliseconds wait) { keyringWait_ = wait; }
  std::chrono::milliseconds keyringWait() const { return keyringWait_; }

#define ORBELLE_SETTING_ACCESSOR(accessor, key, fallback, ...) \
  Setting accessor() const { return values_[Index::accessor]; }
  ORBELLE_SETTINGS(ORBELLE_SETTING_ACCESSOR)
#undef ORBELLE_SETTING_ACCESSOR

  // The value kept under a file key ("videofps"); null for an unknown key.
  Setting value(const QString& key) const;

  const Location& location() const { return location_; }

 private:
  struct Index {
    enum : std::size_t {
#define ORBELLE_SETTING_INDEX(accessor, key, fallback, ...) accessor,
      ORBELLE_SETTINGS(ORBELLE_SETTING_INDEX)
#undef ORBELLE_SETTING_INDEX
    };
  };

  void readPassword();
  void savePassword(const QString& userName);
  void readStreamKeys();

  Location location_;
  std::array<Setting, kKeys.size()> values_;
  std::shared_ptr<Keyring> keyring_;
  std::chrono::milliseconds keyringWait_{std::chrono::minutes(2)};
  QString passwordReadProblem_;
  QString passwordSaveProblem_;
  std::map<QString, QString> streamKeys_;
  QString streamKeyReadProblem_;
};

}  // namespace orbelle
