#pragma once
// The user's choices kept between runs, one per row of app/SettingsTable.h:
// texts in Settings.plist, but the password of a remembered sign-in and the
// extra destinations' stream keys, SRT passphrases and SRT stream ids, which
// the desktop's Secret Service keeps.
//
// The values are loaded once at start-up and saved in full at termination;
// in between the screens change them in place, and the file alone is saved
// again whenever the user confirms a choice or starts a broadcast, so that a
// crash or a kill costs none of it. All of it is called on the UI thread, but
// the keyring is asked on a worker thread of its own: the desktop may put up
// a prompt (a fresh or locked keyring) that takes as long as the user does,
// and the UI thread goes on turning meanwhile; the program's start-up does
// not even wait for it (readSettingsFile, then readSecretsLater).

#include <QString>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "app/SettingsTable.h"

class QObject;

namespace orbelle {

class Keyring;
struct DestinationEntry;
struct SecretContents;
enum class SecretStatus;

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

  // readXmlSettings without the keyring: every value but the password and
  // the stream keys, without asking the keyring.
  void readSettingsFile();

  // The keyring's side, off the calling thread, which goes on at once: one
  // request for the password and every stream key. Once it answered (or
  // `keyringWait()` passed), `answered` runs on the thread that made the
  // store with the keyring's status, after the store took what it gave: the
  // stream keys it does not hold yet, and with `withPassword` the password
  // unless one was set meanwhile (one an older file held is not). Dropped
  // when `context` is gone by then or the read was stopped. One read at a
  // time: false, and nothing done, while one is under way.
  bool readSecretsLater(QObject* context, std::function<void(SecretStatus)> answered,
                        bool withPassword = true);
  // Whether a read of readSecretsLater is under way.
  bool readingSecrets() const { return secretsReader_.joinable(); }
  // Ends a read under way (a prompt still open is dismissed); its answer is
  // dropped.
  void stopReadingSecrets();
  // Whether the last read asked for stream keys and did not get the
  // keyring's answer (locked, its prompt dismissed, no answer): a key it
  // lacks may be kept there all the same.
  bool streamKeysMissed() const { return !streamKeyReadFailure_.isEmpty(); }

  // Saves every value but the password to the user file, atomically: a
  // failed write leaves the old file whole. A value holding characters that
  // XML cannot carry is saved without them (a log line names the key). The
  // password goes to the keyring whatever became of the file (an empty
  // one removes the item there); the call returns, as the read does, once
  // the keyring has answered or the wait has passed. Failures are logged,
  // never with a value, and do not stop the caller. A stream id an older
  // file held is moved to the keyring first, and left out of the file once
  // the keyring has it.
  void writeXmlSettings();

  // The file part of writeXmlSettings alone, with its logging: the keyring
  // is not asked, so this costs no more than writing a small file and never
  // waits for a prompt. The password stays as the keyring holds it until
  // the save at termination.
  void writeSettingsFile();

  // A sign-in with "Remember me" succeeded: the password goes to the
  // keyring now, under the user name, not only at quit, so that a crash or
  // a kill after it forgets nothing. Off the calling thread, which goes on
  // at once; a failure is logged (never with the password), and the save at
  // termination tries again. That save does not store again what this one
  // kept (the same user name and password), so a locked keyring is not
  // asked twice. Nothing is asked of a keyring known to be absent. A newer
  // call waits for one under way to end first.
  void savePasswordLater();
  // Whether the last read or save found no keyring at all (no Secret
  // Service on the desktop): nothing is kept beyond this run then.
  bool keyringAbsent() const { return keyringAbsent_; }

  // The one time the absence of a keyring is said, in words: true the
  // first time it is asked once the keyring was found absent, false ever
  // after (and while it is not known to be absent). Whoever gets true says
  // kNoKeyringMessage; the others (a start, the sheet's OK, the quit) say
  // nothing more of it.
  bool takeNoKeyringNotice();
  static constexpr const char* kNoKeyringMessage =
      "There is no keyring on this computer: keys are kept until ORBELLE quits.";
  static constexpr const char* kNoKeyringDetail =
      "Without a keyring (GNOME Keyring, KWallet or another Secret Service), the password and "
      "the destinations' stream keys and passphrases cannot be kept from one run to the next: "
      "type them again after each start of ORBELLE. The user name is still remembered.";
  // How the keyring answered the last read of the stream keys.
  SecretStatus streamKeysStatus() const { return streamKeysStatus_; }

