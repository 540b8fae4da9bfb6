#include "app/SettingsStore.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSaveFile>

#include <sys/stat.h>
#include <unistd.h>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/Destinations.h"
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
  if (!location.userFile.isEmpty() && QFileInfo::exists(location.userFile))
    return location.userFile;
  if (!location.defaultFile.isEmpty() && QFileInfo::exists(location.defaultFile))
    return location.defaultFile;
  return {};
}

// The file holds the account's name, the destinations' addresses and
// stream ids, and whatever key was pasted into an address: it is the user's
// alone (0600, or what stricter mode it already had), in a folder that is
// the user's alone (0700): the program's own folder, or one made for it here
// (a file put elsewhere leaves its folder's mode as it is).
bool writeAtomically(const QString& path, const QByteArray& data, QString* error) {
  const QString folder = QFileInfo(path).absolutePath();
  const bool made = !QFileInfo::exists(folder);
  if (!QDir().mkpath(folder)) {
    *error = QStringLiteral("cannot create %1").arg(folder);
    return false;
  }
  const QByteArray folderName = QFile::encodeName(folder);
  struct stat folderStat {};
  const bool ours = made || QFileInfo(folder).fileName() == QLatin1String("orbelle");
  if (ours && ::stat(folderName.constData(), &folderStat) == 0 &&
      folderStat.st_uid == ::geteuid() && (folderStat.st_mode & 077) != 0)
    ::chmod(folderName.constData(), folderStat.st_mode & 0700);
  mode_t mode = 0600;
  struct stat fileStat {};
  if (::stat(QFile::encodeName(path).constData(), &fileStat) == 0) mode = fileStat.st_mode & 0600;
  // QSaveFile writes a temporary file beside the target and renames it over
  // the target on commit. The flush is ours: Qt 6.4's commit flushes too but
  // overlooks a failure there (a full disk) and would rename a truncated file
  // over the good one.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || ::fchmod(file.handle(), mode) != 0 ||
      file.write(data) != data.size() || !file.flush()) {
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

// The keyring's answer as the end of a sentence for the user.
QString keyringReason(const SecretStatus status, const std::string& reason) {
  const QString words = QString::fromStdString(reason);
  switch (status) {
    case SecretStatus::NoService: return QStringLiteral("no keyring answered (%1)").arg(words);
    case SecretStatus::Locked: return QStringLiteral("it is locked (%1)").arg(words);
    default: return words;
  }
}

QString timeText(std::chrono::milliseconds bound) {
  return QString::number(bound.count() / 1000.0);
}

// Asks the keyring on a worker thread and waits for the answer, at most
// `bound`. On the thread of a running application the wait turns an event
// loop of its own, so the window repaints and timers fire (a broadcast's
// status goes on) while the desktop's prompt is open; the user's input waits,
// the program being between its start and its end. Elsewhere (no
// application, or one whose loop ends early because it is quitting) the
// wait blocks. Past the bound the call is stopped, which dismisses a prompt
// still open, and the answer says how long the keyring was waited for.
SecretResult askKeyring(const std::function<SecretResult(std::stop_token)>& call,
                        std::chrono::milliseconds bound) {
  struct Answer {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<SecretResult> result;
  };
  Answer answer;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  QCoreApplication* app = QCoreApplication::instance();
  std::optional<QEventLoop> loop;
  if (app && QThread::currentThread() == app->thread()) loop.emplace();
  QEventLoop* wake = loop ? &*loop : nullptr;

  // Declared after the loop: joined before it goes, so a wake-up it posted
  // never outlives its receiver.
  std::jthread worker([&answer, &call, wake](std::stop_token stop) {
    SecretResult result = call(stop);
    {
      std::lock_guard lock(answer.mutex);
      answer.result = std::move(result);
    }
    answer.ready.notify_all();
    if (wake) QMetaObject::invokeMethod(wake, "quit", Qt::QueuedConnection);
  });
  const auto answered = [&answer] {
    std::lock_guard lock(answer.mutex);
    return answer.result.has_value();
  };
  if (loop && !answered()) {
    QTimer timeUp;
    timeUp.setSingleShot(true);
    QObject::connect(&timeUp, &QTimer::timeout, &*loop, &QEventLoop::quit);
    timeUp.start(bound);
    loop->exec(QEventLoop::ExcludeUserInputEvents);
  }
  {
    std::unique_lock lock(answer.mutex);
    if (answer.ready.wait_until(lock, deadline, [&answer] { return answer.result.has_value(); })) {
      return *answer.result;
    }
  }
  worker.request_stop();
  worker.join();
  return {
      SecretStatus::Failed, {}, "it did not answer within " + timeText(bound).toStdString() + " s"};
}

}  // namespace