  // Whether a save of savePasswordLater is under way.
  bool savingPassword() const;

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
  // Why a destination that is on has no key at hand, as a sentence for the
  // user naming the keyring's answer at the last read; empty when every
  // destination that is on has its key.
  QString streamKeyReadProblem() const;
  // The SRT stream ids of the destinations, by destination id, as read at
  // the start (from the keyring, or from a file written by an older
  // version), or last saved; never written into the file but for one an
  // older file held, which stays there until the keyring has taken it.
  const std::map<QString, QString>& streamIds() const { return streamIds_; }
  // The destinations as the setting lists them, each SRT one with its
  // stream id from streamIds().
  std::vector<DestinationEntry> destinationEntries() const;
  // Makes `entries` the destinations (the list into the setting, without
  // their stream ids) and `keys` their keys, and keeps their stream ids and
  // keys in the keyring as saveStreamKeys does, in one wait. An older
  // file's stream id reaches the keyring here too. An SRT entry with
  // hasStreamId but no stream id (one the keyring did not give at the start)
  // leaves the keyring's as it is.
  QString saveDestinations(const std::vector<DestinationEntry>& entries,
                           const std::map<QString, QString>& keys);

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

  // Takes what the keyring gave for `user` (see readSecretsLater); the
  // password only when it is still `passwordBefore`, as the read found it.
  void takeSecrets(const SecretContents& contents, const std::string& user,
                   const QString& passwordBefore, bool withPassword);
  void savePassword(const QString& userName);
  // The stream ids an older file held into the keyring; a failure is
  // logged, and the file keeps them.
  void moveStreamIds();
  // The keys, and with `streamIds` the stream ids, as saveStreamKeys says.
  QString saveSecrets(const std::map<QString, QString>& keys,
                      const std::map<QString, QString>* streamIds);
  // The list setting's text as the file takes it: without stream ids, but
  // those of streamIdsToMove_.
  QString destinationsForFile() const;

  Location location_;
  std::array<Setting, kKeys.size()> values_;
  std::shared_ptr<Keyring> keyring_;
  std::chrono::milliseconds keyringWait_{std::chrono::minutes(2)};
  QString passwordReadProblem_;
  QString passwordSaveProblem_;
  std::map<QString, QString> streamKeys_;
  std::map<QString, QString> streamIds_;
  // The stream ids an older file held that the keyring has not taken yet;
  // the file keeps them until it has, so that none is lost.
  std::map<QString, QString> streamIdsToMove_;
  // Why the last read of the keys did not get them (the keyring's words);
  // empty when it was answered.
  QString streamKeyReadFailure_;
  bool streamKeysAnswered_ = false;
  // Whether the keyring's password is known: read, or saved since. Until
  // then an empty password at the save is not taken for "forget it".
  bool passwordAnswered_ = false;
  std::uint64_t secretsGeneration_ = 0;
  struct SecretsRead;
  std::unique_ptr<SecretsRead> secretsRead_;
  // The save of savePasswordLater: what it kept (a digest of the user name
  // and the password, never the password itself), written by its worker.
  struct PasswordWrite;
  std::shared_ptr<PasswordWrite> passwordWrite_;
  bool keyringAbsent_ = false;
  bool keyringAbsenceSaid_ = false;
  SecretStatus streamKeysStatus_{};
  // The digest of what the keyring is known to hold, UI thread.
  QByteArray keptDigest_;
  // Takes the finished save's answer; joins its worker.
  void takePasswordWrite();
  std::jthread passwordWriter_;
  // Declared last: stopped and joined before the rest goes.
  std::jthread secretsReader_;
};

}  // namespace orbelle