// Where the answer of a read off the UI thread is delivered; it lives on the
// thread that made the store, and after the read's worker.
struct SettingsStore::SecretsRead {
  QObject receiver;
  QPointer<QObject> context;
  std::function<void(SecretStatus)> answered;
  std::string user;
  QString passwordBefore;  // as the read began
  bool withPassword = true;
  bool timedOut = false;
};

// Written by the password's worker, read on the store's thread once it is
// done (or joined).
struct SettingsStore::PasswordWrite {
  std::mutex mutex;
  bool finished = false;  // guarded by mutex
  SecretResult result;    // guarded by mutex
  QByteArray digest;      // of what was asked to be kept; set before the worker starts
  bool done() {
    std::lock_guard lock(mutex);
    return finished;
  }
};

namespace {

// What tells one (user name, password) from another without keeping the
// password a second time.
QByteArray signInDigest(const QString& user, const QString& password) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(user.toUtf8());
  hash.addData(QByteArrayView("\0", 1));
  hash.addData(password.toUtf8());
  return hash.result();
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
  location.userFile = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) +
                      QLatin1Char('/') + kFileName;
  const QString installed =
      QDir(QCoreApplication::applicationDirPath())
          .absoluteFilePath(QStringLiteral(ORBELLE_DATA_FROM_BIN "/") + kFileName);
  location.defaultFile =
      QFileInfo::exists(installed) ? installed : QStringLiteral(":/orbelle/Settings.plist");
  return location;
}

SettingsStore::SettingsStore(Location location)
    : location_(std::move(location)),
      keyring_(std::make_shared<SecretServiceKeyring>()),
      secretsRead_(std::make_unique<SecretsRead>()) {
  for (Setting& value : values_) value = std::make_shared<QString>();
}

SettingsStore::~SettingsStore() {
  stopReadingSecrets();
  if (passwordWriter_.joinable()) {
    passwordWriter_.request_stop();
    passwordWriter_.join();
  }
}

void SettingsStore::savePasswordLater() {
  if (keyringAbsent_ || password()->isEmpty()) return;
  // One at a time: one still at its prompt is given up for this newer one.
  if (passwordWriter_.joinable() && passwordWrite_ && !passwordWrite_->done())
    passwordWriter_.request_stop();
  takePasswordWrite();
  const QString user = xmlCarriable(*username());
  auto write = std::make_shared<PasswordWrite>();
  write->digest = signInDigest(user, *password());
  if (write->digest == keptDigest_) return;
  passwordWrite_ = write;
  QObject* receiver = &secretsRead_->receiver;
  passwordWriter_ =
      std::jthread([this, write, receiver, keyring = keyring_, user = user.toStdString(),
                    secret = password()->toStdString()](std::stop_token stop) {
        SecretResult result = keyring->store(user, secret, std::move(stop));
        {
          std::lock_guard lock(write->mutex);
          write->result = std::move(result);
          write->finished = true;
        }
        // Taken on the store's thread; the receiver goes with the store, and
        // with it this call when it has not run by then.
        QMetaObject::invokeMethod(
            receiver,
            [this, write] {
              if (passwordWrite_ == write) takePasswordWrite();
            },
            Qt::QueuedConnection);
      });
  // Past the keyring's bound the prompt is dismissed; the quit tries again.
  QTimer::singleShot(keyringWait_, receiver, [this, write] {
    if (passwordWrite_ == write && passwordWriter_.joinable()) passwordWriter_.request_stop();
  });
}

bool SettingsStore::takeNoKeyringNotice() {
  if (!keyringAbsent_ || keyringAbsenceSaid_) return false;
  keyringAbsenceSaid_ = true;
  return true;
}

bool SettingsStore::savingPassword() const {
  return passwordWriter_.joinable() && passwordWrite_ && !passwordWrite_->done();
}

void SettingsStore::takePasswordWrite() {
  if (!passwordWriter_.joinable()) return;
  passwordWriter_.join();
  const std::shared_ptr<PasswordWrite> write = std::exchange(passwordWrite_, nullptr);
  if (!write) return;
  std::lock_guard lock(write->mutex);
  if (write->result.status == SecretStatus::Ok) {
    keptDigest_ = write->digest;
    passwordAnswered_ = true;
    return;
  }
  if (write->result.status == SecretStatus::NoService) keyringAbsent_ = true;
  logLine("The password could not be kept in the Secret Service at the sign-in: " +
          write->result.reason);
}

void SettingsStore::setKeyring(std::shared_ptr<Keyring> keyring) { keyring_ = std::move(keyring); }

Setting SettingsStore::value(const QString& key) const {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (key == QLatin1String(kKeys[i].key)) return values_[i];
  }
  return {};
}

void SettingsStore::readXmlSettings() {
  readSettingsFile();
  const std::string user = username()->toStdString();
  const std::shared_ptr<Keyring> keyring = keyring_;
  SecretContents contents;
  const SecretResult read = askKeyring(
      [&](std::stop_token stop) {
        contents = keyring->lookupAll(user, std::move(stop));
        return SecretResult{contents.status, {}, contents.reason};
      },
      keyringWait_);
  if (read.status != contents.status) contents = {read.status, read.reason, {}, {}, {}};
  takeSecrets(contents, user, *password(), true);
}

void SettingsStore::readSettingsFile() {
  stopReadingSecrets();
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
    *values_[i] =
        dict && dict->contains(key) ? dict->value(key) : QString::fromLatin1(kKeys[i].fallback);
  }
  // What the keyring holds is not known until it is read.
  streamKeys_.clear();
  streamIds_.clear();
  streamIdsToMove_.clear();
  // An older version wrote the stream ids into the list: they are taken
  // from there, to be moved to the keyring at the next save, and the list
  // in memory holds them no more.
  std::vector<DestinationEntry> entries = parseDestinations(*destinations());
  bool held = false;
  for (DestinationEntry& entry : entries) {
    if (entry.streamId.isEmpty()) continue;
    held = true;
    if (isSrtAddress(entry.address)) {
      streamIds_[entry.id] = entry.streamId;
      streamIdsToMove_[entry.id] = entry.streamId;
    }
    entry.streamId.clear();
  }
  if (held) *destinations() = writeDestinations(entries);
  streamKeysAnswered_ = false;
  streamKeyReadFailure_.clear();
  passwordAnswered_ = false;
  passwordReadProblem_.clear();
}

// The worker only asks the keyring; everything the store holds is changed
// back on the thread it belongs to, once the answer got there.
bool SettingsStore::readSecretsLater(QObject* context, std::function<void(SecretStatus)> answered,
                                     bool withPassword) {
  if (secretsReader_.joinable()) return false;
  const std::uint64_t generation = ++secretsGeneration_;
  SecretsRead& read = *secretsRead_;
  read.context = context;
  read.answered = std::move(answered);
  read.user = username()->toStdString();
  read.passwordBefore = *password();
  read.withPassword = withPassword;
  read.timedOut = false;
  QObject* receiver = &read.receiver;
  secretsReader_ = std::jthread([this, generation, receiver, keyring = keyring_,
                                 user = read.user](std::stop_token stop) {
    SecretContents contents = keyring->lookupAll(user, std::move(stop));
    QMetaObject::invokeMethod(
        receiver,
        [this, generation, contents = std::move(contents)]() mutable {
          if (generation != secretsGeneration_) return;
          secretsReader_.join();  // done but for returning
          SecretsRead& read = *secretsRead_;
          if (read.timedOut) {
            contents = {SecretStatus::Failed,
                        "it did not answer within " + timeText(keyringWait_).toStdString() + " s",
                        {},
                        {},
                        {}};
          }
          takeSecrets(contents, read.user, read.passwordBefore, read.withPassword);
          if (read.context && read.answered) read.answered(contents.status);
        },
        Qt::QueuedConnection);
  });
  // Past the bound the read is stopped, which dismisses a prompt still open.
  QTimer::singleShot(keyringWait_, receiver, [this, generation] {
    if (generation != secretsGeneration_ || !secretsReader_.joinable()) return;
    secretsRead_->timedOut = true;
    secretsReader_.request_stop();
  });
  return true;
}

void SettingsStore::stopReadingSecrets() {
  ++secretsGeneration_;
  if (!secretsReader_.joinable()) return;
  secretsReader_.request_stop();
  secretsReader_.join();
}

void SettingsStore::takeSecrets(const SecretContents& contents, const std::string& user,
                                const QString& passwordBefore, bool withPassword) {
  const bool answered = contents.status == SecretStatus::Ok;
  streamKeysStatus_ = contents.status;
  if (answered) keyringAbsent_ = false;
  if (contents.status == SecretStatus::NoService) keyringAbsent_ = true;
  const QString why = keyringReason(contents.status, contents.reason);
  streamKeysAnswered_ = answered;
  streamKeyReadFailure_.clear();
  bool keysAsked = false;
  // A key set meanwhile (the Destinations sheet) is newer than the keyring's.
  for (const DestinationEntry& entry : parseDestinations(*destinations())) {
    if (!keepsASecret(entry)) continue;  // an SRT listener without a passphrase
    keysAsked = true;
    const auto key = contents.streamKeys.find(entry.id.toStdString());
    if (key != contents.streamKeys.end() && !streamKeys_.count(entry.id))
      streamKeys_[entry.id] = QString::fromStdString(key->second);
  }
  for (const DestinationEntry& entry : parseDestinations(*destinations())) {
    if (!keepsAStreamId(entry)) continue;
    keysAsked = true;
    const auto streamId = contents.streamIds.find(entry.id.toStdString());
    if (streamId != contents.streamIds.end() && !streamIds_.count(entry.id))
      streamIds_[entry.id] = QString::fromStdString(streamId->second);
  }
  if (!answered && keysAsked) {
    logLine("The stream keys could not be read from the Secret Service: " + contents.reason);
    streamKeyReadFailure_ = why;
  }
  if (!withPassword) return;

  // The Secret Service's password for the user name just read wins over a
  // "password" entry that an older file may still hold; a password set since
  // the read began (a sign-in) wins over both.
  passwordReadProblem_.clear();
  if (username()->toStdString() != user) return;  // renamed meanwhile: another user's
  if (answered) {
    passwordAnswered_ = true;
    if (contents.password && *password() == passwordBefore)
      *password() = QString::fromStdString(*contents.password);
  } else if (contents.status != SecretStatus::NoService) {
    logLine("The password could not be read from the Secret Service: " + contents.reason);
  }
  // A remembered sign-in that comes up without its password says why, or
  // the user is left before a ticked "Remember me" and an empty field.
  if (*remember() != QLatin1String("1") || username()->isEmpty() || !password()->isEmpty()) return;
  passwordReadProblem_ =
      QStringLiteral("The password could not be read from the keyring: %1")
          .arg(answered ? QStringLiteral("it holds none for %1").arg(*username()) : why);
}

QString SettingsStore::streamKeyReadProblem() const {
  int missing = 0;
  bool streamIdMissing = false;
  for (const DestinationEntry& entry : parseDestinations(*destinations())) {
    if (!entry.on) continue;
    const auto key = streamKeys_.find(entry.id);
    const bool keyMissing =
        keepsASecret(entry) && (key == streamKeys_.end() || key->second.isEmpty());
    const bool idMissing = keepsAStreamId(entry) && !streamIds_.count(entry.id);
    streamIdMissing = streamIdMissing || idMissing;
    if (keyMissing || idMissing) ++missing;
  }
  if (missing == 0) return {};
  // Said once, in words, when it was found absent: not again at each start.
  if (keyringAbsent_) return {};
  if (!streamKeyReadFailure_.isEmpty())
    return QStringLiteral("The stream keys could not be read from the keyring: %1")
        .arg(streamKeyReadFailure_);
  if (!streamKeysAnswered_) return {};
  return QStringLiteral(
             "The keyring holds no %1 for %2 destination(s); enter them again under "
             "Destinations\u2026")
      .arg(streamIdMissing ? QStringLiteral("stream key or stream id")
                           : QStringLiteral("stream key"))
      .arg(missing);
}

std::vector<DestinationEntry> SettingsStore::destinationEntries() const {
  std::vector<DestinationEntry> entries = parseDestinations(*destinations());
  for (DestinationEntry& entry : entries) {
    const auto streamId = streamIds_.find(entry.id);
    entry.streamId =
        isSrtAddress(entry.address) && streamId != streamIds_.end() ? streamId->second : QString();
  }
  return entries;
}

QString SettingsStore::saveDestinations(const std::vector<DestinationEntry>& entries,
                                        const std::map<QString, QString>& keys) {
  std::map<QString, QString> streamIds;
  for (const DestinationEntry& entry : entries)
    if (isSrtAddress(entry.address) && !entry.streamId.isEmpty())
      streamIds[entry.id] = entry.streamId;
  *destinations() = writeDestinations(entries);
  return saveSecrets(keys, &streamIds);
}

QString SettingsStore::saveStreamKeys(const std::map<QString, QString>& keys) {
  return saveSecrets(keys, nullptr);
}

QString SettingsStore::saveSecrets(const std::map<QString, QString>& keys,
                                   const std::map<QString, QString>* streamIds) {
  using Changes = std::vector<std::pair<std::string, std::string>>;
  Changes toStore, idsToStore;
  std::vector<std::string> toClear, idsToClear;
  // An empty key is one not at hand (a destination turned off whose key the
  // keyring did not give): the keyring's copy, if it holds one, stays, and
  // the next read may still bring it.
  std::map<QString, QString> kept;
  for (const auto& [id, key] : keys) {
    if (key.isEmpty()) continue;
    kept[id] = key;
    const auto old = streamKeys_.find(id);
    if (old == streamKeys_.end() || old->second != key)
      toStore.emplace_back(id.toStdString(), key.toStdString());
  }
  for (const auto& [id, key] : streamKeys_) {
    if (!keys.count(id)) toClear.push_back(id.toStdString());
  }
  streamKeys_ = std::move(kept);
  if (streamIds) {
    // One an older file held is not in the keyring yet, changed or not.
    for (const auto& [id, streamId] : *streamIds) {
      const auto old = streamIds_.find(id);
      if (old == streamIds_.end() || old->second != streamId || streamIdsToMove_.count(id))
        idsToStore.emplace_back(id.toStdString(), streamId.toStdString());
    }
    for (const auto& [id, streamId] : streamIds_)
      if (!streamIds->count(id)) idsToClear.push_back(id.toStdString());
    streamIds_ = *streamIds;
    // A stream id replaced or removed since it was read from the file is
    // kept there no more.
    std::erase_if(streamIdsToMove_, [this](const auto& moving) {
      const auto now = streamIds_.find(moving.first);
      return now == streamIds_.end() || now->second != moving.second;
    });
  }
  // Without a keyring there is nothing to ask: the keys stay in memory,
  // which is said once, the first time there is one to keep.
  if (keyringAbsent_) {
    if ((toStore.empty() && idsToStore.empty()) || !takeNoKeyringNotice()) return {};
    return QStringLiteral("%1 %2").arg(QLatin1String(kNoKeyringMessage),
                                       QLatin1String(kNoKeyringDetail));
  }
  if (toStore.empty() && toClear.empty() && idsToStore.empty() && idsToClear.empty()) return {};
  const std::shared_ptr<Keyring> keyring = keyring_;
  const SecretResult saved = askKeyring(
      [&](std::stop_token stop) {
        for (const auto& [id, key] : toStore) {
          SecretResult r = keyring->storeStreamKey(id, key, stop);
          if (r.status != SecretStatus::Ok) return r;
        }
        for (const std::string& id : toClear) {
          SecretResult r = keyring->clearStreamKey(id, stop);
          if (r.status != SecretStatus::Ok) return r;
        }
        for (const auto& [id, streamId] : idsToStore) {
          SecretResult r = keyring->storeStreamId(id, streamId, stop);
          if (r.status != SecretStatus::Ok) return r;
        }
        for (const std::string& id : idsToClear) {
          SecretResult r = keyring->clearStreamId(id, stop);
          if (r.status != SecretStatus::Ok) return r;
        }
        return SecretResult{};
      },
      keyringWait_);
  if (saved.status == SecretStatus::Ok) {
    if (streamIds) streamIdsToMove_.clear();  // all of them in the keyring now
    return {};
  }
  logLine("The stream keys could not be kept in the Secret Service: " + saved.reason);
  if (saved.status == SecretStatus::NoService) {
    keyringAbsent_ = true;
    return takeNoKeyringNotice() ? QStringLiteral("%1 %2").arg(QLatin1String(kNoKeyringMessage),
                                                               QLatin1String(kNoKeyringDetail))
                                 : QString();
  }
  const QString why =
      saved.status == SecretStatus::NoService
          ? QStringLiteral("no keyring answered (%1)").arg(QString::fromStdString(saved.reason))
          : QString::fromStdString(saved.reason);
  return QStringLiteral(
             "The stream keys could not be kept in the keyring: %1. They are kept until "
             "ORBELLE quits.")
      .arg(why);
}

void SettingsStore::writeXmlSettings() {
  moveStreamIds();
  writeSettingsFile();
  // Whatever became of the file. Kept under the user name as the file holds
  // it, which is the name the next start looks the password up by.
  savePassword(xmlCarriable(*username()));
}

void SettingsStore::moveStreamIds() {
  if (streamIdsToMove_.empty()) return;
  const std::shared_ptr<Keyring> keyring = keyring_;
  std::vector<std::pair<std::string, std::string>> moving;
  for (const auto& [id, streamId] : streamIdsToMove_)
    moving.emplace_back(id.toStdString(), streamId.toStdString());
  const SecretResult moved = askKeyring(
      [&](std::stop_token stop) {
        for (const auto& [id, streamId] : moving) {
          SecretResult r = keyring->storeStreamId(id, streamId, stop);
          if (r.status != SecretStatus::Ok) return r;
        }
        return SecretResult{};
      },
      keyringWait_);
  if (moved.status == SecretStatus::Ok) {
    streamIdsToMove_.clear();
    return;
  }
  logLine(
      "The SRT stream ids an older settings file holds could not be moved to the Secret "
      "Service; the file keeps them until they can be: " +
      moved.reason);
}

QString SettingsStore::destinationsForFile() const {
  const QString& text = *destinations();
  if (streamIdsToMove_.empty() && !text.contains(QLatin1String("streamid"))) return text;
  QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
  if (!doc.isArray()) return text;
  QJsonArray array = doc.array();
  for (QJsonValueRef value : array) {
    if (!value.isObject()) continue;
    QJsonObject o = value.toObject();
    const auto moving = streamIdsToMove_.find(o.value(QLatin1String("id")).toString());
    if (moving != streamIdsToMove_.end() &&
        isSrtAddress(o.value(QLatin1String("address")).toString()))
      o.insert(QStringLiteral("streamid"), moving->second);
    else
      o.remove(QStringLiteral("streamid"));
    value = o;
  }
  return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

void SettingsStore::writeSettingsFile() {
  // One value the file cannot hold (a control character pasted into a
  // field) costs only those characters, not the whole save.
  std::vector<std::pair<QString, QString>> entries;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (i == Index::password) continue;  // never into the file
    const QString key = QLatin1String(kKeys[i].key);
    const QString value = i == Index::destinations ? destinationsForFile() : *values_[i];
    QString text = xmlCarriable(value);
    if (text.size() != value.size()) {
      logText(QStringLiteral("The value of \"%1\" held characters that XML cannot carry; it was "
                             "saved without them")
                  .arg(key));
    }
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
}

void SettingsStore::savePassword(const QString& userName) {
  passwordSaveProblem_.clear();
  // A save of the sign-in still at its prompt is given up: this one asks
  // again, within its own bound.
  if (passwordWriter_.joinable() && passwordWrite_ && !passwordWrite_->done())
    passwordWriter_.request_stop();
  takePasswordWrite();
  if (!password()->isEmpty() && signInDigest(userName, *password()) == keptDigest_) {
    passwordAnswered_ = true;  // kept at the sign-in already
    return;
  }
  const std::shared_ptr<Keyring> keyring = keyring_;
  if (password()->isEmpty()) {
    // A keyring that was never read (still locked, say) may hold a password
    // the user never chose to forget: asking it to remove that would prompt
    // again, for a loss.
    if (!passwordAnswered_) return;
    // Nothing to keep; without a service there is nothing to remove either.
    const SecretResult cleared = askKeyring(
        [&](std::stop_token stop) { return keyring->clear(std::move(stop)); }, keyringWait_);
    if (cleared.status == SecretStatus::Failed || cleared.status == SecretStatus::Locked) {
      logLine("The password could not be removed from the Secret Service: " + cleared.reason);
      passwordSaveProblem_ =
          QStringLiteral("The password could not be removed from the keyring: %1")
              .arg(QString::fromStdString(cleared.reason));
    }
    return;
  }
  // Copies for the worker: the values may change while it waits.
  const std::string user = userName.toStdString();
  const std::string secret = password()->toStdString();
  const SecretResult stored = askKeyring(
      [&](std::stop_token stop) { return keyring->store(user, secret, std::move(stop)); },
      keyringWait_);
  QString why;
  switch (stored.status) {
    case SecretStatus::Ok:
    case SecretStatus::NotFound: passwordAnswered_ = true; return;
    case SecretStatus::NoService:
      logLine("The password could not be kept: no Secret Service answered (" + stored.reason + ")");
      keyringAbsent_ = true;
      // Said once, in words; not again at the quit.
      if (takeNoKeyringNotice()) passwordSaveProblem_ = QLatin1String(kNoKeyringMessage);
      return;
    case SecretStatus::Locked:
    case SecretStatus::Failed:
      logLine("The password could not be kept: " + stored.reason);
      why = keyringReason(stored.status, stored.reason);
      break;
  }
  passwordSaveProblem_ =
      QStringLiteral("The password could not be kept in the keyring: %1").arg(why);
}

}  // namespace orbelle
